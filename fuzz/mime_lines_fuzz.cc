// System MIME file lines: the bytes are split into lines (in two chunks at
// a point taken from the input) and each line is read both as a globs2 line
// and as a mime.types line. Nothing may crash, and the results keep their
// shape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fileserver/mediatypes.h"

namespace {

void CheckMediaType(std::string_view media_type) {
  const std::optional<std::string> value = fileserver::StoredMediaType(media_type);
  if (!value) return;
  if (value->empty()) __builtin_trap();
  // A text type is either kept as written or served as UTF-8.
  if (*value != media_type && !std::string_view(*value).ends_with("; charset=utf-8")) {
    __builtin_trap();
  }
}

void CheckExtension(std::string_view extension) {
  const std::string lowered = fileserver::LowerCaseExtension(extension);
  if (fileserver::LowerCaseExtension(lowered) != lowered) __builtin_trap();
}

void ReadLine(std::string_view line) {
  if (line.size() > fileserver::kMaxMimeLine || line.find('\n') != std::string_view::npos) {
    __builtin_trap();
  }
  if (const auto row = fileserver::ParseGlobLine(line)) {
    if (row->extension.size() < 2 || row->extension.front() != '.') __builtin_trap();
    if (row->extension.find_first_of("?*[:") != std::string_view::npos) __builtin_trap();
    CheckMediaType(row->media_type);
    CheckExtension(row->extension);
  }
  if (const auto parsed = fileserver::ParseTypeLine(line)) {
    if (parsed->media_type.empty() || parsed->media_type.front() == '#') __builtin_trap();
    CheckMediaType(parsed->media_type);
    for (std::string_view extension : parsed->extensions) {
      if (extension.empty() || extension.front() == '#') __builtin_trap();
      CheckExtension("." + std::string(extension));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = data[0] % (input.size() + 1);

  fileserver::MimeLineSplitter splitter;
  const fileserver::MimeLineSplitter::LineSink sink = ReadLine;
  splitter.Feed(input.substr(0, split), sink);
  splitter.Feed(input.substr(split), sink);
  splitter.Finish(sink);
  return 0;
}
