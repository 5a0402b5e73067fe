// The response writer in-process: exact reply bytes, framing boundaries,
// HEAD and bodiless statuses, and how many writes a reply costs.
#include "http/response.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "http/ring_sink.h"
#include "http/status.h"

namespace http {
namespace {

// Joins the buffers of every gathered write into one string and counts the calls, so a test can
// check both the bytes sent and how many writes they cost. WriteV returns true each time, so the
// tests in this file exercise no failed write.
class RecordingSink : public ByteSink {
 public:
  bool WriteV(const struct iovec* iov, int count) override {
    ++writes;
    // The buffers carry explicit lengths and no terminator. Appending by length, in order, gives
    // the bytes as a peer would see them on the stream.
    for (int i = 0; i < count; ++i) data.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return true;
  }
  std::string data;
  int writes = 0;
};

// The defaults describe a plain HTTP/1.1 GET. The constants below fill the fields by position, so
// reordering them would silently change what those requests mean.
struct Facts {
  std::string method = "GET";
  int major = 1;
  int minor = 1;
  bool asks_close = false;
  bool asks_keep_alive_10 = false;
};

struct Outcome {
  std::string raw;  // the reply with the Date value replaced by "<date>"
  bool may_reuse = false;
  int writes = 0;
};

Outcome RunReply(const Facts& facts, const std::function<void(Response&)>& handler) {
  HttpRequest request;
  request.method = facts.method;
  request.major = facts.major;
  request.minor = facts.minor;
  request.asks_close = facts.asks_close;
  request.close_requested = facts.asks_close;
  request.asks_keep_alive_10 = facts.asks_keep_alive_10;
  RecordingSink sink;
  ConnWriter writer(sink);
  Response response(writer, request);
  handler(response);
  response.Finish();
  Outcome out;
  static const std::regex kDate("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
  out.raw = std::regex_replace(sink.data, kDate, "Date: <date>");
  out.may_reuse = response.MayReuse();
  out.writes = sink.writes;
  return out;
}

const Facts kHttp11;
const Facts kHead11{"HEAD"};
// An HTTP/1.0 request without keep-alive is modelled as asking to close, hence the true in fourth
// place.
const Facts kHttp10{"GET", 1, 0, true, false};
const Facts kHttp10KeepAlive{"GET", 1, 0, false, true};
const Facts kHttp11Close{"GET", 1, 1, true, false};

struct ReplyCase {
  // Also becomes the test's name suffix, so it has to be unique and made of letters, digits or
  // underscores.
  std::string description;
  Facts facts;
  std::function<void(Response&)> handler;
  std::string want;
  bool want_reuse;
};

class ExactReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ExactReplyTest, WritesExactBytes) {
  const ReplyCase& c = GetParam();
  Outcome out = RunReply(c.facts, c.handler);
  EXPECT_EQ(out.raw, c.want);
  EXPECT_EQ(out.may_reuse, c.want_reuse);
}

void NotFound(Response& r) { NotFoundReply(r); }
void Redirect301(Response& r) {
  r.Headers().Set("Location", "docs/");
  // The status goes last. A header set after SetStatus() is not sent, as the
  // HeadersAfterStatusDoNotReachThePeer case shows.
  r.SetStatus(301);
}
// Sets a type and a length that the 304 must drop while Last-Modified stays, and checks that a
// body is refused with its own status rather than being silently lost.
void NotModified(Response& r) {
  r.Headers().Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  r.Headers().Set("Content-Type", "text/plain");
  r.Headers().Set("Content-Length", "5");
  r.SetStatus(304);
  EXPECT_EQ(r.Write("hello"), WriteStatus::kBodyNotAllowed);
}
void PreconditionFailed(Response& r) {
  r.Headers().Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  r.SetStatus(412);
}
// Sets its headers out of alphabetical order on purpose of the check: the table expects them
// sorted by name. The declared length sits among them, ahead of Date.
void FileReply(Response& r) {
  r.Headers().Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  r.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  r.Headers().Set("Accept-Ranges", "bytes");
  r.Headers().Set("Content-Length", "5");
  r.SetStatus(200);
  EXPECT_EQ(r.Write("hello"), WriteStatus::kOk);
}
// Declares no length, so the 6 bytes of the body are counted by the writer and Content-Length
// appears after Date.
void SmallPage(Response& r) {
  r.Headers().Set("Content-Type", "text/html; charset=utf-8");
  (void)r.Write("<pre>\n");
}

// The expected strings share one header order: the handler's own headers sorted by name, then
// Date, then whatever the writer adds, such as a computed Content-Length, a sniffed Content-Type
// or Connection. A header's side of Date therefore tells who set it.
INSTANTIATE_TEST_SUITE_P(
    Table, ExactReplyTest,
    testing::ValuesIn(std::vector<ReplyCase>{
        {"NotFound", kHttp11, NotFound,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
         "nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n",
         true},
        {"NotFoundHeadKeepsLength", kHead11, NotFound,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
         "nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n",
         true},
        {"RelativeRedirect", kHttp11, Redirect301,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: docs/\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
        {"NotModifiedDropsTypeAndLength", kHttp11, NotModified,
         "HTTP/1.1 304 Not Modified\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nDate: <date>\r\n\r\n", true},
        {"PreconditionFailed", kHttp11, PreconditionFailed,
         "HTTP/1.1 412 Precondition Failed\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nDate: "
         "<date>\r\nContent-Length: 0\r\n\r\n",
         true},
        {"File", kHttp11, FileReply,
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 5\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nDate: <date>\r\n\r\nhello",
         true},
        {"FileHttp10WithoutKeepAlive", kHttp10, FileReply,
         "HTTP/1.0 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 5\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nDate: <date>\r\n\r\nhello",
         false},
        {"FileHttp10KeepAlive", kHttp10KeepAlive, FileReply,
         "HTTP/1.0 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 5\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nDate: <date>\r\nConnection: "
         "keep-alive\r\n\r\nhello",
         true},
        {"SmallPageAskingToClose", kHttp11Close, SmallPage,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
         "6\r\nConnection: close\r\n\r\n<pre>\n",
         false},
        {"SniffedWhenNoType", kHttp11, [](Response& r) { (void)r.Write("plain words"); },
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 11\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\nplain words",
         true},
        {"EmptyHandlerGets200WithZeroLength", kHttp11, [](Response&) {},
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
        {"CodeWithoutPhrase", kHttp11, [](Response& r) { r.SetStatus(299); },
         "HTTP/1.1 299 status code 299\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
        {"NoContentHasNoLength", kHttp11, [](Response& r) { r.SetStatus(204); },
         "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n", true},
        {"HeaderValuesCleanedAndBadNamesSkipped", kHttp11,
         [](Response& r) {
           // Goes out as "a b": the inner newline becomes a space and the outer whitespace
           // disappears. A raw line break would end the header line early.
           r.Headers().Set("Location", " a\nb\r ");
           // A name with a space, like the empty name below, is left out of the reply without
           // disturbing the other headers.
           r.Headers().Set("Bad Name", "x");
           r.Headers().Set("", "x");
           // Add keeps earlier values, so the reply has two X-Multi lines in the order they were
           // added.
           r.Headers().Add("X-Multi", "1");
           r.Headers().Add("X-Multi", "2");
           r.Headers().Set("Zzz", "last");
           r.SetStatus(301);
         },
         "HTTP/1.1 301 Moved Permanently\r\nLocation: a b\r\nX-Multi: 1\r\nX-Multi: 2\r\nZzz: last\r\nDate: "
         "<date>\r\nContent-Length: 0\r\n\r\n",
         true},
        {"HeadersAfterStatusDoNotReachThePeer", kHttp11,
         [](Response& r) {
           r.SetStatus(301);
           r.Headers().Set("Location", "late");
         },
         "HTTP/1.1 301 Moved Permanently\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
        {"HandlerConnectionCloseIsKept", kHttp11,
         [](Response& r) {
           // Sent among the handler's headers, before Date, and not repeated by the writer. It
           // also rules out reuse, although the request did not ask to close.
           r.Headers().Set("Connection", "close");
           r.SetStatus(400);
         },
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
        {"ShortBodyIsNotReused", kHttp11,
         [](Response& r) {
           // Ten bytes are promised and three written. A peer would take the next reply's first
           // seven bytes as the rest of this body, so the connection must not be reused.
           r.Headers().Set("Content-Length", "10");
           (void)r.Write("abc");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: <date>\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\nabc",
         false},
    }),
    [](const auto& info) { return info.param.description; });

// The header lines the writer builds in place, against a model: every
// value length up to past four words, with a CR, LF, tab or a byte of 0x80
// and above at each place and blanks around, so that each copy width and
// the word-wise CR and LF test meet the odd byte in each lane.
TEST(HeaderLineTest, ValuesOfEveryLengthMatchTheModel) {
  auto model = [](std::string v) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && blank(v.front())) v.erase(v.begin());
    while (!v.empty() && blank(v.back())) v.pop_back();
    for (char& c : v) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    return v;
  };
  for (size_t n = 0; n <= 40; ++n) {
    for (char odd : {'\r', '\n', '\t', '\xc3', '\x1f'}) {
      for (size_t at = 0; at <= n; ++at) {  // at == n: no odd byte
        std::string value(n, 'v');
        for (size_t i = 0; i < n; ++i) value[i] = static_cast<char>('a' + i % 26);
        if (at < n) value[at] = odd;
        for (const std::string& sent : {value, " \t" + value + "\r\n "}) {
          Outcome out = RunReply(kHttp11, [&](Response& r) {
            r.Headers().Set("X-Value", sent);
            r.SetStatus(204);
          });
          EXPECT_EQ(out.raw, "HTTP/1.1 204 No Content\r\nX-Value: " + model(sent) + "\r\nDate: <date>\r\n\r\n")
              << n << " " << at << " " << static_cast<int>(odd);
        }
      }
    }
  }
}

// A head larger than the write buffer: lines that do not fit what is left
// of it, and a line longer than the whole buffer, go out whole and in order.
TEST(HeaderLineTest, HeadLargerThanTheBuffer) {
  Outcome out = RunReply(kHttp11, [](Response& r) {
    for (int i = 0; i < 300; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "X-%03d", i);
      r.Headers().Set(name, std::string(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26)));
    }
    r.Headers().Set("X-Long", std::string(5000, 'L'));
    r.SetStatus(404);
  });
  std::string want = "HTTP/1.1 404 Not Found\r\n";
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "X-%03d", i);
    want += std::string(name) + ": " + std::string(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26)) + "\r\n";
  }
  want += "X-Long: " + std::string(5000, 'L') + "\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(out.raw, want);
}

// Bodies of 2048 bytes or fewer get a computed length; longer ones are
// chunked on HTTP/1.1 and end with the connection on HTTP/1.0.
TEST(FramingTest, BodyBufferBoundary) {
  // Makes a handler that writes n bytes in pieces of up to 100, so the limit is reached by many
  // small writes. For 2049 bytes that is 20 full pieces and one of 49.
  auto page = [](size_t n) {
    return [n](Response& r) {
      r.Headers().Set("Content-Type", "text/html; charset=utf-8");
      std::string body(n, 'x');
      for (size_t i = 0; i < n; i += 100) (void)r.Write(std::string_view(body).substr(i, std::min<size_t>(100, n - i)));
    };
  };
  Outcome exact = RunReply(kHttp11, page(2048));
  EXPECT_NE(exact.raw.find("\r\nContent-Length: 2048\r\n\r\n"), std::string::npos);
  EXPECT_EQ(exact.raw.find("Transfer-Encoding"), std::string::npos);
  EXPECT_TRUE(exact.may_reuse);

  Outcome chunked = RunReply(kHttp11, page(2049));
  EXPECT_EQ(chunked.raw.find("Content-Length"), std::string::npos);
  // Hex 800 is 2048, the full buffer, sent as the first chunk. The one byte left over makes the
  // second, and the zero chunk ends the body.
  std::string want_tail = "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n";
  // Stops the test here if the reply is too short, since the subtraction below would wrap around.
  ASSERT_GE(chunked.raw.size(), want_tail.size());
  EXPECT_EQ(chunked.raw.substr(chunked.raw.size() - want_tail.size()), want_tail);
  EXPECT_TRUE(chunked.may_reuse);

  // With neither a length nor chunks, closing is the one way to mark the end of the body. The
  // request's keep-alive is therefore not confirmed and reuse is ruled out.
  Outcome old = RunReply(kHttp10KeepAlive, page(2049));
  EXPECT_EQ(old.raw.find("Content-Length"), std::string::npos);
  EXPECT_EQ(old.raw.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(old.raw.find("Connection"), std::string::npos);
  EXPECT_EQ(old.raw.substr(old.raw.size() - 2049), std::string(2049, 'x'));
  EXPECT_FALSE(old.may_reuse);

  // The body is counted for the header but not sent.
  Outcome head_small = RunReply(kHead11, page(100));
  EXPECT_NE(head_small.raw.find("Content-Length: 100\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(head_small.raw.ends_with("\r\n\r\n"));

  // 3000 bytes exceed the buffer, so no length is computed. A HEAD reply ends with its headers, so
  // the connection stays reusable even without framing.
  Outcome head_large = RunReply(kHead11, page(3000));
  EXPECT_EQ(head_large.raw.find("Content-Length"), std::string::npos);
  EXPECT_EQ(head_large.raw.find("Transfer-Encoding"), std::string::npos);
  EXPECT_TRUE(head_large.raw.ends_with("\r\n\r\n"));
  EXPECT_TRUE(head_large.may_reuse);
}

// A single write larger than the body buffer goes out as one chunk.
TEST(FramingTest, LargeDirectWriteIsOneChunk) {
  Outcome out = RunReply(kHttp11, [](Response& r) {
    r.Headers().Set("Content-Type", "text/plain");
    (void)r.Write(std::string(5000, 'y'));
  });
  // Hex 1388 is 5000. Matching from the blank line that ends the headers shows that no smaller
  // chunk came first.
  EXPECT_NE(out.raw.find("\r\n\r\n1388\r\n" + std::string(5000, 'y') + "\r\n0\r\n\r\n"), std::string::npos);
}

TEST(WriteTest, RefusesBytesPastDeclaredLength) {
  Outcome out = RunReply(kHttp11, [](Response& r) {
    r.Headers().Set("Content-Length", "3");
    // The write is refused whole rather than cut to three bytes: the reply ends at the blank line,
    // and the missing body rules out reuse.
    EXPECT_EQ(r.Write("abcd"), WriteStatus::kTooLong);
  });
  EXPECT_FALSE(out.may_reuse);
  EXPECT_TRUE(out.raw.ends_with("\r\n\r\n"));
}

// A reply whose head and body fit the connection buffer costs one write.
TEST(WriteTest, SmallReplyIsOneWrite) {
  // The sink counts WriteV calls, not buffers, so a head and body gathered into one call count
  // once.
  EXPECT_EQ(RunReply(kHttp11, NotFound).writes, 1);
  EXPECT_EQ(RunReply(kHttp11, FileReply).writes, 1);
}

// A body source that hands out at most `step` bytes a read and, with
// `fails`, fails once its bytes are out instead of ending.
class StringSource : public BodySource {
 public:
  explicit StringSource(std::string data, size_t step = SIZE_MAX, bool fails = false)
      : data_(std::move(data)), step_(step), fails_(fails) {}
  long Read(char* dst, size_t cap) override {
    size_t n = std::min({cap, step_, data_.size() - pos_});
    if (n == 0 && fails_ && cap > 0) return -1;
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
  bool fails_;
};

// Copy sends exactly the bytes it is asked for, also when the source holds
// more, and stops short when the source ends first.
TEST(CopyTest, CopiesCountedBytes) {
  for (size_t size : {10u, 512u, 513u, 100000u}) {
    // Seven bytes beyond the count, so a copy that ran to the end of the source would not match.
    std::string data(size + 7, '\0');
    // A repeating alphabet instead of one letter makes skipped or misplaced blocks visible.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    Outcome out = RunReply(kHttp11, [&](Response& r) {
      r.Headers().Set("Content-Type", "text/plain");
      r.Headers().Set("Content-Length", std::to_string(size));
      StringSource source(data);
      EXPECT_EQ(r.Copy(source, static_cast<int64_t>(size)), static_cast<int64_t>(size));
    });
    EXPECT_TRUE(out.raw.ends_with("\r\n\r\n" + data.substr(0, size))) << size;
    EXPECT_TRUE(out.may_reuse) << size;
  }
  Outcome short_source = RunReply(kHttp11, [](Response& r) {
    // The source ends at 1000 of 2000 promised bytes, so Copy reports 1000 and the connection
    // can't be reused.
    r.Headers().Set("Content-Length", "2000");
    r.Headers().Set("Content-Type", "text/plain");
    StringSource source(std::string(1000, 'z'));
    EXPECT_EQ(r.Copy(source, 2000), 1000);
  });
  EXPECT_FALSE(short_source.may_reuse);
}

// How a file's body is answered: status, length and media type set
// first, then Copy() (fileserver::ContentReply).
void FileHead(Response& r, size_t length) {
  r.Headers().Set("Content-Type", "application/octet-stream");
  r.Headers().Set("Content-Length", std::to_string(length));
  r.SetStatus(200);
}

std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
  return bytes;
}

struct SinkReply {
  std::string bytes;  // the whole reply, its Date value included
  bool may_reuse = false;
};

// Runs `handler` over a ring's sink that holds `collected` bytes already,
// playing the sends, each of which takes everything; returns the reply's
// bytes after those.
SinkReply OverRingSink(size_t collected, const std::function<void(Response&)>& handler) {
  RingSink sink(-1);  // never written directly: every send takes it all
  const std::string before(collected, '#');
  struct iovec iov = {const_cast<char*>(before.data()), before.size()};
  if (collected > 0) {
    EXPECT_EQ(sink.WriteSome(&iov, 1), static_cast<long>(collected));
  }
  HttpRequest request;
  request.method = "GET";
  ConnWriter writer(sink);
  Response response(writer, request);
  handler(response);
  response.Finish();
  std::string sent;
  for (int sends = 0; sink.HasCollected() && sends < 100; ++sends) {
    SendBlock* block = sink.TakeForSend();
    sent.append(block->data, block->size);
    sink.Sent(block, block->size);
    (void)writer.Pump();
  }
  EXPECT_TRUE(writer.Empty());
  EXPECT_EQ(sent.substr(0, collected), before);
  return {sent.substr(std::min(collected, sent.size())), response.MayReuse()};
}

SinkReply OverRecordingSink(const std::function<void(Response&)>& handler) {
  HttpRequest request;
  request.method = "GET";
  RecordingSink sink;
  ConnWriter writer(sink);
  Response response(writer, request);
  handler(response);
  response.Finish();
  return {sink.data, response.MayReuse()};
}

// A small body with its head decided is read straight into the place the
// reply leaves from: the write buffer after the head, or the ring's block
// after what it holds. The bytes are those of the same reply written
// through Write(), also when the body just fits there or just does not,
// when the source gives it in pieces, and when it ends or fails early (a
// file that shrank since its size was taken): then the reply is short and
// the connection is not reused.
TEST(CopyTest, SmallBodyLeavesAsWrittenWhereverItIsRead) {
  const std::string shortest = OverRecordingSink([](Response& r) { FileHead(r, 1); }).bytes;
  // The head of a 1-byte body is the shortest; others are longer by their
  // length's extra digits.
  const size_t head1 = shortest.find("\r\n\r\n") + 4;
  auto head_of = [&](size_t length) { return head1 + std::to_string(length).size() - 1; };
  const size_t buffer = ConnWriter::kBufferSize, block = RingSink::kMostCollected;
  struct Case {
    size_t length;   // announced
    size_t present;  // what the source holds
    size_t step;     // the most one read gives
    bool fails;      // after `present` bytes
  };
  std::vector<Case> cases;
  for (size_t length : {size_t{1}, buffer - head_of(4000) - 1, buffer - head_of(4000), buffer - head_of(4000) + 1,
                        size_t{4096}, size_t{16384}}) {
    cases.push_back({length, length, SIZE_MAX, false});
    cases.push_back({length, length, 1000, false});
    cases.push_back({length, length / 2, SIZE_MAX, false});
    cases.push_back({length, length / 2, 7, true});
  }
  for (const Case& c : cases) {
    const std::string body = Pattern(c.present);
    const std::string what = std::to_string(c.length) + " announced, " + std::to_string(c.present) + " there, by " +
                             std::to_string(c.step) + (c.fails ? ", failing" : "");
    auto copy = [&](Response& r) {
      FileHead(r, c.length);
      StringSource source(body, c.step, c.fails);
      EXPECT_EQ(r.Copy(source, static_cast<int64_t>(c.length)), static_cast<int64_t>(c.present)) << what;
    };
    auto write = [&](Response& r) {
      FileHead(r, c.length);
      EXPECT_EQ(r.Write(body), WriteStatus::kOk);
    };
    const SinkReply want = OverRecordingSink(write);
    ASSERT_EQ(want.bytes.size(), head_of(c.length) + c.present) << what;
    auto same = [&](const SinkReply& got, const std::string& where) {
      // Both replies' Date lines were written within the same second or
      // two; compare what follows the head's first line without them.
      static const std::regex kDate("Date: [^\r]*\r\n");
      EXPECT_EQ(std::regex_replace(got.bytes, kDate, ""), std::regex_replace(want.bytes, kDate, ""))
          << what << ", " << where;
      EXPECT_EQ(got.may_reuse, c.present == c.length) << what << ", " << where;
    };
    same(OverRecordingSink(copy), "written at once");
    const size_t reply = head_of(c.length) + c.length;
    for (size_t collected : {size_t{0}, block - reply, block - reply + 1, block - 10}) {
      same(OverRingSink(collected, copy), "over a ring block holding " + std::to_string(collected));
    }
  }
}

TEST(StatusTest, ReasonPhrasesAndDates) {
  EXPECT_EQ(ReasonPhrase(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(ReasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(ReasonPhrase(414), "Request URI Too Long");
  EXPECT_EQ(ReasonPhrase(422), "Unprocessable Entity");
  // Codes without a phrase give an empty string. The status line then falls back to text such as
  // "status code 299", as the reply table shows.
  EXPECT_EQ(ReasonPhrase(306), "");
  EXPECT_EQ(ReasonPhrase(999), "");
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 2000 is a leap year because it divides by 400, although it also divides by 100.
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // One second before the epoch must land on the previous day, so the day count has to round down,
  // not toward zero.
  EXPECT_EQ(FormatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

}  // namespace
}  // namespace http
