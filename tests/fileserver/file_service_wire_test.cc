// The file service behind the real connection service and router, fed raw
// request bytes over one keep-alive loopback connection: percent-decoding
// of the target meets path resolution, and every reply is compared byte
// for byte (the Date value aside).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/test_server.h"

namespace {

// 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
constexpr time_t kTime = 784111777;

// Masks the one part of a reply that changes from run to run. The offset 8 steps over CR LF and
// "Date: ", and 29 is the fixed length of an HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string WithoutDate(std::string raw) {
  size_t at = raw.find("\r\nDate: ");
  if (at != std::string::npos) raw.replace(at + 8, 29, "<date>");
  return raw;
}

// A failed assertion here returns from this helper alone; the calling test records the failure and
// runs on.
void SetMtime(const std::string& path) {
  struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct WireCase {
  std::string description;
  std::string request;  // method and target
  std::string reply;
};

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Date: <date>\r\n"
    "Content-Length: 19\r\n\r\n"
    "404 page not found\n";

std::string Redirect(const std::string& location) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
         "\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
}

TEST(FileServiceWire, DecodedTargetsOnOneConnection) {
  support::TempDir tmp;
  tmp.Write("secret", "TOP-SECRET");
  const std::string root = tmp.Mkdir("root");
  tmp.Mkdir("root/my dir");
  tmp.Mkdir("root/docs");
  SetMtime(tmp.Write("root/a/b", "in a"));
  SetMtime(tmp.Write("root/notes.txt", "hello"));
  // Nothing ever opens the write end, so a plain blocking open for reading would hang the request.
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);

  const std::string file_head =
      "HTTP/1.1 200 OK\r\n"
      "Accept-Ranges: bytes\r\n"
      "Content-Length: %LEN%\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Date: <date>\r\n\r\n";
  // The length is passed apart from the body because a HEAD reply announces 5 bytes and carries
  // none.
  auto file_reply = [&](const std::string& len, const std::string& body) {
    std::string head = file_head;
    head.replace(head.find("%LEN%"), 5, len);
    return head + body;
  };

  // The cases share one connection, so a reply with wrong framing also upsets the case after it.
  // The file replies depend on the pinned modification times. For EncodedDots, a decoded ".."
  // followed literally would reach the "secret" file beside root.
  const std::vector<WireCase> cases = {
      {"EncodedSpaceInLocation", "GET /my%20dir", Redirect("my dir/")},
      {"LoneQuestionMark", "GET /docs?", Redirect("docs/")},
      {"QueryKept", "GET /docs?a=1", Redirect("docs/?a=1")},
      {"IndexRedirect", "GET /docs/index.html?lang=en", Redirect("./?lang=en")},
      {"FileWithSlash", "GET /notes.txt/", Redirect("../notes.txt")},
      {"EncodedSlash", "GET /a%2Fb", file_reply("4", "in a")},
      {"EncodedNul", "GET /a%00b", kNotFound},
      {"EncodedNonUtf8", "GET /%FF", kNotFound},
      {"EncodedTraversal", "GET /..%2F..%2Fsecret", kNotFound},
      {"EncodedDots", "GET /%2E%2E/secret", kNotFound},
      {"BelowAFile", "GET /notes.txt/more", kNotFound},
      {"Head", "HEAD /notes.txt", file_reply("5", "")},
      {"NamedPipe", "GET /fifo", ""},  // checked separately below
      {"Post", "POST /notes.txt", file_reply("5", "hello")},
  };

  support::TestServer server(root);
  support::Client client(server.port());
  ASSERT_TRUE(client.ok());
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.description);
    ASSERT_TRUE(client.Send(c.request + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The prefix test flags HEAD, whose Content-Length of 5 must not make the reader wait for a
    // body.
    std::string raw = client.ReadReply(c.request.rfind("HEAD", 0) == 0);
    ASSERT_FALSE(raw.empty()) << "no complete reply; the connection broke";
    // The pipe's modification time is not pinned, so its reply is checked by status, length and
    // body instead of byte for byte.
    if (c.description == "NamedPipe") {
      support::Reply reply = support::ParseReply(raw);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.Header("Content-Length"), "0");
      EXPECT_EQ(reply.body, "");
      continue;
    }
    EXPECT_EQ(WithoutDate(raw), c.reply);
  }
}

}  // namespace
