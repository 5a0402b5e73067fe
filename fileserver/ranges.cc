/*
 * Turns a Range request value into a reply plan and produces the body for it. Decide() parses the
 * value, answers errors itself, and otherwise fills a RangePlan: the plain file for a whole file
 * or one range, a MultipartBody for several. MultipartBody is a state machine that alternates part
 * heads with file bytes and finishes with the closing line; Read() and QueueRest() advance the
 * same state. MultipartLength() measures the same framing strings beforehand, so the length is
 * known before the body starts.
 */
#include "fileserver/ranges.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "fileserver/resolve.h"
#include "platform/files.h"
#include "platform/random.h"

namespace fileserver {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An all-blank input gives an empty view, which ParseRange() skips and ParseElement() takes as a
// missing number.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// number = [ "+" ] 1*DIGIT, within a signed 64-bit integer.
bool ParseRangeNumber(std::string_view text, int64_t* out) {
  // Only one "+" is taken; a second fails the digit test, and "+" alone counts as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    // Tested before multiplying, so value cannot overflow: at 922337203685477580 a further 7 gives
    // the largest int64_t, and an 8 is refused.
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// kNoOverlap is an element that selects no byte; ParseRange() drops it and goes on, while kInvalid
// ends the parse.
enum class ElementResult { kRange, kNoOverlap, kInvalid };

// One trimmed, non-empty element of a Range value: "S-", "S-E" or "-N".
ElementResult ParseElement(std::string_view element, int64_t size, ByteRange* range) {
  size_t dash = element.find('-');
  if (dash == std::string_view::npos) return ElementResult::kInvalid;
  std::string_view first = TrimBlanks(element.substr(0, dash));
  std::string_view last = TrimBlanks(element.substr(dash + 1));

  if (first.empty()) {
    // suffix-range "-N": the last N bytes. The number grammar has no sign
    // other than "+", so "--5" is refused here.
    int64_t suffix = 0;
    if (!ParseRangeNumber(last, &suffix)) return ElementResult::kInvalid;
    // A suffix longer than the file means the whole file. For size 1000, "-200" gives start 800
    // and length 200, and "-5000" gives start 0 and length 1000.
    suffix = std::min(suffix, size);
    // Reached for "-0" and for any valid suffix of an empty file.
    if (suffix == 0) return ElementResult::kNoOverlap;
    *range = ByteRange{size - suffix, suffix};
    return ElementResult::kRange;
  }

  int64_t start = 0;
  if (!ParseRangeNumber(first, &start)) return ElementResult::kInvalid;
  // A start at or past the end selects nothing, whatever the last part says.
  if (start >= size) return ElementResult::kNoOverlap;
  if (last.empty()) {
    *range = ByteRange{start, size - start};
    return ElementResult::kRange;
  }
  int64_t end = 0;
  if (!ParseRangeNumber(last, &end) || end < start) return ElementResult::kInvalid;
  // Clamping before the "+ 1" keeps the length from overflowing. For size 1000, "900-2000" ends at
  // 999 and has length 100.
  end = std::min(end, size - 1);
  *range = ByteRange{start, end - start + 1};
  return ElementResult::kRange;
}

// Body reads: the count, 0 at the end, -1 on a failure.
long ReadFile(int fd, char* dst, size_t cap) {
  long n = platform::ReadHandle(fd, dst, cap);
  return n < 0 ? -1 : n;
}

}  // namespace

// Range = "bytes=" range-set, with the elements split at every ",", blanks
// (SP, HTAB, CR, LF) trimmed around elements and numbers, empty elements
// skipped; the first invalid element makes the whole value invalid.
RangeParse ParseRange(std::string_view value, int64_t size) {
  RangeParse result;
  // No value gives no ranges, which Decide() takes to mean the whole file.
  if (value.empty()) return result;
  size = std::max<int64_t>(size, 0);

  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) {
    result.status = RangeParseStatus::kInvalid;
    return result;
  }
  std::string_view rest = value.substr(kUnit.size());
  bool dropped = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view element = TrimBlanks(rest.substr(0, comma));
    if (!element.empty()) {
      ByteRange range;
      switch (ParseElement(element, size, &range)) {
        case ElementResult::kRange:
          result.ranges.push_back(range);
          break;
        case ElementResult::kNoOverlap:
          dropped = true;
          break;
        case ElementResult::kInvalid:
          result.status = RangeParseStatus::kInvalid;
          // Ranges found before the bad element are given up too.
          result.ranges.clear();
          return result;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Dropped elements count only when nothing else is left: for size 1000, "0-99,5000-" is one
  // usable range, while "5000-" alone does not overlap.
  if (dropped && result.ranges.empty()) result.status = RangeParseStatus::kNoOverlap;
  return result;
}

bool RangesExceedSize(const std::vector<ByteRange>& ranges, int64_t size) {
  // Every length is at most `size` and the running sum never passes it, so
  // `size - sum` cannot overflow.
  int64_t sum = 0;
  for (const ByteRange& range : ranges) {
    // A sum equal to size still passes. For size 1000, two lengths of 600 fail at the second, as
    // 600 is more than the 400 left.
    if (range.length > size - sum) return true;
    sum += range.length;
  }
  return false;
}

// The value names the last byte, not the length: start 800 and length 200 of 1000 give "bytes
// 800-999/1000". The length must be at least 1, which ParseElement() ensures.
std::string ContentRangeValue(ByteRange range, int64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

std::string MultipartPartHead(std::string_view boundary, bool first, ByteRange range,
                              int64_t size, std::string_view media_type) {
  std::string head;
  // This line break ends the previous part's bytes, so the first part goes without it.
  if (!first) head += "\r\n";
  head += "--";
  head += boundary;
  head += "\r\nContent-Range: ";
  head += ContentRangeValue(range, size);
  head += "\r\nContent-Type: ";
  head += media_type;
  head += "\r\n\r\n";
  return head;
}

std::string MultipartClosing(std::string_view boundary) {
  std::string closing = "\r\n--";
  closing += boundary;
  closing += "--\r\n";
  return closing;
}

bool MultipartLength(const std::vector<ByteRange>& ranges, int64_t size,
                     std::string_view media_type, std::string_view boundary, int64_t* length) {
  // The same formatting the body uses, so the two cannot disagree.
  int64_t total = static_cast<int64_t>(MultipartClosing(boundary).size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    int64_t head = static_cast<int64_t>(
        MultipartPartHead(boundary, i == 0, ranges[i], size, media_type).size());
    // Both additions are checked, as range lengths near the largest int64_t leave no room for the
    // heads. On overflow *length is not written.
    if (__builtin_add_overflow(total, head, &total) ||
        __builtin_add_overflow(total, ranges[i].length, &total)) {
      return false;
    }
  }
  *length = total;
  return true;
}

bool NewMultipartBoundary(std::string* boundary) {
  unsigned char random[kBoundaryRandomBytes];
  if (!platform::SecureRandomBytes(random, sizeof random)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  boundary->clear();
  boundary->reserve(2 * sizeof random);
  for (unsigned char byte : random) {
    // Two digits for each byte, high half first: 0xA7 gives "a7".
    boundary->push_back(kHex[byte >> 4]);
    boundary->push_back(kHex[byte & 0x0F]);
  }
  return true;
}

// Reads on from wherever fd_ stands and does not stop at the end of a range; the plan's length
// says how much to take. Decide() seeks for a single range only, so for a whole file fd_ must
// already be at the start.
long FileBody::Read(char* dst, size_t cap) { return ReadFile(fd_, dst, cap); }

MultipartBody::MultipartBody(int fd, std::vector<ByteRange> ranges, int64_t size,
                             std::string media_type, std::string boundary)
    : fd_(fd),
      ranges_(std::move(ranges)),
      size_(size),
      media_type_(std::move(media_type)),
      boundary_(std::move(boundary)) {
  // Later steps index ranges_[part_], so an empty list goes straight to the closing line.
  if (ranges_.empty()) {
    phase_ = Phase::kClosing;
    framing_ = MultipartClosing(boundary_);
    return;
  }
  // Uses the members, since the parameters have been moved from.
  framing_ = MultipartPartHead(boundary_, true, ranges_[0], size_, media_type_);
}

void MultipartBody::NextPart() {
  ++part_;
  framing_pos_ = 0;
  if (part_ < ranges_.size()) {
    phase_ = Phase::kHead;
    framing_ = MultipartPartHead(boundary_, false, ranges_[part_], size_, media_type_);
  } else {
    phase_ = Phase::kClosing;
    framing_ = MultipartClosing(boundary_);
  }
}

// Runs when the current framing text is used up: a head leads to the bytes of its part, the
// closing line to a normal end.
void MultipartBody::AfterFraming() {
  if (phase_ == Phase::kClosing) {
    phase_ = Phase::kEnded;
    end_result_ = 0;
    return;
  }
  phase_ = Phase::kBytes;
  remaining_ = ranges_[part_].length;
  // Makes Read() seek again, as the next range need not follow the last one in the file.
  positioned_ = false;
}

// One call returns either framing or file bytes, not a mix. Phase changes loop instead of
// returning, because 0 would read as the end of the body; cap must be above 0 for the same reason.
long MultipartBody::Read(char* dst, size_t cap) {
  while (true) {
    switch (phase_) {
      case Phase::kHead:
      case Phase::kClosing:
        if (framing_pos_ < framing_.size()) {
          size_t n = std::min(cap, framing_.size() - framing_pos_);
          std::copy_n(framing_.data() + framing_pos_, n, dst);
          framing_pos_ += n;
          return static_cast<long>(n);
        }
        AfterFraming();
        break;

      case Phase::kBytes: {
        if (remaining_ == 0) {
          NextPart();
          break;
        }
        if (!positioned_) {
          // Done once for each part; later reads carry on from the file position.
          if (platform::SeekHandle(fd_, ranges_[part_].start) != 0) {
            phase_ = Phase::kEnded;
            end_result_ = -1;
            break;
          }
          positioned_ = true;
        }
        size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(cap)));
        long n = ReadFile(fd_, dst, want);
        if (n <= 0) {
          // A read failure, or a file that has become shorter than the range.
          phase_ = Phase::kEnded;
          // Kept so that later calls repeat the answer: 0 for a file that ended early, -1 for a
          // failure.
          end_result_ = n;
          break;
        }
        remaining_ -= n;
        return n;
      }

      case Phase::kEnded:
        return end_result_;
    }
  }
}

// Hands up to count further body bytes to the writer, going on from the current phase. The result
// is the number handed over; less than count means a failed write, a short file or the end of the
// body.
int64_t MultipartBody::QueueRest(http::ConnWriter& writer, int64_t count) {
  int64_t handed = 0;
  while (handed < count) {
    switch (phase_) {
      case Phase::kHead:
      case Phase::kClosing:
        if (framing_pos_ < framing_.size()) {
          size_t n = static_cast<size_t>(
              std::min<int64_t>(count - handed, static_cast<int64_t>(framing_.size() - framing_pos_)));
          if (!writer.Write(std::string_view(framing_).substr(framing_pos_, n))) return handed;
          framing_pos_ += n;
          handed += static_cast<int64_t>(n);
          break;
        }
        AfterFraming();
        break;

      case Phase::kBytes: {
        if (remaining_ == 0) {
          NextPart();
          break;
        }
        // Worked out from the part's progress, not the file position: start 800, length 200 and
        // 150 remaining give 850.
        const int64_t offset = ranges_[part_].start + (ranges_[part_].length - remaining_);
        const int64_t want = std::min(remaining_, count - handed);
        const int64_t n = writer.SendFile(fd_, offset, want);
        // A short send still counts what went out, before the body is ended below.
        if (n > 0) {
          remaining_ -= n;
          handed += n;
        }
        if (n < want) {
          // A failed write, or a file that has become shorter than the range.
          phase_ = Phase::kEnded;
          end_result_ = n < 0 ? -1 : 0;
          return handed;
        }
        break;
      }

      case Phase::kEnded:
        return handed;
    }
  }
  return handed;
}

// Returns true with *plan filled, or false once an error reply has been made. The plan points to a
// body this object owns, so the object must live until the body is sent.
bool RangeDecision::Decide(http::Response& response, std::string_view range_value,
                           RangePlan* plan) {
  http::HeaderMap& headers = response.Headers();
  RangeParse parse = ParseRange(range_value, size_);

  if (parse.status == RangeParseStatus::kNoOverlap) {
    if (size_ == 0) {
      // Nothing of an empty file can overlap; send it whole instead.
      parse.status = RangeParseStatus::kOk;
      parse.ranges.clear();
    } else {
      headers.Set("Content-Range", "bytes */" + std::to_string(size_));
      FileErrorReply(response, "invalid range: failed to overlap", 416);
      return false;
    }
  }
  if (parse.status == RangeParseStatus::kInvalid) {
    FileErrorReply(response, "invalid range", 416);
    return false;
  }
  // Ranges that together ask for more than the file are ignored, which
  // bounds the reply to the file plus the part framing.
  if (RangesExceedSize(parse.ranges, size_)) parse.ranges.clear();

  // Reached without a Range value, with only empty elements, for an empty file without overlap,
  // and when the sum was too large.
  if (parse.ranges.empty()) {
    *plan = RangePlan{200, size_, &file_body_};
    return true;
  }

  if (parse.ranges.size() == 1) {
    const ByteRange& range = parse.ranges.front();
    // Seeking before the plan is filled lets a failure still become an error reply.
    if (int err = platform::SeekHandle(fd_, range.start); err != 0) {
      FileErrorReply(response, platform::ErrorText(err), 416);
      return false;
    }
    headers.Set("Content-Range", ContentRangeValue(range, size_));
    *plan = RangePlan{206, range.length, &file_body_};
    return true;
  }

  std::string boundary;
  if (!NewMultipartBoundary(&boundary)) {
    FileErrorReply(response, "multipart: can't create boundary", 500);
    return false;
  }
  int64_t length = 0;
  if (!MultipartLength(parse.ranges, size_, media_type_, boundary, &length)) {
    // Only a file within a few kilobytes of the largest size gets here; its
    // framing cannot be announced, so it goes whole.
    *plan = RangePlan{200, size_, &file_body_};
    return true;
  }
  // Has to come before boundary is moved into the body. The file's own media type goes into the
  // part heads instead.
  headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  multipart_ = std::make_unique<MultipartBody>(fd_, std::move(parse.ranges), size_,
                                              std::string(media_type_), std::move(boundary));
  *plan = RangePlan{206, length, multipart_.get()};
  return true;
}

}  // namespace fileserver
