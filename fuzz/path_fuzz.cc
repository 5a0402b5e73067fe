// Lexical path cleaning and the mapping of request paths below the root.
// CleanPath() agrees with a straightforward element-stack cleaner, is
// idempotent and yields no empty, "." or climbing ".." element. The mapped
// file-system path is always the cleaned root followed by exactly the
// elements of the re-rooted request path, none of them "..", so it never
// leaves the root; it is refused exactly when that remainder holds a NUL
// byte or is not well-formed UTF-8. IsValidUtf8() agrees with a decoder of
// our own on every input.
//
// Input: the first byte picks the root (one of kRoots, or, for values past
// the table, the bytes up to the first 0x01 byte are the root); the rest is
// the request path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileserver/resolve.h"

namespace {

constexpr std::string_view kRoots[] = {
    "", ".", "/", "/srv/www", "www/", "../up", "/a/./b/../c//", "a/..", "//x/../../y",
};

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (i > start) out.push_back(path.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// The textbook cleaner: a stack of elements.
std::string ReferenceClean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> stack;
  for (std::string_view e : Elements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(e);
      }
      continue;
    }
    stack.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out += stack[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// RFC 3629 by decoding: the code point must need exactly the bytes used,
// must not be a surrogate and must not pass U+10FFFF.
bool WellFormedUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if ((ck & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (ck & 0x3F);
    }
    const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void CheckClean(std::string_view input) {
  const std::string cleaned = fileserver::CleanPath(input);
  if (cleaned != ReferenceClean(input)) __builtin_trap();
  if (fileserver::CleanPath(cleaned) != cleaned) __builtin_trap();
  if (cleaned.empty()) __builtin_trap();
  const bool rooted = input.starts_with('/');
  if (cleaned.starts_with('/') != rooted) __builtin_trap();
  if (cleaned.find("//") != std::string::npos) __builtin_trap();
  if (cleaned.size() > 1 && cleaned.back() == '/') __builtin_trap();
  bool leading = true;
  for (std::string_view e : Elements(cleaned)) {
    if (e == "." && cleaned != ".") __builtin_trap();
    if (e == "..") {
      if (rooted || !leading) __builtin_trap();
    } else {
      leading = false;
    }
  }
}

void CheckMapping(std::string_view root, std::string_view request_path) {
  std::string remainder = fileserver::CleanPath("/" + std::string(request_path)).substr(1);
  const bool acceptable = remainder.find('\0') == std::string::npos && WellFormedUtf8(remainder);

  std::string mapped = "<untouched>";
  const bool ok = fileserver::FileSystemPath(root, request_path, &mapped);
  if (ok != acceptable) __builtin_trap();
  if (!ok) {
    if (mapped != "<untouched>") __builtin_trap();
    return;
  }

  // Containment: root elements first, then exactly the remainder's.
  const std::string clean_root = fileserver::CleanPath(root.empty() ? "." : root);
  if (mapped.starts_with('/') != clean_root.starts_with('/')) __builtin_trap();
  std::vector<std::string_view> root_elements = Elements(clean_root);
  if (clean_root == ".") root_elements.clear();
  const std::vector<std::string_view> rest = Elements(remainder);
  std::vector<std::string_view> got = Elements(mapped);
  if (mapped == ".") got.clear();
  if (got.size() != root_elements.size() + rest.size()) __builtin_trap();
  for (size_t i = 0; i < root_elements.size(); ++i) {
    if (got[i] != root_elements[i]) __builtin_trap();
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string_view e = got[root_elements.size() + i];
    if (e == ".." || e == "." || e != rest[i]) __builtin_trap();
  }
  if (got.empty() && mapped != "." && mapped != "/") __builtin_trap();
  if (fileserver::CleanPath(mapped) != mapped) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view root;
  std::string_view path = bytes;
  constexpr size_t kTableSize = sizeof kRoots / sizeof kRoots[0];
  if (data[0] < kTableSize) {
    root = kRoots[data[0]];
  } else {
    const size_t split = bytes.find('\x01');
    root = bytes.substr(0, split);
    path = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
  }
  if (fileserver::IsValidUtf8(bytes) != WellFormedUtf8(bytes)) __builtin_trap();
  CheckClean(bytes);
  CheckClean(path);
  CheckMapping(root, path);
  return 0;
}
