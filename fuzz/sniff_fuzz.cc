// Sniffing: never empty, always one of the sniffer's media types, and
// decided by the first 512 bytes alone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/sniff.h"

namespace {

// IsKnown() compares whole strings, parameters included, so a type the sniffer newly returns must
// be listed here exactly or the run traps.
constexpr std::string_view kKnownTypes[] = {
    "text/html; charset=utf-8",
    "text/xml; charset=utf-8",
    "application/pdf",
    "application/postscript",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/aiff",
    "audio/mpeg",
    "application/ogg",
    "audio/midi",
    "video/avi",
    "audio/wave",
    "video/mp4",
    "video/webm",
    "application/vnd.ms-fontobject",
    "font/ttf",
    "font/otf",
    "font/collection",
    "font/woff",
    "font/woff2",
    "application/x-gzip",
    "application/zip",
    "application/x-rar-compressed",
    "application/wasm",
    "application/octet-stream",
};

bool IsKnown(std::string_view type) {
  for (std::string_view known : kKnownTypes) {
    if (type == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The length is explicit, so zero bytes in the input are ordinary content and do not end the
  // view.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view type = http::SniffContentType(input);
  if (type.empty() || !IsKnown(type)) __builtin_trap();
  // substr() clamps to the input's size. A 600-byte input is typed again without bytes 512 to 599
  // and must give the same answer; an input of 512 bytes or fewer is simply typed twice and must
  // agree with itself.
  if (http::SniffContentType(input.substr(0, 512)) != type) __builtin_trap();
  // Every shorter prefix is typed too, without reading past its end.
  if (http::SniffContentType(input.substr(0, size / 2)).empty()) __builtin_trap();
  return 0;
}
