// Entity tags: a scanned tag is well formed and reads back whole; a tag
// matches itself weakly, and strongly only when it is not weak; against the
// absent Etag only the wildcard can be found, so If-Match holds exactly when
// If-None-Match fails. If-Range must not crash on any value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fileserver/conditional.h"

namespace {

bool IsEtagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7F); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fileserver::Condition;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  size_t n = fileserver::ScanEntityTag(text);
  if (n > text.size()) __builtin_trap();
  if (n > 0) {
    std::string_view tag = text.substr(0, n);
    size_t open = tag.starts_with("W/") ? 2 : 0;
    if (n < open + 2 || tag[open] != '"' || tag.back() != '"') __builtin_trap();
    for (size_t i = open + 1; i + 1 < n; ++i) {
      if (!IsEtagChar(static_cast<unsigned char>(tag[i]))) __builtin_trap();
    }
    if (fileserver::ScanEntityTag(tag) != n) __builtin_trap();
    if (!fileserver::WeakEtagMatch(tag, tag)) __builtin_trap();
    if (fileserver::StrongEtagMatch(tag, tag) != (open == 0)) __builtin_trap();
    if (fileserver::StrongEtagMatch(tag, "") || fileserver::WeakEtagMatch(tag, "")) {
      __builtin_trap();
    }
  }

  bool strong = fileserver::EtagListMatches(text, "", false);
  bool weak = fileserver::EtagListMatches(text, "", true);
  if (strong != weak) __builtin_trap();
  if (strong && text.find('*') == std::string_view::npos) __builtin_trap();
  if (!text.empty()) {
    bool if_match_holds = fileserver::CheckIfMatch(text, "") == Condition::kHolds;
    bool if_none_match_fails = fileserver::CheckIfNoneMatch(text, "") == Condition::kFails;
    if (if_match_holds != if_none_match_fails) __builtin_trap();
  }
  (void)fileserver::CheckIfRange("GET", text, "", platform::FileTime{784111777, 0});
  return 0;
}
