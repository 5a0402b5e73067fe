// Byte ranges (RFC 9110 section 14): parsing, the range decision and
// multipart/byteranges bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"

namespace fileserver {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeParseStatus { kOk, kInvalid, kNoOverlap };

struct RangeParse {
  RangeParseStatus status = RangeParseStatus::kOk;
  std::vector<ByteRange> ranges;  // in header order; may be empty with kOk
};

// ParseRange() parses a Range value against a file size.
RangeParse ParseRange(std::string_view value, int64_t size);

// What the range decision yields for the content reply.
struct RangePlan {
  int status = 200;          // 200 or 206
  int64_t send_size = 0;     // the body length to announce and copy
  // The body: the file from its current offset (positioned at the single
  // range's start when there is one), or the multipart stream.
  http::BodySource* body = nullptr;
};

// RangeDecision applies the range decision for an open file. It either
// answers 416 through `response` (Decide() returns false), or sets
// Content-Range / the multipart Content-Type on `response` and fills `plan`
// (Decide() returns true). It owns the body sources it hands out.
class RangeDecision {
 public:
  RangeDecision(int fd, int64_t size, std::string_view media_type);
  ~RangeDecision();
  [[nodiscard]] bool Decide(http::Response& response, std::string_view range_value, RangePlan* plan);

 private:
  class Impl;
  Impl* impl_;
};

}  // namespace fileserver
