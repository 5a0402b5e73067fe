// The connection service over real sockets: pipelining, persistence, body
// draining, expectations, rejections, who closes when, and faults.
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/test_server.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Masks the part of a reply that changes from run to run, so the rest can be compared byte for
// byte. A reply without a Date line comes back unchanged.
std::string NoDate(const std::string& raw) {
  return std::regex_replace(raw, std::regex("Date: [^\r]*\r\n"), "Date: <date>\r\n");
}

// Answers with the request path as a short text body; "/boom" throws.
class EchoHandler : public Handler {
 public:
  void Serve(Response& response, HttpRequest& request) override {
    // Counted before the path is looked at, so a test that expects 0 shows that the request never
    // reached the handler.
    calls.fetch_add(1);
    if (request.url.path == "/boom") {
      (void)response.Write("partial");
      throw std::runtime_error("boom");
    }
    response.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    if (request.url.path == "/big") {
      response.Headers().Set("Content-Length", std::to_string(kBigSize));
      (void)response.Write(std::string(kBigSize, 'z'));
      return;
    }
    (void)response.Write(request.url.path);
  }
  // 8388608 bytes; the test that requests /big relies on this being more than the socket takes
  // while the client does not read.
  static constexpr size_t kBigSize = 8 << 20;
  std::atomic<int> calls{0};
};

// handler_ is declared before server_, so it exists when the server is built with it and is
// destroyed only after the server. Each test gets a fresh pair, so the call count starts at 0.
class ServerTest : public testing::Test {
 protected:
  ServerTest() : server_(handler_) {}
  uint16_t port() { return server_.port(); }
  EchoHandler handler_;
  support::TestServer server_;
};

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  support::Client c(port());
  ASSERT_TRUE(c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\nGET /3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"/1", "/2", "/3"}) EXPECT_EQ(support::ParseReply(c.ReadReply()).body, want);
  EXPECT_FALSE(c.WaitClosed(200));
}

TEST_F(ServerTest, SlowSenderDoesNotDelayOthers) {
  support::Client slow(port());
  // The head stops inside the path, so this request cannot be answered until the loop below has
  // sent the other 24 bytes, one at a time with 5 ms after each (at least 120 ms). The server has
  // to join them to what it already holds.
  ASSERT_TRUE(slow.Send("GET /sl"));
  auto start = Clock::now();
  support::Client fast(port());
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(support::ParseReply(fast.ReadReply()).body, "/fast");
  EXPECT_LT(ElapsedMs(start), 1000);
  for (char ch : std::string("ow HTTP/1.1\r\nHost: x\r\n\r\n")) {
    ASSERT_TRUE(slow.Send(std::string(1, ch)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(support::ParseReply(slow.ReadReply()).body, "/slow");
}

TEST_F(ServerTest, PersistenceByVersionAndConnectionHeader) {
  struct Case {
    std::string head;
    bool stays_open;
    std::string connection_header;  // "" when none is sent
  };
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to keep alive, and close
  // wins when both are named. A closing 1.0 reply carries no Connection header, as closing is that
  // version's default. The last row names both body framings: it is still answered, but the
  // connection closes after it.
  for (const Case& c : std::vector<Case>{
           {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
           {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "close"},
           {"GET /a HTTP/1.0\r\n\r\n", false, ""},
           {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
           {"GET /a HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false, ""},
           {"GET /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
            false, "close"},
       }) {
    support::Client client(port());
    ASSERT_TRUE(client.Send(c.head));
    support::Reply r = support::ParseReply(client.ReadReply());
    EXPECT_EQ(r.body, "/a") << c.head;
    EXPECT_EQ(r.Header("Connection"), c.connection_header) << c.head;
    EXPECT_EQ(client.WaitClosed(300), !c.stays_open) << c.head;
  }
}

// An HTTP/1.1 request without Host is refused before the handler runs. The reply is compared whole
// and without NoDate, so an added Date or Content-Length line would fail the test.
TEST_F(ServerTest, RejectedHeadGetsFixedReplyAndClose) {
  support::Client c(port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n\r\n"));
  std::string raw;
  EXPECT_TRUE(c.WaitClosed(2000, &raw));
  EXPECT_EQ(raw,
            "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header");
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(ServerTest, HeadTooLargeShutsDownThenClosesAfterWait) {
  support::Client c(port());
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a');
  // Sent from a second thread because the server may answer and stop reading before all 1.1 MB are
  // taken; a send on this thread could then block before the reply is read. The result is ignored
  // since the send may fail for the same reason.
  std::thread sender([&] { (void)c.Send(head); });
  std::string raw = c.ReadAtLeast(1);
  // The clock starts at the first reply byte, so the 400 ms cover the end of the server's sending
  // side, not the time to take in the large head.
  auto got_reply = Clock::now();
  std::string rest;
  EXPECT_TRUE(c.WaitClosed(3000, &rest));  // the sending side is shut down at once
  raw += rest;
  EXPECT_LT(ElapsedMs(got_reply), 400);
  EXPECT_EQ(raw,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n431 Request Header Fields Too Large");
  sender.join();
}

TEST_F(ServerTest, LeftoverBodiesAreDrainedOrCloseTheConnection) {
  struct Case {
    std::string description;
    std::string request;
    bool stays_open;
  };
  // Builds a chunked body of n bytes in chunks of at most 16384 ("4000" in hex), ended by the zero
  // chunk. 262144 gives 16 full chunks; 262145 adds a seventeenth of one byte, written "1".
  auto chunked = [](size_t n) {
    std::string body;
    for (size_t left = n; left > 0;) {
      size_t k = std::min<size_t>(left, 16384);
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", k);
      body += line + std::string(k, 'c') + "\r\n";
      left -= k;
    }
    return body + "0\r\n\r\n";
  };
  // The limit of 262144 bytes falls differently for the two framings: a declared length of exactly
  // that closes the connection, while a chunked body of that size is still drained and one more
  // byte closes it. The small bodies are drained for POST and GET alike.
  for (const Case& c : std::vector<Case>{
           {"post 100", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), true},
           {"get 10k", "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10240\r\n\r\n" + std::string(10240, 'b'), true},
           {"declared 262144", "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" + std::string(262144, 'b'),
            false},
           {"chunked 262144", "GET /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(262144), true},
           {"chunked 262145", "GET /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(262145),
            false},
       }) {
    support::Client client(port());
    std::thread sender([&] { (void)client.Send(c.request); });
    support::Reply r = support::ParseReply(client.ReadReply());
    sender.join();
    EXPECT_EQ(r.body, "/a") << c.description;
    EXPECT_EQ(r.Header("Connection"), c.stays_open ? "" : "close") << c.description;
    if (c.stays_open) {
      // A second request shows that the drain stopped exactly at the body's end; a leftover byte
      // would be read as the start of this request.
      ASSERT_TRUE(client.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(support::ParseReply(client.ReadReply()).body, "/next") << c.description;
    } else {
      EXPECT_TRUE(client.WaitClosed(3000)) << c.description;
    }
  }
}

// A request that arrives while the reply before it waits for the socket is
// announced during that wait; it must still be read once the reply is out,
// also when a request buffered before the wait is answered first.
TEST_F(ServerTest, RequestThatArrivesWhileTheReplyWaitsForTheSocketIsAnswered) {
  for (bool buffered_between : {false, true}) {
    SCOPED_TRACE(buffered_between);
    support::Client c(port());
    std::string first = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    if (buffered_between) first += "GET /between HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(c.Send(first));
    // Nothing is read here, so the 8 MiB reply cannot go out whole and the server has to wait.
    // /after is sent during that wait, and the next sleep gives it time to arrive before reading
    // frees the socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the socket fills up
    ASSERT_TRUE(c.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    support::Reply big = support::ParseReply(c.ReadReply(false, 10000));
    EXPECT_EQ(big.body.size(), EchoHandler::kBigSize);
    if (buffered_between) {
      EXPECT_EQ(support::ParseReply(c.ReadReply()).body, "/between");
    }
    EXPECT_EQ(support::ParseReply(c.ReadReply()).body, "/after");
  }
}

// The reply's head waits for the leftover body: it goes out only once the
// drain has ended, and says how it ended.
TEST_F(ServerTest, BodyThatArrivesAfterTheHeadDecidesTheReplyHead) {
  // Hex 40001 is 262145, one byte over the drain limit for chunked bodies, sent as a single chunk.
  std::string over_limit = "40001\r\n" + std::string(262145, 'c') + "\r\n0\r\n\r\n";
  struct Case {
    std::string description;
    std::string head_and_start;  // sent first; the server has to wait for the rest
    std::string rest;            // sent after a pause; empty: the peer ends its side instead
    std::string connection;      // the reply's "Connection" value
    bool stays_open;
  };
  // The second row is cut inside a chunk: "5" announces five bytes, two come first and "cde"
  // later. In the last row the reply still says keep-alive though the connection closes, so the
  // header and stays_open need separate columns.
  for (const Case& c : std::vector<Case>{
           {"declared, rest later", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'b'),
            std::string(990, 'b'), "", true},
           {"chunked, rest later", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
            "cde\r\n0\r\n\r\n", "", true},
           {"chunked over the limit, later", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
            over_limit, "close", false},
           {"peer ends inside the body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nbb", "", "close",
            false},
           {"HTTP/1.0 keep-alive, peer ends inside the body",
            "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1000\r\n\r\nbb", "", "keep-alive", false},
       }) {
    support::Client client(port());
    ASSERT_TRUE(client.Send(c.head_and_start)) << c.description;
    EXPECT_EQ(client.ReadAll(150), "") << c.description << ": the reply came before the body";
    std::thread sender([&] {
      if (c.rest.empty()) {
        client.ShutdownSend();
      } else {
        (void)client.Send(c.rest);
      }
    });
    support::Reply r = support::ParseReply(client.ReadReply());
    sender.join();
    EXPECT_EQ(r.body, "/a") << c.description;
    EXPECT_EQ(r.Header("Connection"), c.connection) << c.description;
    // The length of "/a". The handler sets none for this path, so it has to be filled in behind
    // it.
    EXPECT_EQ(r.Header("Content-Length"), "2") << c.description;
    if (c.stays_open) {
      ASSERT_TRUE(client.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(support::ParseReply(client.ReadReply()).body, "/next") << c.description;
    } else {
      EXPECT_TRUE(client.WaitClosed(3000)) << c.description;
    }
  }
}

// A declared 300000 is over the limit, so the size alone decides: the reply must come although no
// body byte is ever sent, and it announces the close.
TEST_F(ServerTest, UnreadLargeBodyIsNotReadAndClosesAfterWait) {
  support::Client c(port());
  ASSERT_TRUE(c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n"));
  support::Reply r = support::ParseReply(c.ReadReply());
  EXPECT_EQ(r.Header("Connection"), "close");
  auto start = Clock::now();
  EXPECT_TRUE(c.WaitClosed(3000));  // send side shut at once
  EXPECT_LT(ElapsedMs(start), 400);
}

// The handler does not read the body, so the first reply on the wire is the final 200 rather than
// a 100.
TEST_F(ServerTest, ExpectContinueGetsNoInterimReplyAndCloses) {
  support::Client c(port());
  ASSERT_TRUE(c.Send("PUT /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  support::Reply r = support::ParseReply(c.ReadReply());
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.Header("Connection"), "close");
  // The server now waits for the announced body, then closes.
  EXPECT_FALSE(c.WaitClosed(200));
  ASSERT_TRUE(c.Send("0123456789"));
  EXPECT_TRUE(c.WaitClosed(2000));
}

TEST_F(ServerTest, UnknownExpectationGets417) {
  support::Client c(port());
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\nExpect: my-own-thing\r\n\r\n"));
  std::string raw;
  EXPECT_TRUE(c.WaitClosed(2000, &raw));
  EXPECT_EQ(NoDate(raw),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(ServerTest, PartialNextRequestGetsNoReply) {
  support::Client c(port());
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(support::ParseReply(c.ReadReply()).body, "/a");
  // Two bytes of a request line followed by the end of input count as the peer leaving, not as a
  // bad request: no 400 is sent, the connection just closes.
  ASSERT_TRUE(c.Send("GE"));
  c.ShutdownSend();
  std::string raw;
  EXPECT_TRUE(c.WaitClosed(2000, &raw));
  EXPECT_EQ(raw, "");
}

// A peer that ends its sending side right after its requests: the end of
// input arrives with (or just behind) the bytes of the requests, and the
// server must still see it after replying, whichever way the bytes and the
// end come in.
TEST_F(ServerTest, PeerThatEndsItsSideGetsItsRepliesThenTheClose) {
  // Whether the end of input comes with the last bytes or after them depends on timing, so the
  // case is repeated 50 times, even rounds with one request and odd rounds with two.
  for (int i = 0; i < 50; ++i) {
    support::Client c(port());
    ASSERT_TRUE(c.Send(i % 2 == 0 ? "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                  : "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.ShutdownSend();
    std::string raw;
    ASSERT_TRUE(c.WaitClosed(2000, &raw)) << "connection " << i << " left open after " << raw.size() << " bytes";
    EXPECT_EQ(raw.find("HTTP/1.1 200 OK"), 0u) << i;
    EXPECT_NE(raw.find("\r\n\r\n/a"), std::string::npos) << i;
    if (i % 2 == 1) {
      EXPECT_NE(raw.find("\r\n\r\n/b"), std::string::npos) << i;
    }
  }
}

// The extra line break is tolerated behind a POST but not behind a GET: the server skips the CRLF
// after "z" and answers /b, while the same CRLF after a GET makes the next reply a 400.
TEST_F(ServerTest, CrLfAfterPostIsSkipped) {
  support::Client c(port());
  ASSERT_TRUE(c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(support::ParseReply(c.ReadReply()).body, "/a");
  EXPECT_EQ(support::ParseReply(c.ReadReply()).body, "/b");
  support::Client d(port());
  ASSERT_TRUE(d.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(support::ParseReply(d.ReadReply()).body, "/a");
  EXPECT_EQ(support::ParseReply(d.ReadReply()).status, 400);
}

// A fault in the handler is logged with the peer address and closes only
// that connection; bytes already in the output buffer are sent.
TEST_F(ServerTest, HandlerFaultIsLoggedAndClosesOnlyThatConnection) {
  char path[] = "/tmp/orvane-stderr-XXXXXX";
  int log_fd = mkstemp(path);
  ASSERT_GE(log_fd, 0);
  // Standard error belongs to the whole process, so the old descriptor is kept in saved and put
  // back once the replies are read. In between, its output lands in the temporary file.
  int saved = dup(STDERR_FILENO);
  dup2(log_fd, STDERR_FILENO);

  support::Client other(port());
  ASSERT_TRUE(other.Send("GET /before HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(support::ParseReply(other.ReadReply()).body, "/before");
  support::Client c(port());
  ASSERT_TRUE(c.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string raw;
  EXPECT_TRUE(c.WaitClosed(2000, &raw));
  ASSERT_TRUE(other.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(support::ParseReply(other.ReadReply()).body, "/after");

  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string log;
  char buf[4096];
  ssize_t n;
  // Both descriptors share one file offset, which the log output has moved to the end; without the
  // rewind the read would return nothing.
  lseek(log_fd, 0, SEEK_SET);
  while ((n = read(log_fd, buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
  close(log_fd);
  unlink(path);
  EXPECT_EQ(raw, "");  // the 7 bytes were still in the response's own buffer
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: panic serving 127\\.0\\.0\\.1:\\d+: boom\n")))
      << log;
}

}  // namespace
}  // namespace http
