// Reads request heads from arbitrary bytes as one pipelined connection: the
// first input byte sets how many bytes each read delivers, every accepted
// request's body is discarded before the next head is read. Checks that
// nothing crashes or hangs and that accepted requests are well formed.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_source.h"
#include "http/request.h"

namespace {

using fuzz::FuzzSource;

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!http::IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = data[0] == 0 ? size : data[0];
  FuzzSource source(data + 1, size - 1, step);
  http::ConnReader reader(source);
  http::HttpRequest request;
  std::string last_method;
  for (;;) {
    http::HeadResult result = http::ReadRequestHead(reader, last_method, request);
    if (result.status == http::HeadStatus::kRejected) {
      if (http::RejectReplyBytes(result.reject).rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
    }
    if (result.status != http::HeadStatus::kOk) break;

    if (!IsToken(request.method)) __builtin_trap();
    for (const auto& [name, values] : request.headers.Canonical()) {
      if (!IsToken(name) || http::CanonicalHeaderKey(name) != name || name == "Host") __builtin_trap();
      // A lookup by the canonical name finds the same lines.
      if (request.headers.Count(name) != values.size() || request.headers.Get(name) != values.front()) {
        __builtin_trap();
      }
    }
    if (request.major != 1 && !(request.method == "PRI" && request.target == "*")) __builtin_trap();
    if (request.chunked && request.declared_length != -1) __builtin_trap();
    if (request.asks_keep_alive_10 && request.asks_close) __builtin_trap();
    if (request.close_requested && !request.asks_close) __builtin_trap();

    http::IoResult discarded = request.body.Discard(std::numeric_limits<int64_t>::max());
    // A discard without a limit on a source that never waits ends or fails.
    if (discarded.status != http::IoStatus::kEnd && discarded.status != http::IoStatus::kFailed) __builtin_trap();
    if (discarded.status == http::IoStatus::kFailed) break;
    last_method = request.method;
  }
  return 0;
}
