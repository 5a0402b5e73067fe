/*
 * Checks byte-range handling step by step: parsing, the sum check on the parsed list, multipart
 * framing with its length, and the decision that joins them for a reply. The parsed status and
 * start/length pairs lead to the whole file, one positioned range, several framed parts, or a 416.
 * Expected multipart bodies are spelled out by separate code here, so framing and announced length
 * are measured against the same bytes. Where positioning has to fail, a pipe takes the file's
 * place. Replies are caught in a recording sink and parsed after Finish().
 */
#include "fileserver/ranges.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/fileserver/file_service_harness.h"

namespace fileserver {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
// A fixed boundary for byte-exact bodies: 60 characters like a drawn one.
const std::string kBoundary(60, 'b');

// "start+length" items joined by ",", for readable failures.
std::string Show(const std::vector<ByteRange>& ranges) {
  std::string out;
  for (const ByteRange& r : ranges) {
    if (!out.empty()) out += ",";
    out += std::to_string(r.start) + "+" + std::to_string(r.length);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

constexpr auto kOk = RangeParseStatus::kOk;
constexpr auto kInvalid = RangeParseStatus::kInvalid;
constexpr auto kNoOverlap = RangeParseStatus::kNoOverlap;

// One row of the parser tables. `description` becomes part of the test's name, so it must be
// unique within its suite and use only letters, digits and underscores.
struct ParseCase {
  std::string description;
  std::string value;
  int64_t size;
  RangeParseStatus want_status;
  std::vector<ByteRange> want;
};

class ParseRangeTest : public testing::TestWithParam<ParseCase> {};

// The status and the list are both compared, so a refused value must also leave no ranges behind.
// Show() keeps order and repeats significant.
TEST_P(ParseRangeTest, Parses) {
  const ParseCase& c = GetParam();
  RangeParse got = ParseRange(c.value, c.size);
  EXPECT_EQ(got.status, c.want_status);
  EXPECT_EQ(Show(got.ranges), Show(c.want));
}

// The last valid position of this ten byte file is 9. An end beyond it is clamped, so 8-100
// becomes {8, 2}, and a longer suffix starts at 0. A part that selects nothing is dropped if
// another selects something; when all are dropped the result is kNoOverlap. One malformed part
// makes the whole value invalid, even after good or dropped ones. An empty value or bare commas
// are kOk with no ranges.
INSTANTIATE_TEST_SUITE_P(
    Size10, ParseRangeTest,
    testing::ValuesIn(std::vector<ParseCase>{
        {"Empty", "", 10, kOk, {}},
        {"First5", "bytes=0-4", 10, kOk, {{0, 5}}},
        {"OpenEnded", "bytes=5-", 10, kOk, {{5, 5}}},
        {"Suffix", "bytes=-5", 10, kOk, {{5, 5}}},
        {"SuffixLongerThanFile", "bytes=-20", 10, kOk, {{0, 10}}},
        {"SuffixOne", "bytes=-1", 10, kOk, {{9, 1}}},
        {"FromZero", "bytes=0-", 10, kOk, {{0, 10}}},
        {"EndClamped", "bytes=8-100", 10, kOk, {{8, 2}}},
        {"LastByte", "bytes=9-9", 10, kOk, {{9, 1}}},
        {"FirstByte", "bytes=0-0", 10, kOk, {{0, 1}}},
        {"Blanks", "bytes= 0 - 4", 10, kOk, {{0, 5}}},
        {"PlusSigns", "bytes=+0-+4", 10, kOk, {{0, 5}}},
        {"PlusSuffix", "bytes=-+5", 10, kOk, {{5, 5}}},
        {"TabCrLfTrimmed", "bytes=\t0-4\r\n,\n6-7 ", 10, kOk, {{0, 5}, {6, 2}}},
        {"NothingAfterUnit", "bytes=", 10, kOk, {}},
        {"OnlyCommasAndBlanks", "bytes=, ,\t,", 10, kOk, {}},
        {"TwoRanges", "bytes=0-4,5-9", 10, kOk, {{0, 5}, {5, 5}}},
        {"OrderKept", "bytes=5-9,0-4", 10, kOk, {{5, 5}, {0, 5}}},
        {"RepeatsKept", "bytes=0-4,0-4", 10, kOk, {{0, 5}, {0, 5}}},
        {"OverlapsKept", "bytes=0-9,0-0", 10, kOk, {{0, 10}, {0, 1}}},
        {"DroppedThenKept", "bytes=10-20,0-1", 10, kOk, {{0, 2}}},
        // Nothing of the file selected.
        {"StartAtEnd", "bytes=10-", 10, kNoOverlap, {}},
        {"StartPastEnd", "bytes=15-20", 10, kNoOverlap, {}},
        {"SuffixZero", "bytes=-0", 10, kNoOverlap, {}},
        {"AllDropped", "bytes=10-,-0, 12-13", 10, kNoOverlap, {}},
        // A start past the end decides before the last part is read.
        {"StartPastEndBadLast", "bytes=15-abc", 10, kNoOverlap, {}},
        {"StartPastEndHugeLast", "bytes=15-99999999999999999999", 10, kNoOverlap, {}},
        // Malformed values.
        {"EndBeforeStart", "bytes=5-3", 10, kInvalid, {}},
        {"Letters", "bytes=abc", 10, kInvalid, {}},
        {"BadEnd", "bytes=0-x", 10, kInvalid, {}},
        {"NoHyphen", "bytes=5", 10, kInvalid, {}},
        {"DoubleHyphen", "bytes=--5", 10, kInvalid, {}},
        {"NegativeEnd", "bytes=0--5", 10, kInvalid, {}},
        {"TwoHyphens", "bytes=1-2-3", 10, kInvalid, {}},
        {"LoneHyphen", "bytes=-", 10, kInvalid, {}},
        {"SuffixOpen", "bytes=-5-", 10, kInvalid, {}},
        {"LonePlus", "bytes=+-4", 10, kInvalid, {}},
        {"DoublePlus", "bytes=++1-4", 10, kInvalid, {}},
        {"Hex", "bytes=0x1-4", 10, kInvalid, {}},
        {"BlankInsideNumber", "bytes=1 0-14", 10, kInvalid, {}},
        {"OtherUnit", "items=0-5", 10, kInvalid, {}},
        {"UnitCase", "Bytes=0-4", 10, kInvalid, {}},
        {"SpaceBeforeEquals", "bytes =0-4", 10, kInvalid, {}},
        {"LeadingBlank", " bytes=0-4", 10, kInvalid, {}},
        {"InvalidAfterValid", "bytes=0-1,5-3", 10, kInvalid, {}},
        {"InvalidAfterDropped", "bytes=20-,x", 10, kInvalid, {}},
    }),
    [](const auto& info) { return info.param.description; });

// Without bytes there is no valid position, so even 0- and a suffix give kNoOverlap. Invalid
// values must stay distinct from that: for an empty file the decision turns no overlap into a
// plain 200, but still answers a malformed value with 416.
INSTANTIATE_TEST_SUITE_P(
    EmptyFile, ParseRangeTest,
    testing::ValuesIn(std::vector<ParseCase>{
        {"Empty", "", 0, kOk, {}},
        {"NothingAfterUnit", "bytes=", 0, kOk, {}},
        {"FromZero", "bytes=0-", 0, kNoOverlap, {}},
        {"Closed", "bytes=0-10", 0, kNoOverlap, {}},
        {"Suffix", "bytes=-5", 0, kNoOverlap, {}},
        {"Letters", "bytes=abc", 0, kInvalid, {}},
    }),
    [](const auto& info) { return info.param.description; });

// An end of 2^63-1 still fits and is clamped to the file, while 2^63 is invalid rather than
// clamped or wrapped. In a file of kMax bytes the last one sits at kMax - 1, so a start of
// 9223372036854775806 leaves exactly one byte.
INSTANTIATE_TEST_SUITE_P(
    Overflow, ParseRangeTest,
    testing::ValuesIn(std::vector<ParseCase>{
        {"EndAtMaxClamped", "bytes=0-9223372036854775807", 10, kOk, {{0, 10}}},
        {"EndPastMax", "bytes=0-9223372036854775808", 10, kInvalid, {}},
        {"SuffixAtMaxClamped", "bytes=-9223372036854775807", 10, kOk, {{0, 10}}},
        {"SuffixPastMax", "bytes=-9223372036854775808", 10, kInvalid, {}},
        {"StartPastMax", "bytes=9223372036854775808-", 10, kInvalid, {}},
        {"ManyDigits", "bytes=0-123456789012345678901234567890", 10, kInvalid, {}},
        {"HugeFileWhole", "bytes=0-", kMax, kOk, {{0, kMax}}},
        {"HugeFileLastByte", "bytes=9223372036854775806-", kMax, kOk, {{kMax - 1, 1}}},
        {"HugeFileSuffix", "bytes=-9223372036854775807", kMax, kOk, {{0, kMax}}},
    }),
    [](const auto& info) { return info.param.description; });

// Asking for exactly the file size is allowed: 5 + 5 against 10 is false, 10 + 1 is true. In the
// last case kMax + kMax does not fit int64_t, so a plain signed sum could not be compared with the
// size.
TEST(RangesExceedSizeTest, ComparesTheSumWithoutOverflow) {
  struct Case {
    std::string description;
    std::vector<ByteRange> ranges;
    int64_t size;
    bool want;
  };
  const std::vector<Case> cases = {
      {"None", {}, 10, false},
      {"SumEqualsSize", {{0, 5}, {5, 5}}, 10, false},
      {"SumAboveSize", {{0, 10}, {0, 1}}, 10, true},
      {"HugeOnce", {{0, kMax}}, kMax, false},
      {"HugeTwice", {{0, kMax}, {0, kMax}}, kMax, true},
  };
  for (const Case& c : cases) EXPECT_EQ(RangesExceedSize(c.ranges, c.size), c.want) << c.description;
}

// ---------------------------------------------------------------------------
// Multipart framing and bodies

// The body for `ranges` of `content`, written out independently of the
// framing helpers.
std::string ExpectedMultipart(const std::string& content, const std::vector<ByteRange>& ranges,
                              std::string_view media_type, const std::string& boundary) {
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    // The line break before a later delimiter belongs to the framing, not to the part's data, so
    // the first delimiter goes without it.
    body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    // The header names the last byte itself, hence the - 1: {5, 5} of ten bytes reads "bytes
    // 5-9/10".
    body += "Content-Range: bytes " + std::to_string(r.start) + "-" +
            std::to_string(r.start + r.length - 1) + "/" + std::to_string(content.size()) + "\r\n";
    body += "Content-Type: " + std::string(media_type) + "\r\n\r\n";
    body += content.substr(r.start, r.length);
  }
  return body + "\r\n--" + boundary + "--\r\n";
}

// The first head takes 136 bytes: 64 for the delimiter line, 29 for Content-Range, 43 for
// Content-Type with the blank line. The second takes 138, with a line break in front. Adding 10
// bytes of data and 68 for the closing delimiter gives 352.
TEST(MultipartLengthTest, TwoHalvesOfTenBytesAre352) {
  int64_t length = 0;
  ASSERT_TRUE(MultipartLength({{0, 5}, {5, 5}}, 10, kTextPlain, kBoundary, &length));
  EXPECT_EQ(length, 352);
}

// The two halves add up to kMax - 1, so the data alone still fits and only the framing pushes the
// total over. The overflow check has to cover the heads and the closing line too.
TEST(MultipartLengthTest, RefusesALengthPastInt64) {
  const int64_t half = kMax / 2;
  int64_t length = 0;
  EXPECT_FALSE(MultipartLength({{0, half}, {half, half}}, kMax, kTextPlain, kBoundary, &length));
}

TEST(MultipartFramingTest, ExactBytes) {
  EXPECT_EQ(MultipartPartHead(kBoundary, true, {0, 5}, 10, kTextPlain),
            "--" + kBoundary + "\r\nContent-Range: bytes 0-4/10\r\nContent-Type: " +
                std::string(kTextPlain) + "\r\n\r\n");
  EXPECT_EQ(MultipartPartHead(kBoundary, false, {995, 5}, 1000, "image/png"),
            "\r\n--" + kBoundary + "\r\nContent-Range: bytes 995-999/1000\r\nContent-Type: image/png\r\n\r\n");
  EXPECT_EQ(MultipartClosing(kBoundary), "\r\n--" + kBoundary + "--\r\n");
}

// The fixed length keeps length arithmetic independent of the draw: 60 characters here and in
// kBoundary give the same totals.
TEST(NewMultipartBoundaryTest, SixtyLowerCaseHexCharactersDrawnAnew) {
  std::string first, second;
  ASSERT_TRUE(NewMultipartBoundary(&first));
  ASSERT_TRUE(NewMultipartBoundary(&second));
  EXPECT_EQ(first.size(), 60u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(first, second);
}

// A temporary file holding `content`, open for reading.
class TempFile {
 public:
  // mkstemp() replaces the X characters in place, so path_ is filled first and passed as a
  // writable buffer. Failure leaves fd_ at -1, and tests assert fd() >= 0 before using the file.
  explicit TempFile(const std::string& content) {
    path_ = testing::TempDir() + "ranges_test_XXXXXX";
    fd_ = mkstemp(path_.data());
    if (fd_ < 0) return;
    // Writing leaves the offset at the end. It goes back to 0, or a body reading from the current
    // position would find nothing.
    if (write(fd_, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        lseek(fd_, 0, SEEK_SET) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Reads `source` to its end in pieces of at most `cap` bytes; stores the
// final Read() result.
std::string Drain(http::BodySource& source, size_t cap, long* last = nullptr) {
  std::string out;
  std::vector<char> buf(cap);
  long n;
  while ((n = source.Read(buf.data(), cap)) > 0) out.append(buf.data(), n);
  // 0 means the body ended, a negative value that it failed; the bytes gathered before that are
  // returned either way.
  if (last != nullptr) *last = n;
  return out;
}

// All bodies share one descriptor, whose offset the previous run left elsewhere, so a body must
// position the file itself for its parts. The list 5+5,0+5 also needs a step backwards.
TEST(MultipartBodyTest, ProducesExactBytesAtEveryReadSize) {
  const std::string content = "0123456789";
  const std::vector<std::vector<ByteRange>> range_sets = {
      {{0, 5}, {5, 5}},          // bytes=0-4,5-9
      {{5, 5}, {0, 5}},          // bytes=5-9,0-4: list order kept
      {{0, 5}, {0, 5}},          // bytes=0-4,0-4: the same bytes twice
      {{9, 1}, {0, 1}, {4, 3}},  // three parts
  };
  TempFile file(content);
  ASSERT_GE(file.fd(), 0);
  for (const auto& ranges : range_sets) {
    const std::string want = ExpectedMultipart(content, ranges, kTextPlain, kBoundary);
    int64_t length = 0;
    ASSERT_TRUE(MultipartLength(ranges, 10, kTextPlain, kBoundary, &length));
    EXPECT_EQ(length, static_cast<int64_t>(want.size())) << Show(ranges);
    // Small reads split heads, data and closing line in the middle, so the body must remember how
    // far it got between calls; 4096 exceeds every whole body here.
    for (size_t cap : {1, 3, 7, 64, 4096}) {
      MultipartBody body(file.fd(), ranges, 10, std::string(kTextPlain), kBoundary);
      long last = 99;
      EXPECT_EQ(Drain(body, cap, &last), want) << Show(ranges) << " cap " << cap;
      EXPECT_EQ(last, 0);
      char c;
      EXPECT_EQ(body.Read(&c, 1), 0) << "stays ended";
    }
  }
}

// The file loses its last three bytes after the body was built for ten. The first part comes
// whole, the second gives only "56", and then the body ends with 0, not with an error and without
// a closing delimiter. The output is thus shorter than MultipartLength() gives for these ranges.
TEST(MultipartBodyTest, StopsWhereAShrunkFileEnds) {
  const std::string content = "0123456789";
  TempFile file(content);
  ASSERT_GE(file.fd(), 0);
  MultipartBody body(file.fd(), {{0, 5}, {5, 5}}, 10, std::string(kTextPlain), kBoundary);
  ASSERT_EQ(ftruncate(file.fd(), 7), 0);
  const std::string full = ExpectedMultipart(content, {{0, 5}, {5, 5}}, kTextPlain, kBoundary);
  // The digits 56789 stand together only in the second part's data, never in a head, so find()
  // lands on the data.
  const std::string want = full.substr(0, full.find("56789") + 2);  // up to "56"
  long last = 99;
  EXPECT_EQ(Drain(body, 4096, &last), want);
  EXPECT_EQ(last, 0);
  char c;
  EXPECT_EQ(body.Read(&c, 1), 0) << "stays ended";
}

// lseek() on a pipe fails with ESPIPE. The first head needs no file access and still comes out;
// the failure shows once the body turns to the data.
TEST(MultipartBodyTest, FailsWhenTheFileCannotBePositioned) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  MultipartBody body(pipe_fds[0], {{0, 5}, {5, 5}}, 10, std::string(kTextPlain), kBoundary);
  long last = 99;
  EXPECT_EQ(Drain(body, 4096, &last), MultipartPartHead(kBoundary, true, {0, 5}, 10, kTextPlain));
  EXPECT_EQ(last, -1);
  char c;
  EXPECT_EQ(body.Read(&c, 1), -1) << "stays failed";
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// ---------------------------------------------------------------------------
// The decision, on a recording response

struct DecideCase {
  std::string description;
  std::string content;
  std::string value;
  int want_status;  // 200 or 206 decided, 416 answered
  std::string want_content_range;  // "<absent>" when not set
  std::string want_body;           // the plan's bytes, or the 416 reply's body
};

class RangeDecisionTest : public testing::TestWithParam<DecideCase> {};

// On false, Decide() has put the refusal into `response`, and only Finish() is left before the
// reply can be parsed. On true the plan holds status, size and body, and the caller still has to
// set the status and length headers and copy the body.
TEST_P(RangeDecisionTest, Decides) {
  const DecideCase& c = GetParam();
  TempFile file(c.content);
  ASSERT_GE(file.fd(), 0);
  http::HttpRequest request;
  request.method = "GET";
  request.version_text = "HTTP/1.1";
  testing_fileserver::RecordingSink sink;
  http::ConnWriter writer(sink);
  http::Response response(writer, request);
  response.Headers().Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  response.Headers().Set("Content-Type", std::string(kTextPlain));

  RangeDecision decision(file.fd(), static_cast<int64_t>(c.content.size()), kTextPlain);
  RangePlan plan;
  bool decided = decision.Decide(response, c.value, &plan);

  if (c.want_status == 416) {
    ASSERT_FALSE(decided);
    response.Finish();
    auto reply = testing_fileserver::ParseReply(sink.data);
    EXPECT_EQ(reply.status, 416);
    EXPECT_EQ(reply.Header("Content-Range"), c.want_content_range);
    EXPECT_EQ(reply.body, c.want_body);
    EXPECT_FALSE(reply.Has("Last-Modified"));
    EXPECT_FALSE(reply.Has("Accept-Ranges"));
    return;
  }
  ASSERT_TRUE(decided);
  EXPECT_EQ(plan.status, c.want_status);
  EXPECT_EQ(plan.send_size, static_cast<int64_t>(c.want_body.size()));
  ASSERT_NE(plan.body, nullptr);
  // The whole file and a single range both hand out the file's own descriptor, while a multipart
  // body gives -1.
  EXPECT_EQ(plan.body->FileDescriptor(), file.fd());
  const http::HeaderMap& h = response.Headers();
  EXPECT_EQ(h.Has("Content-Range") ? std::string(h.Get("Content-Range")) : "<absent>",
            c.want_content_range);
  EXPECT_EQ(h.Get("Content-Type"), kTextPlain);
  // The status and the length headers are the content reply's to set.
  EXPECT_EQ(response.Status(), 0);
  EXPECT_FALSE(h.Has("Accept-Ranges"));
  EXPECT_FALSE(h.Has("Content-Length"));
  // send_size, not the end of the body, sets how much is sent, so for 0-4 only the first 5 bytes
  // are compared.
  EXPECT_EQ(Drain(*plan.body, 4096).substr(0, plan.send_size), c.want_body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RangeDecisionTest,
    testing::ValuesIn(std::vector<DecideCase>{
        {"NoRange", "0123456789", "", 200, "<absent>", "0123456789"},
        {"Single", "0123456789", "bytes=0-4", 206, "bytes 0-4/10", "01234"},
        {"OpenEnded", "0123456789", "bytes=5-", 206, "bytes 5-9/10", "56789"},
        {"Suffix", "0123456789", "bytes=-5", 206, "bytes 5-9/10", "56789"},
        {"SuffixClamped", "0123456789", "bytes=-20", 206, "bytes 0-9/10", "0123456789"},
        {"EndClamped", "0123456789", "bytes=8-100", 206, "bytes 8-9/10", "89"},
        {"DroppedThenSingle", "0123456789", "bytes=10-20,0-1", 206, "bytes 0-1/10", "01"},
        {"OnlyCommas", "0123456789", "bytes= , ,", 200, "<absent>", "0123456789"},
        {"SumAboveSize", "0123456789", "bytes=0-9,0-0", 200, "<absent>", "0123456789"},
        {"StartAtEnd", "0123456789", "bytes=10-", 416, "bytes */10",
         "invalid range: failed to overlap\n"},
        {"SuffixZero", "0123456789", "bytes=-0", 416, "bytes */10",
         "invalid range: failed to overlap\n"},
        {"EndBeforeStart", "0123456789", "bytes=5-3", 416, "<absent>", "invalid range\n"},
        {"OtherUnit", "0123456789", "items=0-5", 416, "<absent>", "invalid range\n"},
        {"EmptyFileFromZero", "", "bytes=0-", 200, "<absent>", ""},
        {"EmptyFileSuffix", "", "bytes=-5", 200, "<absent>", ""},
        {"EmptyFileInvalid", "", "bytes=abc", 416, "<absent>", "invalid range\n"},
    }),
    [](const auto& info) { return info.param.description; });

// With two ranges the Content-Type set beforehand moves into each part's head, and the reply's own
// header names the multipart type instead. Content-Range then appears only in the heads.
TEST(RangeDecisionMultipartTest, AnnouncesExactLengthAndStreamsParts) {
  const std::string content = "0123456789";
  TempFile file(content);
  ASSERT_GE(file.fd(), 0);
  http::HttpRequest request;
  request.method = "GET";
  testing_fileserver::RecordingSink sink;
  http::ConnWriter writer(sink);
  http::Response response(writer, request);
  response.Headers().Set("Content-Type", std::string(kTextPlain));

  RangeDecision decision(file.fd(), 10, kTextPlain);
  RangePlan plan;
  ASSERT_TRUE(decision.Decide(response, "bytes=0-4,5-9", &plan));
  EXPECT_EQ(plan.status, 206);
  EXPECT_EQ(plan.send_size, 352);
  EXPECT_EQ(response.Status(), 0);
  EXPECT_FALSE(response.Headers().Has("Content-Range"));

  const std::string prefix = "multipart/byteranges; boundary=";
  std::string content_type(response.Headers().Get("Content-Type"));
  ASSERT_TRUE(content_type.starts_with(prefix)) << content_type;
  // The boundary is drawn during the decision, so the expected body can be built only after
  // reading it back from the header.
  const std::string boundary = content_type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);

  ASSERT_NE(plan.body, nullptr);
  // The framing between the parts is not in the file, so no descriptor is offered and the body has
  // to go through Read().
  EXPECT_EQ(plan.body->FileDescriptor(), -1);
  EXPECT_EQ(Drain(*plan.body, 100),
            ExpectedMultipart(content, {{0, 5}, {5, 5}}, kTextPlain, boundary));
}

// Ranges of a file near the largest size whose framing would overflow the
// announced length: the file goes whole instead.
TEST(RangeDecisionMultipartTest, UnannounceableLengthSendsWholeFile) {
  // The file on disk is empty; only the size given to the decision is kMax, and the body is not
  // read here. Each range has 4611686018427387903 bytes, together kMax - 1, so they pass the sum
  // check and it is the framing that no longer fits.
  TempFile file("");
  ASSERT_GE(file.fd(), 0);
  http::HttpRequest request;
  request.method = "GET";
  testing_fileserver::RecordingSink sink;
  http::ConnWriter writer(sink);
  http::Response response(writer, request);
  response.Headers().Set("Content-Type", std::string(kTextPlain));
  RangeDecision decision(file.fd(), kMax, kTextPlain);
  RangePlan plan;
  ASSERT_TRUE(decision.Decide(
      response, "bytes=0-4611686018427387902,4611686018427387903-9223372036854775805", &plan));
  EXPECT_EQ(plan.status, 200);
  EXPECT_EQ(plan.send_size, kMax);
  EXPECT_EQ(response.Headers().Get("Content-Type"), kTextPlain);
  EXPECT_FALSE(response.Headers().Has("Content-Range"));
}

// A single range is positioned inside Decide(), so a failed seek can still become a refusal; a
// multipart body seeks only when it is read. The seek happens even for a range starting at 0.
TEST(RangeDecisionSeekTest, FailedPositioningAnswers416WithTheErrorText) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  http::HttpRequest request;
  request.method = "GET";
  request.version_text = "HTTP/1.1";
  testing_fileserver::RecordingSink sink;
  http::ConnWriter writer(sink);
  http::Response response(writer, request);
  RangeDecision decision(pipe_fds[0], 10, kTextPlain);
  RangePlan plan;
  EXPECT_FALSE(decision.Decide(response, "bytes=0-4", &plan));
  response.Finish();
  auto reply = testing_fileserver::ParseReply(sink.data);
  EXPECT_EQ(reply.status, 416);
  EXPECT_EQ(reply.body, platform::ErrorText(ESPIPE) + "\n");
  EXPECT_FALSE(reply.Has("Content-Range"));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// A single range of a file longer than the response's first write goes
// partly through Read() and partly through the descriptor; both must
// continue from where the decision positioned the file.
TEST(RangeDecisionSeekTest, SingleRangeThroughResponseCopy) {
  std::string content;
  // The letters repeat every 26 bytes, so output from a wrong offset differs unless the error is a
  // multiple of 26. Position 100 holds 'w', as 100 % 26 is 22.
  for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  TempFile file(content);
  ASSERT_GE(file.fd(), 0);
  http::HttpRequest request;
  request.method = "GET";
  request.version_text = "HTTP/1.1";
  testing_fileserver::RecordingSink sink;
  http::ConnWriter writer(sink);
  http::Response response(writer, request);
  RangeDecision decision(file.fd(), 3000, kTextPlain);
  RangePlan plan;
  ASSERT_TRUE(decision.Decide(response, "bytes=100-1299", &plan));
  // Decide() leaves length and status to the caller, and both must be set before Copy() starts
  // sending. Positions 100 to 1299 make 1200 bytes.
  response.Headers().Set("Content-Length", std::to_string(plan.send_size));
  response.SetStatus(plan.status);
  EXPECT_EQ(response.Copy(*plan.body, plan.send_size), 1200);
  response.Finish();
  auto reply = testing_fileserver::ParseReply(sink.data);
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.Header("Content-Range"), "bytes 100-1299/3000");
  EXPECT_EQ(reply.body, content.substr(100, 1200));
}

}  // namespace
}  // namespace fileserver
