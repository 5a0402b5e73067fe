/*
 * Checks how ReadRequestHead() turns the bytes of a connection into a request or a refusal, and
 * that the result does not depend on how those bytes are cut into arrivals. The usual path runs
 * from a scripted or parking source through a ConnReader into a request record; Outcome() then
 * names the verdict, and Describe() flattens an accepted request, its body and the bytes behind it
 * into a map that runs are compared by. A table drives this path, and further tests cover
 * pipelining, the lifetime of header values, reject replies and the size allowance. A head read
 * over several attempts needs the same reader and HeadProgress throughout.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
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

// Gives the short text that the tables state as the expected result. The reject kind is looked at
// just for kRejected, so the other statuses give their own text whatever `reject` holds. Kinds
// that share status 400 get a detail behind the number, which lets a test tell a missing Host from
// a malformed one.
std::string Outcome(HeadResult result) {
  switch (result.status) {
    case HeadStatus::kOk: return "ok";
    case HeadStatus::kEndOfInput: return "end of input";
    case HeadStatus::kReadFailure: return "read failure";
    case HeadStatus::kNotReady: return "not ready";
    case HeadStatus::kRejected: break;
  }
  // Among the statuses listed above, kRejected alone breaks out of its switch and arrives here.
  switch (result.reject) {
    case RejectKind::kHeadTooLarge: return "431";
    case RejectKind::kBadRequest: return "400";
    case RejectKind::kUnsupportedTransferCoding: return "501";
    case RejectKind::kUnsupportedVersion: return "505";
    case RejectKind::kMissingHost: return "400 missing host";
    case RejectKind::kBadHost: return "400 bad host";
    case RejectKind::kBadHeaderName: return "400 bad header name";
  }
  // A kind without a case comes out as "?", which no test expects, so a new RejectKind shows up as
  // a mismatch until it is named above.
  return "?";
}

// Reads the rest of the connection: what is buffered, then the source
// until it ends.
std::string Drain(ConnReader& reader) {
  std::string out;
  char buf[1000];
  // Any status but kBytes ends the loop, a stall or a failure as much as the real end. Callers
  // therefore switch their source to End::kEof first, so that the text returned is the whole
  // remainder.
  for (IoResult got; (got = reader.Read(buf, sizeof buf)).status == IoStatus::kBytes;) {
    out.append(buf, static_cast<size_t>(got.bytes));
  }
  return out;
}

// Every field of an accepted request as text, plus the decoded body and the
// bytes left on the connection after it.
std::map<std::string, std::string> Describe(HttpRequest& request, ConnReader& reader) {
  // The keys are those that HeadCase::fields uses, with "h:" before a header name. Flags become
  // "1" or "0", and the values of a repeated header are joined with "|": `X-FOO-bar: b` and
  // `x-foo-BAR: c` give "h:X-Foo-Bar" = "b|c". The body and the reader are read to their end on
  // the way, so a request can be described once.
  std::map<std::string, std::string> d;
  auto flag = [](bool b) { return b ? "1"s : "0"s; };
  d["method"] = request.method;
  d["target"] = request.target;
  d["version"] = request.version_text + " " + std::to_string(request.major) + "." + std::to_string(request.minor);
  d["scheme"] = request.url.scheme;
  d["opaque"] = request.url.opaque;
  d["user"] = request.url.user;
  d["url_host"] = request.url.host;
  d["path"] = request.url.path;
  d["raw_path"] = request.url.raw_path;
  d["query"] = request.url.raw_query;
  d["force_query"] = flag(request.url.force_query);
  d["host"] = request.host;
  d["len"] = std::to_string(request.declared_length);
  d["chunked"] = flag(request.chunked);
  d["close"] = flag(request.close_requested);
  d["asks_close"] = flag(request.asks_close);
  d["keep_alive_10"] = flag(request.asks_keep_alive_10);
  d["preface"] = flag(request.is_preface);
  d["peer"] = request.peer;
  std::string names;
  // The names come in byte order, not in order of arrival: "Hosts" sent before "Hos" still gives
  // "Hos,Hosts". The Host line is not among them, since an accepted request carries its value in
  // `host`.
  for (const auto& [name, values] : request.headers.Canonical()) {
    if (!names.empty()) names += ",";
    names += name;
    std::string joined;
    for (const std::string& v : values) joined += (joined.empty() ? "" : "|") + v;
    d["h:" + name] = joined;
  }
  d["headers"] = names;
  std::string body;
  // Seven bytes are few on purpose of the check: a body such as "0123456789" needs at least two
  // reads, so resuming inside a body is covered as well.
  char buf[7];
  long n;
  while ((n = request.body.Read(buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(n));
  // Zero is the end of the body and a negative count a failure. With 9223372036854775807 bytes
  // declared and three sent before the end, the text is "abc<failed>".
  if (n < 0) body += "<failed>";
  d["body"] = body;
  // Has to come after the body loop: both take their bytes from the same reader, and draining
  // first would swallow the body.
  d["rest"] = Drain(reader);
  return d;
}

// A request left over from an earlier use of the record, to show that every
// field is reset.
HttpRequest DirtyRequest() {
  // Any of these values that turns up in a later Describe() map belongs to a field that reading a
  // head failed to reset. `peer` is the exception: reading a head must leave it alone, and the
  // table test checks that it is still there afterwards.
  HttpRequest r;
  r.method = "OLD";
  r.target = "http://old@old:1/old?old";
  r.url.scheme = "old";
  r.url.opaque = "old";
  r.url.user = "old";
  r.url.host = "old";
  r.url.path = "/old";
  r.url.raw_path = "/old";
  r.url.raw_query = "old";
  r.url.force_query = true;
  r.version_text = "HTTP/9.9";
  r.major = 9;
  r.minor = 9;
  r.headers.Add("Old", "old");
  r.host = "old";
  r.declared_length = 99;
  r.chunked = true;
  r.close_requested = true;
  r.asks_close = true;
  r.asks_keep_alive_10 = true;
  r.is_preface = true;
  r.peer = "127.0.0.1:4000";
  return r;
}

// Answers "not ready" before every chunk, as a socket whose peer sends a
// piece at a time, and once the chunks are used up, until told how the
// script ends; with parking off it hands out the chunks at once.
class ParkingSource : public ByteSource {
 public:
  explicit ParkingSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {
    // An empty chunk would be answered with kBytes and a count of 0, after a park of its own, so
    // such chunks are dropped before `next_` starts to index the list.
    std::erase_if(chunks_, [](const std::string& c) { return c.empty(); });
  }
  // Does not wait either: a caller of the blocking form gets kNotReady while the source is parked.
  IoResult ReadSome(char* buf, size_t cap) override { return TryReadSome(buf, cap); }
  IoResult TryReadSome(char* buf, size_t cap) override {
    // The first call before a chunk parks and sets `ready_`, and the next call hands the chunk
    // out. For the chunks "ab" and "c" with a large `cap`, the answers are not ready, 2 bytes, not
    // ready, 1 byte, and then not ready until Stop() is called.
    if (parking_ && (ready_ == 0 || next_ == chunks_.size())) {
      ready_ = 1;
      return {IoStatus::kNotReady, 0};
    }
    // With parking on, the check above has already answered for a used-up script, so this point is
    // reached with no chunks left just after Stop(). End::kStall goes on answering not ready.
    if (next_ == chunks_.size()) {
      if (end_ == End::kEof) return {IoStatus::kEnd, 0};
      if (end_ == End::kFailure) return {IoStatus::kFailed, 0};
      return {IoStatus::kNotReady, 0};
    }
    std::string& chunk = chunks_[next_];
    // A chunk larger than `cap` goes out over several calls without a park in between, because
    // `ready_` stays 1 until the chunk is empty.
    size_t n = std::min(cap, chunk.size());
    std::memcpy(buf, chunk.data(), n);
    chunk.erase(0, n);
    taken_ += n;
    if (chunk.empty()) {
      ++next_;
      ready_ = 0;
    }
    return {IoStatus::kBytes, static_cast<int64_t>(n)};
  }
  // What follows the last chunk once parking is over.
  void Stop(End end) {
    // This also lifts the parks before chunks that are still waiting, so the body and the next
    // request behind an accepted head can be read through without another not-ready answer.
    parking_ = false;
    end_ = end;
  }
  bool UsedUp() const { return next_ == chunks_.size(); }
  bool Parking() const { return parking_; }
  size_t taken() const { return taken_; }

 private:
  std::vector<std::string> chunks_;
  // Index of the first chunk that still has bytes; equal to the number of chunks once the script
  // is used up.
  size_t next_ = 0;
  // 1 once the park before the current chunk has been answered, 0 again as soon as that chunk is
  // used up.
  int ready_ = 0;
  bool parking_ = true;
  End end_ = End::kStall;
  // Bytes handed out so far, which the test of parked heads compares with the number of bytes
  // examined.
  size_t taken_ = 0;
};

// Reads a head from a peer that sends it piece by piece, one attempt per
// arrival. Each attempt gets a different, dirty request record, as a
// worker lends whichever it has: what was read so far must travel in
// `progress`. The script's end shows once every piece has arrived.
HeadResult ReadParked(ParkingSource& source, ConnReader& reader, std::string_view last_method, End end,
                      HttpRequest (&records)[2], HttpRequest** out, HeadProgress& progress) {
  // Attempts 0, 1, 2 use records 0, 1, 0, and `*out` is left at the record of the last attempt,
  // the one an accepted request is in. The record is made dirty again before each attempt, so a
  // field kept in it from an earlier attempt would be lost and the result would differ from an
  // unparked read.
  for (size_t attempt = 0;; ++attempt) {
    *out = &records[attempt % 2];
    **out = DirtyRequest();
    HeadResult result = ReadRequestHead(reader, last_method, **out, &progress);
    if (result.status != HeadStatus::kNotReady) return result;
    // While pieces remain, the loop just tries again: the park before the next piece has been
    // answered, so that piece now arrives. With none left, the first not-ready lets the script's
    // end show and allows one more attempt. A not-ready after that is final, which is what
    // End::kStall leads to.
    if (source.UsedUp()) {
      if (!source.Parking()) return result;  // waits for bytes that never come
      source.Stop(end);
    }
  }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// One row of the table: bytes sent, the expected verdict and, for an accepted head, the fields
// worth stating. The first three members have no default. The rest are positional, so a row that
// sets `last_method` or `end` has to write `{}` for the members it skips.
struct HeadCase {
  std::string name;
  std::string raw;
  std::string want;  // Outcome() text
  Fields fields = {};  // checked when accepted
  // Method of the request before this one on the connection, empty for the first. After "POST",
  // exactly in that case, a few CR and LF bytes before the request line are skipped instead of
  // refused.
  std::string last_method = "";
  // After the script: by default any further read fails the test, which
  // shows the head was judged without reading past what it needed.
  End end = End::kStall;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name;
// without it the parameter would be printed as a dump of the object's bytes.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class ReadRequestHeadTest : public testing::TestWithParam<HeadCase> {};

// Runs a case twice over the same set of deliveries: first from a source that hands its chunks out
// directly, then from one that parks before each. The first accepted delivery becomes the
// reference in `first`, and later ones must match its whole map, not just the fields the case
// lists. The parked half relies on the reference made by the direct half, so the order of the two
// loops matters.
TEST_P(ReadRequestHeadTest, EveryDeliveryGivesTheSameResult) {
  const HeadCase& c = GetParam();
  std::map<std::string, std::string> first;
  for (const auto& [how, chunks] : Deliveries(c.raw)) {
    SCOPED_TRACE(how);
    ScriptedSource source(chunks, c.end);
    ConnReader reader(source);
    HttpRequest request = DirtyRequest();
    HeadResult result = ReadRequestHead(reader, c.last_method, request);
    ASSERT_EQ(Outcome(result), c.want);
    // A head that was not accepted has no body or remainder to describe, so its verdict is the
    // whole check.
    if (result.status != HeadStatus::kOk) continue;
    // The case's own ending had to hold while the head was read, to catch a read past it.
    // Describe() reads until the source ends, so from here on the source needs a proper end.
    source.set_end(End::kEof);
    std::map<std::string, std::string> got = Describe(request, reader);
    EXPECT_EQ(got["peer"], "127.0.0.1:4000");
    // Taken by the first delivery alone, as the map is filled here and an accepted request's map
    // is not empty. The listed fields need checking just once, since the other deliveries are
    // compared with this map as a whole.
    if (first.empty()) {
      first = got;
      for (const auto& [key, value] : c.fields) EXPECT_EQ(got[key], value) << key;
      // A fresh record reads the same as the reused one.
      ScriptedSource again({c.raw}, End::kEof);
      ConnReader reader2(again);
      HttpRequest fresh;
      // Gives the new record the address the dirty one was given; otherwise the two maps would
      // differ in "peer", which reading a head does not set.
      fresh.peer = "127.0.0.1:4000";
      ASSERT_EQ(Outcome(ReadRequestHead(reader2, c.last_method, fresh)), "ok");
      EXPECT_EQ(Describe(fresh, reader2), first);
    } else {
      ASSERT_EQ(got, first);
    }
  }
  // The same deliveries with the reader parked before every piece: each
  // attempt resumes where the last one stopped, whatever it stopped in.
  for (const auto& [how, chunks] : Deliveries(c.raw)) {
    SCOPED_TRACE("parked, " + how);
    ParkingSource source(chunks);
    ConnReader reader(source);
    // The records take turns between attempts, while the reader and `progress` stay the same for
    // the whole head. What an unfinished attempt has read can therefore survive just in those two.
    HttpRequest records[2];
    HttpRequest* request = nullptr;
    HeadProgress progress;
    HeadResult result = ReadParked(source, reader, c.last_method, c.end, records, &request, progress);
    ASSERT_EQ(Outcome(result), c.want);
    if (result.status != HeadStatus::kOk) continue;
    // The head may be accepted while chunks of the body still wait behind parks. Stopping with
    // kEof makes them arrive at once and then end, as Describe() needs.
    source.Stop(End::kEof);
    ASSERT_EQ(Describe(*request, reader), first);
  }
}

// Inputs holding a zero byte carry the `s` suffix, since a plain literal would be cut off at that
// byte. Neighbouring rows often mark the two sides of a limit. After a POST, "\n\n\n\n" is four
// bytes in four lines and is skipped, while "\r\n\r\n\n" has three lines but five bytes and is
// refused, so bytes are counted, not lines. Likewise 9223372036854775807 is accepted as a length
// and 9223372036854775808, one more than an int64_t can hold, is refused.
const HeadCase kHeadCases[] = {
    // Request line. Cases with only a request line show it is judged before
    // any header is read.
    {"Simple", "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n", "ok",
     {{"method", "GET"}, {"target", "/index.html"}, {"version", "HTTP/1.1 1.1"}, {"path", "/index.html"},
      {"raw_path", "/index.html"}, {"host", "example.com"}, {"headers", ""}, {"len", "0"}, {"close", "0"},
      {"asks_close", "0"}, {"body", ""}, {"rest", ""}}},
    {"BareLfLineEnds", "GET / HTTP/1.1\nHost: x\n\n", "ok", {{"host", "x"}, {"path", "/"}}},
    {"AnyTokenMethodKeepsCase", "fOo~! /x HTTP/1.1\r\nHost: x\r\n\r\n", "ok", {{"method", "fOo~!"}}},
    {"Http10NeedsNoHost", "GET / HTTP/1.0\r\n\r\n", "ok",
     {{"version", "HTTP/1.0 1.0"}, {"host", ""}, {"close", "1"}, {"asks_close", "1"}, {"keep_alive_10", "0"}}},
    {"Http11NeedsHost", "GET / HTTP/1.1\r\n\r\n", "400 missing host"},
    {"NoVersion", "GET /\r\n", "400"},
    {"NoSpaceAtAll", "GET\r\n", "400"},
    {"TwoSpacesAfterMethod", "GET  / HTTP/1.1\r\n", "400"},
    {"TabIsNoSeparator", "GET\t/ HTTP/1.1\r\n", "400"},
    {"EmptyMethod", " / HTTP/1.1\r\n", "400"},
    {"MethodNotToken", "GE(T / HTTP/1.1\r\n", "400"},
    {"LowerCaseVersion", "GET / http/1.1\r\n", "400"},
    {"TwoDigitMinor", "GET / HTTP/1.10\r\n", "400"},
    {"NoMinor", "GET / HTTP/1\r\n", "400"},
    {"TrailingSpaceInVersion", "GET / HTTP/1.1 \r\n", "400"},
    {"StrayCrEndsVersion", "GET / HTTP/1.1\r\r\n", "400"},
    {"MinorAboveOneServedAs11", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", "ok",
     {{"version", "HTTP/1.2 1.2"}, {"close", "0"}}},
    {"MinorAboveOneNeedsHost", "GET / HTTP/1.2\r\n\r\n", "400 missing host"},
    {"Http20", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "505"},
    {"Http09", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", "505"},
    {"Http30", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", "505"},
    {"VersionBeforeHost", "GET / HTTP/2.0\r\n\r\n", "505"},
    {"TlsHelloWithLf", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x8a\n\x11\x22"s, "400"},

    // Empty lines before the request line.
    {"EmptyLineAfterGet", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "400", {}, "GET"},
    {"EmptyLineOnFirstRequest", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
    {"CrLfAfterPostSkipped", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "ok", {{"method", "GET"}}, "POST"},
    {"FourLfAfterPostSkipped", "\n\n\n\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "ok", {{"method", "GET"}}, "POST"},
    {"FiveAfterPostTooMany", "\r\n\r\n\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "400", {}, "POST"},
    {"PostIsCaseSensitive", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "400", {}, "post"},

    // Where the connection ends or fails.
    {"NothingSent", "", "end of input", {}, "", End::kEof},
    {"OnlyCrLfAfterPost", "\r\n", "end of input", {}, "POST", End::kEof},
    {"EndsInRequestLine", "GET / HT", "400", {}, "", End::kEof},
    {"EndsBeforeEmptyLine", "GET / HTTP/1.1\r\nHost: x\r\n", "400", {}, "", End::kEof},
    {"EndsAfterRequestLine", "GET / HTTP/1.0\r\n", "400", {}, "", End::kEof},
    {"FailsBeforeFirstByte", "", "read failure", {}, "", End::kFailure},
    {"FailsInsideHead", "GET / HTTP/1.1\r\nHo", "read failure", {}, "", End::kFailure},
    {"TlsHelloWithoutLfKeepsReading", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, "read failure", {}, "",
     End::kFailure},

    // Targets.
    {"AbsoluteForm",
     "GET http://Us%20er:pw@Example.com:8080/a%20b/%2F?q=%zz#f HTTP/1.1\r\nHost: other\r\n\r\n", "ok",
     {{"scheme", "http"}, {"user", "Us%20er:pw"}, {"url_host", "Example.com:8080"}, {"path", "/a b//"},
      {"raw_path", "/a%20b/%2F"}, {"query", "q=%zz#f"}, {"host", "Example.com:8080"}, {"headers", ""}}},
    {"SchemeLowerCased", "GET HTTP://x HTTP/1.1\r\nHost: y\r\n\r\n", "ok",
     {{"scheme", "http"}, {"url_host", "x"}, {"path", ""}, {"host", "x"}}},
    {"AbsoluteFormStillNeedsHostLine", "GET http://x/ HTTP/1.1\r\n\r\n", "400 missing host"},
    {"Ipv6Literal", "GET http://[fe80::1%25en0]:80/ HTTP/1.1\r\nHost: y\r\n\r\n", "ok",
     {{"url_host", "[fe80::1%25en0]:80"}}},
    {"Ipv6WithIpv4Tail", "GET http://[::ffff:10.0.0.1]/ HTTP/1.1\r\nHost: y\r\n\r\n", "ok",
     {{"url_host", "[::ffff:10.0.0.1]"}}},
    {"Ipv6Unclosed", "GET http://[::1/ HTTP/1.1\r\n", "400"},
    {"Ipv6TooFewGroups", "GET http://[1:2]/ HTTP/1.1\r\n", "400"},
    {"Ipv6TwoGaps", "GET http://[1::2::3]/ HTTP/1.1\r\n", "400"},
    {"JunkAfterIpv6", "GET http://[::1]x/ HTTP/1.1\r\n", "400"},
    {"PortNotDecimal", "GET http://x:8a/ HTTP/1.1\r\n", "400"},
    {"EmptyPort", "GET http://x:/ HTTP/1.1\r\nHost: y\r\n\r\n", "ok", {{"url_host", "x:"}}},
    {"BadByteInHost", "GET http://a<b/ HTTP/1.1\r\n", "400"},
    {"BadEscapeInHost", "GET http://a%zz/ HTTP/1.1\r\n", "400"},
    {"BadByteInUser", "GET http://a\"b@x/ HTTP/1.1\r\n", "400"},
    {"Opaque", "GET mailto:a@b?x HTTP/1.1\r\nHost: y\r\n\r\n", "ok",
     {{"scheme", "mailto"}, {"opaque", "a@b"}, {"query", "x"}, {"path", ""}, {"url_host", ""}}},
    {"SchemeWithSingleSlash", "GET http:/a HTTP/1.1\r\nHost: y\r\n\r\n", "ok",
     {{"path", "/a"}, {"url_host", ""}, {"host", "y"}}},
    {"DoubleSlashWithoutScheme", "GET //a/b HTTP/1.1\r\nHost: y\r\n\r\n", "ok",
     {{"path", "//a/b"}, {"url_host", ""}, {"host", "y"}}},
    {"LeadingColon", "GET :x HTTP/1.1\r\n", "400"},
    {"RelativePath", "GET a/b HTTP/1.1\r\n", "400"},
    {"DigitFirstIsNoScheme", "GET 1http://x/ HTTP/1.1\r\n", "400"},
    {"Asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "ok", {{"path", "*"}, {"raw_path", "*"}}},
    {"ConnectAuthority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "ok",
     {{"scheme", ""}, {"url_host", "example.com:443"}, {"host", "example.com:443"}, {"path", ""}}},
    {"ConnectBadAuthority", "CONNECT exa<mple:443 HTTP/1.1\r\n", "400"},
    {"ConnectOriginPath", "CONNECT /a/../b HTTP/1.1\r\n\r\n", "ok", {{"path", "/a/../b"}, {"host", ""}}},
    {"LoneQuestionMark", "GET /a? HTTP/1.1\r\nHost: x\r\n\r\n", "ok",
     {{"path", "/a"}, {"query", ""}, {"force_query", "1"}}},
    {"QueryAfterFirstQuestionMark", "GET /a?b?c? HTTP/1.1\r\nHost: x\r\n\r\n", "ok",
     {{"path", "/a"}, {"query", "b?c?"}, {"force_query", "0"}}},
    {"PercentDecoding", "GET /%41%2f%2B+%00 HTTP/1.1\r\nHost: x\r\n\r\n", "ok",
     {{"path", "/A/++\0"s}, {"raw_path", "/%41%2f%2B+%00"}}},
    {"RawHighBytes", "GET /\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", "ok", {{"path", "/\xc3\xa9"}}},
    {"ShortEscape", "GET /%4 HTTP/1.1\r\n", "400"},
    {"EscapeAtEnd", "GET /a% HTTP/1.1\r\n", "400"},
    {"NonHexEscape", "GET /%zz HTTP/1.1\r\n", "400"},
    {"ControlByteInTarget", "GET /a\x01 HTTP/1.1\r\n", "400"},
    {"DelInTarget", "GET /a\x7f HTTP/1.1\r\n", "400"},
    {"CrInTarget", "GET /a\rb HTTP/1.1\r\n", "400"},
    {"EmptyTarget", "GET  HTTP/1.1\r\n", "400"},
    {"EmptyConnectTarget", "CONNECT  HTTP/1.1\r\n", "400"},

    // Header lines.
    {"SpaceAfterRequestLine", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", "400"},
    {"TabAfterRequestLine", "GET / HTTP/1.1\r\n\tHost: x\r\n\r\n", "400"},
    {"ObsoleteFolding", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n  b\r\n\r\n", "ok", {{"h:X", "a b"}}},
    {"FoldingOfSeveralLines", "GET / HTTP/1.1\r\nHost: x\r\nX: a \r\n\t b \r\n c\r\nY: d\r\n\r\n", "ok",
     {{"h:X", "a b c"}, {"h:Y", "d"}}},
    {"FoldingBringsTheColon", "GET / HTTP/1.1\r\nHost: x\r\nFoo\r\n : bar\r\n\r\n", "400 bad header name"},
    {"CanonicalNames", "GET / HTTP/1.1\r\nhost: x\r\ncontent-TYPE: a\r\nX-FOO-bar: b\r\nx-foo-BAR: c\r\n\r\n", "ok",
     {{"headers", "Content-Type,X-Foo-Bar"}, {"h:Content-Type", "a"}, {"h:X-Foo-Bar", "b|c"}, {"host", "x"}}},
    {"ValueTrimmed", "GET / HTTP/1.1\r\nHost: x\r\nX:  \t a b \t \r\nY:\r\n\r\n", "ok",
     {{"h:X", "a b"}, {"h:Y", ""}}},
    {"ObsTextInValue", "GET / HTTP/1.1\r\nHost: x\r\nX: \xff\x80\r\n\r\n", "ok", {{"h:X", "\xff\x80"}}},
    {"NoColon", "GET / HTTP/1.1\r\nHost: x\r\nFoo\r\n\r\n", "400"},
    {"EmptyName", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", "400"},
    {"ParenInName", "GET / HTTP/1.1\r\nHost: x\r\nFo(o: v\r\n\r\n", "400"},
    {"SpaceInName", "GET / HTTP/1.1\r\nHost: x\r\nFoo Bar: 1\r\n\r\n", "400 bad header name"},
    {"SpaceBeforeColonOfHost", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "400 missing host"},
    {"ControlByteInValue", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", "400"},
    {"DelInValue", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x7f\r\n\r\n", "400"},
    {"CrInValue", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", "400"},
    {"LongRequestLine", "GET /" + std::string(5000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\nNEXT", "ok",
     {{"path", "/" + std::string(5000, 'p')}, {"rest", "NEXT"}}},
    {"FoldingAcrossTheBuffer",
     "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(3000, 'a') + "\r\n " + std::string(3000, 'b') +
         "\r\nY: c\r\n\r\nNEXT",
     "ok", {{"h:X", std::string(3000, 'a') + " " + std::string(3000, 'b')}, {"h:Y", "c"}, {"rest", "NEXT"}}},
    {"CrCrLfIsNoEmptyLine", "GET / HTTP/1.1\r\nHost: x\r\n\r\r\n\r\n", "400"},
    {"NameOfSixtyFourBytes",
     "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(31, 'a') + "-" + std::string(32, 'B') + ": v\r\n\r\n", "ok",
     {{"headers", "A" + std::string(30, 'a') + "-B" + std::string(31, 'b')}}},
    {"LongNameWithSpace", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70, 'a') + " b: v\r\n\r\n",
     "400 bad header name"},
    {"LongNameWithParen", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70, 'a') + "(: v\r\n\r\n", "400"},
    {"LongLineWithoutColon", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70, 'a') + "\r\n\r\n", "400"},
    {"ValueTrailedByTabs", "GET / HTTP/1.1\r\nHost: x\r\nX:a\t\t\r\n\r\n", "ok", {{"h:X", "a"}}},
    {"LongValueWithTabs", "GET / HTTP/1.1\r\nHost: x\r\nX: a\tbcdefghij\tklmnopq\t\r\n\r\n", "ok",
     {{"h:X", "a\tbcdefghij\tklmnopq"}}},

    // Host.
    {"TwoHostLines", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "400"},
    {"HostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 bad host"},
    {"HostWithQuote", "GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", "400 bad host"},
    {"EmptyHost", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "ok", {{"host", ""}, {"headers", ""}}},
    {"HostInAnyCase", "GET / HTTP/1.1\r\nhOsT: a\r\n\r\n", "ok", {{"host", "a"}, {"headers", ""}}},
    {"TwoHostLinesInOtherCases", "GET / HTTP/1.1\r\nHOST: a\r\nX: y\r\nhost: a\r\n\r\n", "400"},
    {"FoldedHost", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", "400 bad host"},
    {"HostValueTrimmed", "GET / HTTP/1.1\r\nHost: \t a.b \t\r\nX: y\r\n\r\n", "ok",
     {{"host", "a.b"}, {"headers", "X"}}},
    {"HostLikeNames", "GET / HTTP/1.1\r\nHost: a\r\nHosts: b\r\nHos: c\r\nX-Host: d\r\n\r\n", "ok",
     {{"host", "a"}, {"headers", "Hos,Hosts,X-Host"}}},
    {"ControlByteInHostValue", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", "400"},
    {"HostWithAllowedSymbols", "GET / HTTP/1.1\r\nHost: [::1]:80!$%&'()*+,;=_~\r\n\r\n", "ok",
     {{"host", "[::1]:80!$%&'()*+,;=_~"}}},

    // Body framing.
    {"ChunkedInAnyCase",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ChUnKeD\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET", "ok",
     {{"len", "-1"}, {"chunked", "1"}, {"close", "0"}, {"h:Transfer-Encoding", "ChUnKeD"}, {"body", "hello"},
      {"rest", "GET"}}},
    {"Gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
    {"GzipThenChunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501"},
    {"ChunkedTwiceInOneLine", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", "501"},
    {"ChunkedOnTwoLines",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "501"},
    {"CodingIgnoredForHttp10",
     "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     "ok",
     {{"len", "0"}, {"chunked", "0"}, {"headers", "Connection"}, {"body", ""},
      {"rest", "5\r\nhello\r\n0\r\n\r\n"}}},
    {"UnknownCodingIgnoredForHttp10",
     "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nhi", "ok",
     {{"len", "2"}, {"body", "hi"}, {"headers", "Content-Length"}}},
    {"CodingCheckedBeforeLength",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: +5\r\n\r\n", "501"},
    {"ChunkedAndLength",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
     "ok",
     {{"len", "-1"}, {"chunked", "1"}, {"close", "1"}, {"asks_close", "1"}, {"headers", "Transfer-Encoding"},
      {"body", "z"}}},
    {"ChunkedWithBadLength",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
    {"EqualLengthsMerged", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length:  5\r\n\r\nhelloGET",
     "ok", {{"len", "5"}, {"h:Content-Length", "5"}, {"body", "hello"}, {"rest", "GET"}}},
    {"DifferentLengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "400"},
    {"SignedLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n", "400"},
    {"EmptyLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", "400"},
    {"LengthList", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\n", "400"},
    {"LeadingZeros", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 00000000000000000000002\r\n\r\nhi", "ok",
     {{"len", "2"}, {"body", "hi"}}},
    {"LargestLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\nabc", "ok",
     {{"len", "9223372036854775807"}, {"body", "abc<failed>"}}},
    {"LengthTooLarge", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", "400"},
    {"LengthOnGet", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1", "ok",
     {{"len", "3"}, {"body", "abc"}, {"rest", "GET / HTTP/1.1"}}},
    {"NoFramingMeansNoBody", "POST / HTTP/1.1\r\nHost: x\r\n\r\nabc", "ok",
     {{"len", "0"}, {"body", ""}, {"rest", "abc"}}},

    // The HTTP/2 connection preface.
    {"Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "ok",
     {{"method", "PRI"}, {"path", "*"}, {"preface", "1"}, {"len", "-1"}, {"close", "1"}, {"asks_close", "1"},
      {"body", ""}, {"rest", "SM\r\n\r\n"}}},
    {"PriWithHeaderIsPlainRequest", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n", "ok",
     {{"preface", "0"}, {"len", "0"}, {"version", "HTTP/2.0 2.0"}, {"host", "x"}}},
    {"PriWithHeaderNeedsHost", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", "400 missing host"},
    {"PriOtherTarget", "PRI / HTTP/2.0\r\n\r\n", "505"},
    {"PriOtherVersion", "PRI * HTTP/2.1\r\n\r\n", "505"},

    // The order of the checks after the head.
    {"HostCountBeforeCoding", "POST / HTTP/1.1\r\nHost: a\r\nHost: b\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
    {"CodingBeforeVersion", "POST / HTTP/3.0\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
    {"LengthBeforeMissingHost", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "400"},
    {"VersionBeforeBadHost", "GET / HTTP/2.0\r\nHost: a b\r\nA B: c\r\n\r\n", "505"},
    {"MissingHostBeforeName", "GET / HTTP/1.1\r\nA B: c\r\n\r\n", "400 missing host"},
    {"BadHostBeforeName", "GET / HTTP/1.1\r\nHost: a b\r\nA B: c\r\n\r\n", "400 bad host"},

    // Connection tokens.
    {"CloseOn11", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n", "ok",
     {{"close", "1"}, {"asks_close", "1"}, {"keep_alive_10", "0"}}},
    {"KeepAlive10", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "ok",
     {{"close", "0"}, {"asks_close", "0"}, {"keep_alive_10", "1"}}},
    {"KeepAliveAndClose10", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "ok",
     {{"close", "1"}, {"asks_close", "1"}, {"keep_alive_10", "0"}}},
    {"CloseOnSecondLine", "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo\r\nConnection: bar ,close\r\n\r\n", "ok",
     {{"close", "1"}, {"asks_close", "1"}}},
    {"KeepAliveOnSecondLine10", "GET / HTTP/1.0\r\nConnection: foo\r\nConnection: keep-alive\r\n\r\n", "ok",
     {{"close", "0"}, {"asks_close", "0"}, {"keep_alive_10", "0"}}},
    {"SpaceSeparatedIsTokenNotElement", "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo close\r\n\r\n", "ok",
     {{"close", "0"}, {"asks_close", "1"}}},
    {"NoCloseInsideWord", "GET / HTTP/1.1\r\nHost: x\r\nConnection: closed, x-close\r\n\r\n", "ok",
     {{"close", "0"}, {"asks_close", "0"}}},
    {"KeepAliveMeansNothingOn11", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", "ok",
     {{"close", "0"}, {"keep_alive_10", "0"}}},
};

// The case name becomes the last part of the test's name, so names must be unique and made of
// letters, digits and underscores. The prefix "Cases" keeps these tests apart from the plain
// TEST()s below that use the same suite name.
INSTANTIATE_TEST_SUITE_P(Cases, ReadRequestHeadTest, testing::ValuesIn(kHeadCases),
                         [](const testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

// Every byte value at every position of values around a word's length
// (values are judged eight bytes at a time): a field-value byte is kept,
// any other refuses the head.
TEST(ReadRequestHeadTest, EveryValueByteAtEveryPosition) {
  // Takes an int running from 0 to 255, not a char: where char is signed, bytes from 0x80 up would
  // be negative, fail the comparison with 0x20 and wrongly count as refused.
  auto is_value_byte = [](int c) { return c == '\t' || (c >= 0x20 && c != 0x7f); };
  // The sizes lie on both sides of one word (7, 8, 9) and of two (15, 16, 17), with three whole
  // words, a single byte and a longer value besides. They add up to 167 positions, each tried with
  // nearly 256 bytes, some 42,000 heads in all.
  for (size_t size : {1, 7, 8, 9, 15, 16, 17, 24, 70}) {
    for (size_t at = 0; at < size; ++at) {
      for (int c = 0; c < 256; ++c) {
        // LF ends the line, and space and tab at the ends are trimmed.
        if (c == '\n' || ((c == ' ' || c == '\t') && (at == 0 || at + 1 == size))) continue;
        std::string value(size, 'v');
        value[at] = static_cast<char>(c);
        SCOPED_TRACE("size " + std::to_string(size) + ", byte " + std::to_string(c) + " at " + std::to_string(at));
        ScriptedSource source({"GET / HTTP/1.1\r\nHost: x\r\nX: " + value + "\r\n\r\n"}, End::kStall);
        ConnReader reader(source);
        HttpRequest request;
        HeadResult result = ReadRequestHead(reader, "", request);
        // CR is among the refused bytes even in the last position. The line then ends in "\r\r\n",
        // of which one CR belongs to the line end and the other to the value.
        if (!is_value_byte(c)) {
          ASSERT_EQ(Outcome(result), "400");
          continue;
        }
        ASSERT_EQ(Outcome(result), "ok");
        ASSERT_EQ(request.headers.Get("X"), value);
      }
    }
  }
}

// Each reply is a status line, a block of headers that is the same for all kinds, and a short text
// body. Changing a reply means changing its row here, as the comparison is byte for byte.
TEST(RejectReplyBytesTest, ExactBytes) {
  // The leading CR LF ends the status line put before it, and the closing empty line separates the
  // headers from the body text behind it. There is no Content-Length, so by the rules of HTTP/1.1
  // the body runs until the connection closes, which the Connection header announces.
  const std::string kBlock = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const std::pair<RejectKind, std::string> kCases[] = {
      {RejectKind::kHeadTooLarge,
       "HTTP/1.1 431 Request Header Fields Too Large" + kBlock + "431 Request Header Fields Too Large"},
      {RejectKind::kBadRequest, "HTTP/1.1 400 Bad Request" + kBlock + "400 Bad Request"},
      {RejectKind::kUnsupportedTransferCoding,
       "HTTP/1.1 501 Not Implemented" + kBlock + "Unsupported transfer encoding"},
      {RejectKind::kUnsupportedVersion,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + kBlock +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {RejectKind::kMissingHost,
       "HTTP/1.1 400 Bad Request: missing required Host header" + kBlock +
           "400 Bad Request: missing required Host header"},
      {RejectKind::kBadHost,
       "HTTP/1.1 400 Bad Request: malformed Host header" + kBlock + "400 Bad Request: malformed Host header"},
      {RejectKind::kBadHeaderName,
       "HTTP/1.1 400 Bad Request: invalid header name" + kBlock + "400 Bad Request: invalid header name"},
  };
  for (const auto& [kind, bytes] : kCases) EXPECT_EQ(RejectReplyBytes(kind), bytes);
}

// Requests sent back to back: each head leaves the next one (and its body)
// in the buffer, and the method of one decides about CR LF before the next.
TEST(ReadRequestHeadTest, PipelinedRequests) {
  // The CR LF after "abc" is not part of the three declared bytes; it is skipped because the
  // request before it was a POST. The third request is HTTP/1.0, where the transfer coding is
  // ignored, so its chunked bytes are left in the stream as if they were the next request.
  const std::string raw =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n"
      "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /c HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n";
  for (const auto& [how, chunks] : Deliveries(raw)) {
    SCOPED_TRACE(how);
    ScriptedSource source(chunks, End::kStall);
    ConnReader reader(source);
    HttpRequest request;
    std::vector<std::string> seen;
    std::string last_method;
    HeadResult result;
    // The same record is filled again for each request, so what the POST left in it, such as its
    // length of 3, must not reach the GET after it.
    while ((result = ReadRequestHead(reader, last_method, request)).status == HeadStatus::kOk) {
      // The body has to be used up before the next head is read; otherwise "abc" would be taken
      // for the start of a request line. The limit of 1 << 20 is far above these bodies, so kEnd
      // shows that the body's own end was reached.
      EXPECT_EQ(request.body.Discard(1 << 20).status, IoStatus::kEnd);
      seen.push_back(request.method + " " + request.url.path);
      last_method = request.method;
    }
    // The chunked bytes after the HTTP/1.0 request are its successor's
    // request line, "5", which is malformed.
    EXPECT_EQ(Outcome(result), "400");
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /a", "GET /b", "GET /c"}));
    // An EXPECT failure does not leave the loop by itself. Stopping after the first failing
    // delivery keeps one fault from being reported again for the others.
    if (HasFailure()) break;
  }
}

// The header values of a request stay as read while the connection's
// buffer moves on: its body read through the buffer, the next request read
// into another record over the same bytes, a copy of the request taken
// before (as one waiting for its body keeps), the reader gone.
TEST(ReadRequestHeadTest, HeaderValuesOutliveTheBufferBytes) {
  // The lower-case "accept" also shows that looking up the canonical name works on header lines
  // kept as they were sent.
  const std::string raw = "POST /a HTTP/1.1\r\nHost: x\r\nUser-Agent: first agent\r\nContent-Length: 6000\r\n"
                          "accept: */*\r\n\r\n" +
                          std::string(6000, 'z') + "GET /b HTTP/1.1\r\nHost: y\r\nUser-Agent: second\r\n\r\n";
  for (const auto& [how, chunks] : Deliveries(raw)) {
    SCOPED_TRACE(how);
    // The records live outside the inner block, which destroys the reader and the source at its
    // end. A header value that still pointed into the reader's buffer would then be dangling when
    // it is checked below.
    HttpRequest first;
    HttpRequest second;
    std::unique_ptr<HttpRequest> kept;
    {
      ScriptedSource source(chunks, End::kStall);
      ConnReader reader(source);
      ASSERT_EQ(Outcome(ReadRequestHead(reader, "", first)), "ok");
      // Copied while the body is still unread, so the copy must keep its header values through the
      // 6000 body bytes and the second head that pass through the buffer afterwards.
      kept = std::make_unique<HttpRequest>(first);
      EXPECT_EQ(first.body.Discard(1 << 20).status, IoStatus::kEnd);
      ASSERT_EQ(Outcome(ReadRequestHead(reader, "POST", second)), "ok");
    }
    for (const HttpRequest* r : {&first, kept.get()}) {
      EXPECT_EQ(r->headers.Get("User-Agent"), "first agent");
      EXPECT_EQ(r->headers.Get("Content-Length"), "6000");
      EXPECT_EQ(r->headers.Get("Accept"), "*/*");
    }
    EXPECT_EQ(second.headers.Get("User-Agent"), "second");
    // One line, not two: the Host line went into `host`, which leaves User-Agent.
    EXPECT_EQ(second.headers.Lines(), 1u);
    if (HasFailure()) break;
  }
}

// "GET / HTTP/1.1", "Host: x", `fields`, then padding up to exactly `total`
// bytes including the final empty line: one long line when `line` is 0,
// else lines of `line` bytes.
std::string HeadOfSize(size_t total, size_t line = 0, const std::string& fields = "") {
  // Callers must ask for a `total` that holds at least this start, "Y: " and the four closing
  // bytes, and for a `line` of 0 or at least 3. Below that, the unsigned subtractions further down
  // would wrap round to huge counts.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n" + fields;
  const std::string end = "\r\n\r\n";
  // A line costs `line` bytes plus CR LF, and 4 bytes are kept for the end. The 8 further bytes
  // leave room for the last header: after any added line at least 13 bytes remain, of which "Y: "
  // takes 3 and the end 4, so its value has 6 bytes or more.
  while (line > 0 && head.size() + line + 2 + end.size() + 8 < total) {
    head += "X: ";
    head.append(line - 3, 'a');
    head += "\r\n";
  }
  head += "Y: ";
  // This last value makes the size exact. For a total of 1048576 with `line` 0 and
  // "Content-Length: 10\r\n" as fields, the start is 45 bytes and "Y: " makes it 48, so 1048576 -
  // 48 - 4 = 1048524 bytes of 'b' follow.
  head.append(total - head.size() - end.size(), 'b');
  return head + end;
}

TEST(HeadAllowanceTest, OneMebibyteHeadWithBodyRightBehind) {
  // The first read's size decides whether the head's end lands mid-buffer,
  // with the body behind it in the buffer.
  for (auto [line, first_read] : {std::pair<size_t, size_t>{0, 4096}, {0, 4196}, {70, 4096}, {70, 5000}}) {
    SCOPED_TRACE(std::to_string(line) + " " + std::to_string(first_read));
    std::string head = HeadOfSize(1048576, line, "Content-Length: 10\r\n");
    ASSERT_EQ(head.size(), 1048576u);
    std::string raw = head + "0123456789GET /next HTTP/1.1\r\nHost: y\r\n\r\n";
    // Two chunks: the first holds just the opening bytes of the head, the second the rest of it
    // with the body and the next request directly behind.
    ScriptedSource source({raw.substr(0, first_read), raw.substr(first_read)}, End::kStall);
    ConnReader reader(source);
    HttpRequest request;
    HeadProgress progress;  // the connection's, kept from head to head
    ASSERT_EQ(Outcome(ReadRequestHead(reader, "", request, &progress)), "ok");
    EXPECT_EQ(request.declared_length, 10);
    char body[16];
    // One call has to return the whole body. The room for 16 bytes also shows that the read stops
    // at the declared 10 and does not run on into "GET /next".
    EXPECT_EQ(request.body.Read(body, sizeof body), 10);
    EXPECT_EQ(std::string(body, 10), "0123456789");
    // Uses the same `progress` again, so whatever the first head of a mebibyte left in it must not
    // count against this one.
    ASSERT_EQ(Outcome(ReadRequestHead(reader, "GET", request, &progress)), "ok");
    EXPECT_EQ(request.url.path, "/next");
    EXPECT_EQ(request.host, "y");
  }
}

// A head larger than the read buffer that arrives in pieces is read across
// parks, one attempt per arrival, as if it had come at once: the bytes
// taken out of the full buffer are kept between attempts, and so is what
// was read of them. Lines of varied lengths, some folded, put the buffer's
// edges and the pieces' cuts inside CR LF, inside a fold and inside names.
TEST(HeadAllowanceTest, HeadLargerThanTheBufferSurvivesParks) {
  std::string raw = "GET /big HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
  for (int i = 0; raw.size() < 14000; ++i) {
    // The value length goes round from 40 to 52 with `i`, so line ends fall at shifting distances
    // and a fixed piece size cuts the lines in many different places.
    raw += "Name-" + std::to_string(i) + ": " + std::string(static_cast<size_t>(40 + i % 13), 'v') + "\r\n";
    if (i % 3 == 0) raw += " \tfolded " + std::to_string(i) + "\r\n";
    if (i % 7 == 0) raw += "name-" + std::to_string(i) + ":again\n";
  }
  raw += "\r\n0123456789GET /next HTTP/1.1\r\nHost: y\r\n\r\n";
  // The same bytes in one chunk give the result that the parked reads are compared with.
  ScriptedSource whole_source({raw}, End::kStall);
  ConnReader whole_reader(whole_source);
  HttpRequest whole = DirtyRequest();
  ASSERT_EQ(Outcome(ReadRequestHead(whole_reader, "", whole)), "ok");
  whole_source.set_end(End::kEof);
  const std::map<std::string, std::string> want = Describe(whole, whole_reader);
  // The reference is itself output of the reader, so two of its values are checked against figures
  // worked out by hand before it is used to judge the others.
  ASSERT_EQ(want.at("h:Name-3"), std::string(43, 'v') + " folded 3");
  ASSERT_EQ(want.at("h:Name-7"), std::string(47, 'v') + "|again");
  // Pieces of 1 to 3 bytes cut inside each CR LF and fold, those around 4096 move the cut by one
  // byte either way, and 100 and 6000 give many small arrivals or a few large ones.
  for (size_t piece : {1, 2, 3, 100, 4095, 4096, 4097, 6000}) {
    SCOPED_TRACE(piece);
    std::vector<std::string> chunks;
    for (size_t at = 0; at < raw.size(); at += piece) chunks.push_back(raw.substr(at, piece));
    ParkingSource source(chunks);
    ConnReader reader(source);
    HttpRequest records[2];
    HttpRequest* request = nullptr;
    HeadProgress progress;
    ASSERT_EQ(Outcome(ReadParked(source, reader, "", End::kStall, records, &request, progress)), "ok");
    // The last piece needed for the head may leave others waiting, with the body and the next
    // request in them; they now come without parks, so "rest" is complete.
    source.Stop(End::kEof);
    EXPECT_EQ(Describe(*request, reader), want);
  }
}

// Reading a head costs time in proportion to its bytes however it is cut
// into arrivals: while a large head comes in small pieces, the bytes the
// reader has searched for line ends stay within a small multiple of those
// it was given. (Starting over at each arrival makes them grow with the
// square of the head.)
TEST(HeadAllowanceTest, EachByteOfAParkedHeadIsReadOnce) {
  // With one long line the search for its end is what could start over, with short lines the
  // reading of those already seen; both have to resume.
  for (size_t line : {size_t{0}, size_t{24}}) {  // one long line; many short lines
    std::string raw = HeadOfSize(600000, line);
    for (size_t piece : {size_t{1000}, size_t{4096}, size_t{5000}}) {
      SCOPED_TRACE(std::to_string(line) + " " + std::to_string(piece));
      std::vector<std::string> chunks;
      for (size_t at = 0; at < raw.size(); at += piece) chunks.push_back(raw.substr(at, piece));
      ParkingSource source(chunks);
      ConnReader reader(source);
      HttpRequest request;
      HeadProgress progress;
      HeadResult result;
      // Keeps the count from the last park, when nearly the whole head had arrived. Without the
      // check on it below, a counter stuck at 0 would satisfy the bound in the loop.
      uint64_t most_examined = 0;
      while ((result = ReadRequestHead(reader, "", request, &progress)).status == HeadStatus::kNotReady) {
        // The bound grows with the bytes delivered. Starting over at each arrival of 1000 bytes
        // would have examined 1000 + 2000 + 3000 + 4000 = 10000 bytes after the fourth, against a
        // bound of 2 * 4000 + 64 = 8064, so the test would fail there already. The 64 leaves some
        // slack while few bytes have arrived.
        ASSERT_LE(progress.examined, 2 * source.taken() + 64) << "after " << source.taken() << " bytes";
        most_examined = progress.examined;
      }
      ASSERT_EQ(Outcome(result), "ok");
      EXPECT_GT(most_examined, raw.size() / 2);  // the counter counts
    }
  }
}

TEST(HeadAllowanceTest, HeadStillIncompleteAtTheAllowanceIs431) {
  std::string endless = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  // Two mebibytes without a line end are more than the allowance, so the source still has bytes to
  // give when the reader has to stop.
  endless.append(2 * 1048576, 'a');
  ScriptedSource source({endless}, End::kStall);
  ConnReader reader(source);
  HttpRequest request;
  EXPECT_EQ(Outcome(ReadRequestHead(reader, "", request)), "431");
  // The reader must take the allowance exactly: fewer bytes would refuse a head that still fits,
  // and more would let a peer go beyond the limit.
  EXPECT_EQ(source.taken(), kHeadAllowance);
}

// The allowance counts the bytes taken from the connection for this head:
// all of it may be head, but not a byte more.
TEST(HeadAllowanceTest, HeadEndingWithTheAllowance) {
  for (size_t line : {size_t{0}, size_t{100}}) {
    SCOPED_TRACE(line);
    for (int64_t extra : {0, 1}) {
      // With `extra` 1 the head is complete but for its last LF, the one byte that the allowance
      // no longer covers.
      std::string head = HeadOfSize(static_cast<size_t>(kHeadAllowance + extra), line);
      ScriptedSource source({head}, End::kStall);
      ConnReader reader(source);
      HttpRequest request;
      EXPECT_EQ(Outcome(ReadRequestHead(reader, "", request)), extra == 0 ? "ok" : "431");
    }
  }
}

// Bytes of the head that arrived with the previous request are not counted.
TEST(HeadAllowanceTest, BytesBufferedEarlierAreFree) {
  const std::string first = "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n";
  // The first read can fill the buffer from the single chunk. The first head uses 28 of those
  // bytes, and the remaining kBufferSize - 28 are the start of the second head, already there
  // before its allowance begins to count.
  const size_t buffered = ConnReader::kBufferSize - first.size();
  for (int64_t extra : {0, 1}) {
    // The second head is therefore the buffered bytes plus exactly the allowance, which is
    // accepted, or one byte more, which is not.
    ScriptedSource source({first + HeadOfSize(buffered + kHeadAllowance + extra)}, End::kStall);
    ConnReader reader(source);
    HttpRequest request;
    ASSERT_EQ(Outcome(ReadRequestHead(reader, "", request)), "ok");
    EXPECT_EQ(Outcome(ReadRequestHead(reader, "GET", request)), extra == 0 ? "ok" : "431");
  }
}

// The allowance is lifted once the head is accepted: a body may be longer.
TEST(HeadAllowanceTest, BodyIsNotLimited) {
  // 3000000 bytes are more than the allowance, which a header of two mebibytes already overruns in
  // the test above. If the limit still held while the body is read, the discard would stop early.
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n";
  ScriptedSource source({head + std::string(3000000, 'z')}, End::kStall);
  ConnReader reader(source);
  HttpRequest request;
  ASSERT_EQ(Outcome(ReadRequestHead(reader, "", request)), "ok");
  // The limit of 1 << 30 lies well above the body, so both the count and kEnd come from the
  // declared length.
  IoResult discarded = request.body.Discard(1 << 30);
  EXPECT_EQ(discarded.bytes, 3000000);
  EXPECT_EQ(discarded.status, IoStatus::kEnd);
}

// A malformed line completed by the last byte of the allowance is the
// head's size too.
TEST(HeadAllowanceTest, MalformedLineAtTheAllowanceIs431) {
  std::string line = "GET /";
  // The 11 bytes left out are those of " HTTP/1.10\n" added next, so the finished line, LF
  // included, is exactly as long as the allowance. Its two-digit minor version is what makes it
  // malformed.
  line.append(static_cast<size_t>(kHeadAllowance) - line.size() - 11, 'a');
  line += " HTTP/1.10\n";
  ASSERT_EQ(line.size(), static_cast<size_t>(kHeadAllowance));
  for (size_t shorter : {0, 1}) {  // one byte short leaves allowance: plain 400
    // Drops one 'a' from the target when `shorter` is 1 and changes nothing else. The line is
    // malformed in both rounds, so the differing verdicts come from the size alone.
    ScriptedSource source({line.substr(0, 5) + line.substr(5 + shorter)}, End::kStall);
    ConnReader reader(source);
    HttpRequest request;
    EXPECT_EQ(Outcome(ReadRequestHead(reader, "", request)), shorter == 0 ? "431" : "400");
  }
}

}  // namespace
}  // namespace http
