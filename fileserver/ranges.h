// Byte ranges (RFC 9110 section 14): parsing, the range decision and
// multipart/byteranges bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// ParseRange() parses a Range value against a file size (never negative;
// a negative size is read as 0). Every range it returns lies within the
// file and has a length above 0. Failures: kInvalid for a malformed value or
// another unit, kNoOverlap when ranges were given and all lie past the end.
RangeParse ParseRange(std::string_view value, int64_t size);

// RangesExceedSize() is true when the lengths add up to more than `size`.
bool RangesExceedSize(const std::vector<ByteRange>& ranges, int64_t size);

// ContentRangeValue() is "bytes <first>-<last>/<size>".
std::string ContentRangeValue(ByteRange range, int64_t size);

// The multipart/byteranges framing (RFC 9110 section 14.6).
// MultipartPartHead() is everything before a part's bytes: the delimiter
// line ("--b" for the first part, CRLF "--b" for the others), the
// Content-Range and Content-Type lines and the empty line.
std::string MultipartPartHead(std::string_view boundary, bool first, ByteRange range,
                              int64_t size, std::string_view media_type);
// MultipartClosing() is CRLF "--b--" CRLF.
std::string MultipartClosing(std::string_view boundary);
// MultipartLength() stores the exact body length, worked out from the
// framing and the range lengths without reading the file. Returns false when
// the length does not fit in a signed 64-bit number (a file near that size).
[[nodiscard]] bool MultipartLength(const std::vector<ByteRange>& ranges, int64_t size,
                                   std::string_view media_type, std::string_view boundary,
                                   int64_t* length);

// The boundary is the hexadecimal form of this many random bytes.
inline constexpr size_t kBoundaryRandomBytes = 30;

// NewMultipartBoundary() stores 60 lower-case hexadecimal characters drawn
// from the secure random source. Returns false when the source fails.
[[nodiscard]] bool NewMultipartBoundary(std::string* boundary);

// FileBody reads an open file from its current offset, and lets the
// response hand the descriptor to the kernel's file-to-socket transfer.
class FileBody : public http::BodySource {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  long Read(char* dst, size_t cap) override;
  int FileDescriptor() const override { return fd_; }

 private:
  int fd_;
};

// MultipartBody produces a multipart/byteranges body while it is read: each
// part's head, then the range's bytes read straight from the file into the
// caller's buffer after positioning the file at the range's start, then the
// closing delimiter. It ends early (0 when the file is shorter than a range,
// -1 after a positioning or read failure) and stays ended.
class MultipartBody : public http::BodySource {
 public:
  MultipartBody(int fd, std::vector<ByteRange> ranges, int64_t size, std::string media_type,
                std::string boundary);
  long Read(char* dst, size_t cap) override;
  // The rest as the parts' heads in bytes and their ranges of the file, from
  // where Read() stopped; ends early like Read().
  int64_t QueueRest(http::ConnWriter& writer, int64_t count) override;

 private:
  enum class Phase { kHead, kBytes, kClosing, kEnded };

  // Moves on from a finished part: the next part's head, or the closing.
  void NextPart();
  // Moves on from handed-out framing: the part's bytes, or the end.
  void AfterFraming();

  int fd_;
  std::vector<ByteRange> ranges_;
  int64_t size_;
  std::string media_type_;
  std::string boundary_;
  Phase phase_ = Phase::kHead;
  size_t part_ = 0;
  std::string framing_;       // the head or closing bytes being handed out
  size_t framing_pos_ = 0;
  int64_t remaining_ = 0;     // bytes of the current range not yet read
  bool positioned_ = false;   // the file is at the current range's next byte
  long end_result_ = 0;       // what Read() returns once ended
};

// What the range decision yields for the content reply.
struct RangePlan {
  int status = 200;          // 200 or 206
  int64_t send_size = 0;     // the body length to announce and copy
  // The body: the file from its current offset (positioned at the single
  // range's start when there is one), or the multipart stream.
  http::BodySource* body = nullptr;
};

// RangeDecision applies the range decision for an open file. It either
// answers through `response` (Decide() returns false: 416 for an invalid or
// unsatisfiable value or a failed positioning, 500 when no multipart boundary
// can be drawn), or sets Content-Range / the multipart Content-Type on
// `response` and fills `plan` (Decide() returns true). It leaves the status,
// Accept-Ranges and Content-Length to the caller, and owns the body sources
// it hands out.
// `media_type` must stay valid until Decide() has returned. Nothing is
// allocated unless a multipart reply is planned.
class RangeDecision {
 public:
  RangeDecision(int fd, int64_t size, std::string_view media_type)
      : fd_(fd), size_(size), media_type_(media_type), file_body_(fd) {}
  RangeDecision(const RangeDecision&) = delete;
  RangeDecision& operator=(const RangeDecision&) = delete;
  [[nodiscard]] bool Decide(http::Response& response, std::string_view range_value, RangePlan* plan);

 private:
  int fd_;
  int64_t size_;
  std::string_view media_type_;
  FileBody file_body_;
  std::unique_ptr<MultipartBody> multipart_;
};

}  // namespace fileserver
