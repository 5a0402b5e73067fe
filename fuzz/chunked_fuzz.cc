// Decodes arbitrary bytes as a chunked request body twice: delivered in
// pieces and read a few bytes at a time (sizes from the first two input
// bytes), and delivered at once and read in large blocks. Both must give the
// same decoded bytes, outcome and leftover bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_source.h"
#include "http/request_body.h"

namespace {

using fuzz::FuzzSource;

struct Decoded {
  std::string body;
  bool failed = false;
  std::string rest;  // what stays on the connection after a good body
};

Decoded Decode(const uint8_t* data, size_t size, size_t step, size_t cap) {
  FuzzSource source(data, size, step);
  http::ConnReader reader(source);
  http::RequestBody body(&reader, -1);
  Decoded out;
  std::vector<char> buf(cap);
  long n;
  while ((n = body.Read(buf.data(), cap)) > 0) out.body.append(buf.data(), static_cast<size_t>(n));
  out.failed = n < 0;
  if (body.AtEnd() == out.failed) __builtin_trap();
  if (!out.failed) {
    char rest[4096];
    for (http::IoResult got; (got = reader.Read(rest, sizeof rest)).status == http::IoStatus::kBytes;) {
      out.rest.append(rest, static_cast<size_t>(got.bytes));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = static_cast<size_t>(data[0]) + 1;
  size_t cap = static_cast<size_t>(data[1]) + 1;
  data += 2;
  size -= 2;
  Decoded pieces = Decode(data, size, step, cap);
  Decoded whole = Decode(data, size, size + 1, 65536);
  if (pieces.body != whole.body || pieces.failed != whole.failed || pieces.rest != whole.rest) __builtin_trap();
  if (pieces.body.size() > size) __builtin_trap();
  return 0;
}
