// Range parsing: every returned range lies within the file and has a length
// above 0; failures carry no ranges; the multipart length covers at least
// the ranges' bytes. The first byte picks the file size: below 0x80 a small
// size (0..31), else the next eight bytes as a non-negative 64-bit number.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fileserver/ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int64_t file_size = 0;
  if (data[0] < 0x80) {
    file_size = data[0] % 32;
    data += 1;
    size -= 1;
  } else {
    if (size < 9) return 0;
    uint64_t raw = 0;
    std::memcpy(&raw, data + 1, sizeof raw);
    file_size = static_cast<int64_t>(raw & 0x7FFFFFFFFFFFFFFFull);
    data += 9;
    size -= 9;
  }
  std::string_view value(reinterpret_cast<const char*>(data), size);

  fileserver::RangeParse parse = fileserver::ParseRange(value, file_size);
  if (parse.status != fileserver::RangeParseStatus::kOk) {
    if (!parse.ranges.empty()) __builtin_trap();
    if (value.empty()) __builtin_trap();
    return 0;
  }
  if (!value.empty() && !value.starts_with("bytes=")) __builtin_trap();
  for (const fileserver::ByteRange& r : parse.ranges) {
    if (r.start < 0 || r.length <= 0 || r.start >= file_size) __builtin_trap();
    if (r.length > file_size - r.start) __builtin_trap();
  }
  if (!parse.ranges.empty() && parse.ranges.size() <= 64 &&
      !fileserver::RangesExceedSize(parse.ranges, file_size)) {
    int64_t sum = 0;
    for (const fileserver::ByteRange& r : parse.ranges) sum += r.length;
    int64_t length = 0;
    if (fileserver::MultipartLength(parse.ranges, file_size, "text/plain", "b", &length) &&
        length <= sum) {
      __builtin_trap();
    }
  }
  return 0;
}
