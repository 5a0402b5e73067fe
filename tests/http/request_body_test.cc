/*
 * Feeds raw connection bytes through a ConnReader into RequestBody and compares the decoded text
 * with what is expected, for chunked bodies and for bodies of declared length. A table of bodies
 * runs under several deliveries and read sizes, so the result must depend neither on where the
 * input is cut nor on how much a caller asks for. ReadAll() folds data and outcome into one
 * string, and Drain() then shows that the bytes after the body are still on the reader, so it has
 * to run after the body has ended. Separate tests cover look-ahead at the end, Discard() and
 * Close().
 */
#include "http/request_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scripted_source.h"

namespace http {
namespace {

using namespace std::string_literals;

using support::Deliveries;
using support::End;
using support::ScriptedSource;

// Reads the whole body `cap` bytes at a time: the decoded bytes, then
// "<failed>" when the body failed.
std::string ReadAll(RequestBody& body, size_t cap) {
  std::string out;
  std::vector<char> buf(cap);
  long n;
  while ((n = body.Read(buf.data(), cap)) > 0) out.append(buf.data(), static_cast<size_t>(n));
  // Zero is the normal end and a negative count a failure, so the data read before an error stays
  // visible: a body of five that breaks off after "hel" gives "hel<failed>".
  if (n < 0) out += "<failed>";
  return out;
}

// Stops on any status but kBytes, so an end and a failure look alike here. Callers give the source
// End::kEof to have a definite stop.
std::string Drain(ConnReader& reader) {
  std::string out;
  char buf[1000];
  for (IoResult got; (got = reader.Read(buf, sizeof buf)).status == IoStatus::kBytes;) {
    out.append(buf, static_cast<size_t>(got.bytes));
  }
  return out;
}

// `declared` goes straight to RequestBody: -1 selects chunked decoding, and 0 or more is the
// length of the body in bytes.
struct BodyCase {
  std::string name;
  std::string raw;
  std::string want;  // ReadAll() text
  std::string rest = "";  // what follows the body on the connection, when it did not fail
  int64_t declared = -1;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the long raw
// bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

std::string Repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// A chunk of one byte whose line is `line_size` bytes long (without CR LF).
std::string PaddedChunk(size_t line_size) { return "1;" + std::string(line_size - 2, 'e') + "\r\nx\r\n"; }

class RequestBodyTest : public testing::TestWithParam<BodyCase> {};

TEST_P(RequestBodyTest, EveryDeliveryAndReadSize) {
  const BodyCase& c = GetParam();
  for (const auto& [how, chunks] : Deliveries(c.raw, /*every_split_up_to=*/600)) {
    // One byte at a time stops after every data byte, three ends a read in the middle of "hello",
    // and 8192 asks for more than most bodies hold.
    for (size_t cap : {size_t{1}, size_t{3}, size_t{8192}}) {
      SCOPED_TRACE(how + ", reads of " + std::to_string(cap));
      ScriptedSource source(chunks, End::kEof);
      ConnReader reader(source);
      RequestBody body(&reader, c.declared);
      std::string got = ReadAll(body, cap);
      ASSERT_EQ(got, c.want);
      // The outcome is taken from the text itself, so no expected body may end in this marker as
      // data.
      bool failed = got.ends_with("<failed>");
      EXPECT_EQ(body.AtEnd(), !failed);
      if (!failed) {
        // After a failure the position on the connection has no defined meaning, so only a body
        // that ended well is checked for what follows it.
        ASSERT_EQ(Drain(reader), c.rest);
      }
    }
  }
}

// Limits are tested on both sides. "5;" with 4092 bytes and CR LF makes a line of 4096, and "X: "
// with 4089 bytes, its CR LF and the empty line makes a trailer of 4096; one more byte fails
// either. For the overhead, eight lines of 2000 add 1984 each, 15872 together, and a line of 528
// adds 512, which gives 16384; a line of 529 goes one over. Sixteen size digits pass and seventeen
// fail, even when the value is only 5.
const BodyCase kBodyCases[] = {
    {"Simple", "5\r\nhello\r\n0\r\n\r\n", "hello"},
    {"SeveralChunksThenNextRequest", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "abcde",
     "GET / HTTP/1.1\r\n"},
    {"HexDigitsInAnyCase", "0A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", Repeat("0123456789", 2)},
    {"SixteenDigits", "0000000000000005\r\nhello\r\n0000000000000000\r\n\r\n", "hello"},
    {"SeventeenDigits", "00000000000000005\r\nhello\r\n0\r\n\r\n", "<failed>"},
    {"LargestSizeThenEnd", "FFFFFFFFFFFFFFFF\r\nab", "ab<failed>"},
    {"Extensions", "5;name=value;x\r\nhello\r\n0;last\r\n\r\n", "hello"},
    {"TrailingSpaceAndTab", "5 \t\r\nhello\r\n0;x \r\n\r\n", "hello"},
    {"SpaceBeforeExtension", "5 ;x\r\nhello\r\n0\r\n\r\n", "<failed>"},
    {"LeadingSpace", " 5\r\nhello\r\n0\r\n\r\n", "<failed>"},
    {"NoDigits", "\r\nhello\r\n0\r\n\r\n", "<failed>"},
    {"OnlyExtension", ";x\r\nhello\r\n0\r\n\r\n", "<failed>"},
    {"NotHex", "5g\r\nhello\r\n0\r\n\r\n", "<failed>"},
    {"SignedSize", "+5\r\nhello\r\n0\r\n\r\n", "<failed>"},
    {"BareLfAfterSize", "5\nhello\r\n0\r\n\r\n", "<failed>"},
    {"CrInsideLine", "5\r;x\r\nhello\r\n0\r\n\r\n", "<failed>"},
    {"BareLfAfterLastChunk", "5\r\nhello\r\n0\n\r\n", "hello<failed>"},
    {"DataLongerThanSize", "5\r\nhelloX\r\n0\r\n\r\n", "hello<failed>"},
    {"DataFollowedByLf", "5\r\nhello\n0\r\n\r\n", "hello<failed>"},
    {"EndsInData", "5\r\nhel", "hel<failed>"},
    {"EndsInSizeLine", "5\r\nhello\r\n0", "hello<failed>"},
    {"EndsBeforeTrailer", "5\r\nhello\r\n0\r\n", "hello<failed>"},
    {"EndsInTrailer", "0\r\nX: 1\r\n", "<failed>"},
    {"Trailer", "4\r\nbody\r\n0\r\nX-Sum: 1\r\nY:\r\n\r\nNEXT", "body", "NEXT"},
    {"TrailerLineWithoutColon", "0\r\nbad\r\n\r\n", "<failed>"},
    {"TrailerLineWithBareLf", "0\r\nX: 1\n\r\n", "<failed>"},
    {"TrailerEndWithBareLf", "0\r\nX: 1\r\n\n", "<failed>"},
    {"ChunkLineFillsTheBuffer", "5;" + std::string(4092, 'e') + "\r\nhello\r\n0\r\n\r\n", "hello"},
    {"ChunkLineLongerThanTheBuffer", "5;" + std::string(4093, 'e') + "\r\nhello\r\n0\r\n\r\n", "<failed>"},
    {"TrailerFillsTheBuffer", "0\r\nX: " + std::string(4089, 't') + "\r\n\r\nNEXT", "", "NEXT"},
    {"TrailerLongerThanTheBuffer", "0\r\nX: " + std::string(4090, 't') + "\r\n\r\n", "<failed>"},
    // Overhead guard: each padded chunk adds its line length + 2 - 18.
    {"OneByteChunksAreFine", Repeat("1\r\nx\r\n", 2000) + "0\r\n\r\n", std::string(2000, 'x')},
    {"OverheadUpToTheLimit", Repeat(PaddedChunk(2000), 8) + PaddedChunk(528) + "0\r\n\r\n", std::string(9, 'x')},
    {"OverheadBeyondTheLimit", Repeat(PaddedChunk(2000), 8) + PaddedChunk(529) + "0\r\n\r\n",
     std::string(8, 'x') + "<failed>"},
    {"DataEarnsNoCredit", "400\r\n" + std::string(1024, 'd') + "\r\n" + Repeat(PaddedChunk(2000), 8) +
                              PaddedChunk(529) + "0\r\n\r\n",
     std::string(1024, 'd') + std::string(8, 'x') + "<failed>"},

    // Declared length.
    {"DeclaredLength", "helloGET", "hello", "GET", 5},
    {"DeclaredLengthEndsEarly", "hel", "hel<failed>", "", 5},
    {"NoBody", "GET", "", "GET", 0},
};

// The case names become test names, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RequestBodyTest, testing::ValuesIn(kBodyCases),
                         [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// The end of a chunked body is known once its last data byte is read if the
// rest of it is already buffered, and no read waits for more otherwise.
TEST(RequestBodyEndTest, EndSeenWithoutWaiting) {
  {
    // The buffer holds just the five data bytes, so AtEnd() can be true only if that one read also
    // went through the last chunk and the trailer already buffered.
    ScriptedSource source({"5\r\nhello\r\n0\r\nX: 1\r\n\r\n"}, End::kStall);
    ConnReader reader(source);
    RequestBody body(&reader, -1);
    char buf[5];
    EXPECT_EQ(body.Read(buf, sizeof buf), 5);
    EXPECT_TRUE(body.AtEnd());
  }
  {
    // The LF after the data is missing. The read still returns its five bytes instead of asking
    // the stalled source for more, and the end stays unknown.
    ScriptedSource source({"5\r\nhello\r"}, End::kStall);
    ConnReader reader(source);
    RequestBody body(&reader, -1);
    char buf[8];
    EXPECT_EQ(body.Read(buf, sizeof buf), 5);
    EXPECT_FALSE(body.AtEnd());
  }
  {
    ScriptedSource source({"3\r\nabc\r\n0\r\n"}, End::kStall);  // the trailer has not arrived
    ConnReader reader(source);
    RequestBody body(&reader, -1);
    char buf[8];
    EXPECT_EQ(body.Read(buf, sizeof buf), 3);
    EXPECT_FALSE(body.AtEnd());
  }
  {
    // With a declared length the byte count alone settles the end.
    ScriptedSource source({"abc"}, End::kStall);
    ConnReader reader(source);
    RequestBody body(&reader, 3);
    char buf[8];
    EXPECT_EQ(body.Read(buf, sizeof buf), 3);
    EXPECT_TRUE(body.AtEnd());
  }
}

// An error found while looking ahead does not take back the data already
// read; it is reported by the next read.
TEST(RequestBodyEndTest, LookAheadErrorComesWithTheNextRead) {
  // "XY" stands where the CR LF after three bytes of data belongs.
  ScriptedSource source({"3\r\nabcXY"}, End::kStall);
  ConnReader reader(source);
  RequestBody body(&reader, -1);
  char buf[8];
  EXPECT_EQ(body.Read(buf, sizeof buf), 3);
  EXPECT_EQ(body.Read(buf, sizeof buf), -1);
  EXPECT_FALSE(body.AtEnd());
}

TEST(RequestBodyDiscardTest, StopsAtTheLimitOrTheEnd) {
  struct Case {
    const char* name;
    std::string raw;
    int64_t declared;
    int64_t limit;
    int64_t dropped;
    IoStatus status;
  };
  // kBytes means the limit stopped the call with body left, while kEnd wins when limit and end
  // coincide, as with 10 of 10. On failure `bytes` still counts what was dropped before it. In the
  // chunked case a limit of 7 takes "hello" and two bytes of "world", so framing is not counted.
  const Case kCases[] = {
      {"fixed, limit first", "0123456789", 10, 4, 4, IoStatus::kBytes},
      {"fixed, end at the limit", "0123456789", 10, 10, 10, IoStatus::kEnd},
      {"fixed, end first", "0123456789", 10, 100, 10, IoStatus::kEnd},
      {"fixed, ends early", "01234", 10, 100, 5, IoStatus::kFailed},
      {"chunked, limit first", "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", -1, 7, 7, IoStatus::kBytes},
      {"chunked, end first", "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", -1, 100, 10, IoStatus::kEnd},
      {"chunked, malformed", "5\r\nhello\r\nz\r\n", -1, 100, 5, IoStatus::kFailed},
      {"no body", "GET", 0, 100, 0, IoStatus::kEnd},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source({c.raw}, End::kEof);
    ConnReader reader(source);
    RequestBody body(&reader, c.declared);
    IoResult discarded = body.Discard(c.limit);
    EXPECT_EQ(discarded.bytes, c.dropped);
    EXPECT_EQ(discarded.status, c.status);
  }
}

TEST(RequestBodyDiscardTest, LargeBodyGoesAroundTheBuffer) {
  const std::string data(100000, 'q');
  // Hex 186A0 is 100000, the size of `data`. "NEXT" must survive, so dropping a large chunk may
  // not run past its end.
  ScriptedSource source({"186A0\r\n" + data + "\r\n0\r\n\r\nNEXT"}, End::kEof);
  ConnReader reader(source);
  RequestBody body(&reader, -1);
  IoResult discarded = body.Discard(1 << 20);
  EXPECT_EQ(discarded.bytes, 100000);
  EXPECT_EQ(discarded.status, IoStatus::kEnd);
  EXPECT_EQ(Drain(reader), "NEXT");
}

TEST(RequestBodyCloseTest, ReadsFailAfterClose) {
  ScriptedSource source({"hello"}, End::kEof);
  ConnReader reader(source);
  RequestBody body(&reader, 5);
  EXPECT_TRUE(body.HasBody());
  EXPECT_EQ(body.Remaining(), 5);
  body.Close();
  EXPECT_TRUE(body.Closed());
  char buf[8];
  EXPECT_EQ(body.Read(buf, sizeof buf), -1);
  // Five bytes are still undelivered, but a closed body drops none of them and reports failure,
  // not an end.
  IoResult discarded = body.Discard(100);
  EXPECT_EQ(discarded.bytes, 0);
  EXPECT_EQ(discarded.status, IoStatus::kFailed);
}

TEST(RequestBodyCloseTest, ReadFailureIsAFailure) {
  // A source that fails inside the data shows up like malformed framing: the bytes that came, then
  // a failed read.
  ScriptedSource source({"5\r\nhe"}, End::kFailure);
  ConnReader reader(source);
  RequestBody body(&reader, -1);
  EXPECT_EQ(ReadAll(body, 100), "he<failed>");
}

}  // namespace
}  // namespace http
