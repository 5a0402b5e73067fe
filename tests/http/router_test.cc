// Routing end to end over a socket: the server's own OPTIONS * answer, "*"
// targets, canonical-path redirects, CONNECT, and what reaches the handler.
#include "http/router.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_server.h"

namespace http {
namespace {

// Stands in for the file service: records the decoded path it was given
// and answers 200 "served".
class RecordingHandler : public Handler {
 public:
  void Serve(Response& response, HttpRequest& request) override {
    {
      // Covers just the push_back. The reply is written after the lock is released, so a slow
      // write can't block Paths().
      std::lock_guard<std::mutex> lock(mu);
      paths.push_back(request.url.path);
    }
    response.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    (void)response.Write("served");
  }
  // Returns a copy made under the lock, so callers can compare it while the server is still
  // running.
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mu);
    return paths;
  }
  std::mutex mu;
  std::vector<std::string> paths;
};

// Replaces the whole value up to the line end without checking its form, so these tests say
// nothing about the date's format.
std::string NoDate(const std::string& raw) {
  return std::regex_replace(raw, std::regex("Date: [^\r]*\r\n"), "Date: <date>\r\n");
}

class RouterTest : public testing::Test {
 protected:
  RouterTest() {
    // The route is in place before the server starts. EXPECT is used because ASSERT macros can't
    // return from a constructor.
    EXPECT_TRUE(router_.Register("/", &handler_));
    server_ = std::make_unique<support::TestServer>(router_);
  }
  // Opens a new connection for each call, so no state carries over between requests. The reader is
  // told about HEAD because such a reply's headers may describe a body that never follows.
  std::string Get(const std::string& target, const std::string& method = "GET") {
    support::Client c(server_->port());
    EXPECT_TRUE(c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    return NoDate(c.ReadReply(method == "HEAD"));
  }
  RecordingHandler handler_;
  Router router_;
  // Declared last so that it is destroyed first, while the router and handler it depends on still
  // exist.
  std::unique_ptr<support::TestServer> server_;
};

TEST_F(RouterTest, RedirectsToCanonicalPathWithExactBytes) {
  EXPECT_EQ(Get("/a/./b?x=1"),
            "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
            "/a/b?x=1\r\nDate: <date>\r\nContent-Length: 44\r\n\r\n<a href=\"/a/b?x=1\">Temporary "
            "Redirect</a>.\n\n");
  // The ampersand stays bare in Location but is escaped in the HTML body. The length of 50 counts
  // the escaped form.
  EXPECT_EQ(Get("//f?a=1&b=2"),
            "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
            "/f?a=1&b=2\r\nDate: <date>\r\nContent-Length: 50\r\n\r\n<a href=\"/f?a=1&amp;b=2\">Temporary "
            "Redirect</a>.\n\n");
  // The redirects came from the router itself; the handler saw no request.
  EXPECT_TRUE(handler_.Paths().empty());
}

// Cleaning keeps a trailing slash ("/docs/./" gives "/docs/") but adds none after "..", so
// "/docs/x/.." gives "/docs". An empty query loses its question mark, an absolute target loses its
// host, existing escapes stay as sent, and raw non-ASCII query bytes are escaped in lower case.
TEST_F(RouterTest, RedirectLocations) {
  struct Case {
    std::string target, location;
  };
  for (const Case& c : std::vector<Case>{
           {"//notes.txt", "/notes.txt"},
           {"/docs//a", "/docs/a"},
           {"/docs/../notes.txt", "/notes.txt"},
           {"/.", "/"},
           {"/..", "/"},
           {"/docs/x/..", "/docs"},
           {"/docs/./", "/docs/"},
           {"/a/../b?", "/b"},
           {"/a%20b/../c%20d", "/c%20d"},
           {"http://example.com", "/"},
           {"http://example.com/a/../b", "/b"},
           {"/a/../b?q=\xC3\xA9", "/b?q=%c3%a9"},
       }) {
    support::Reply r = support::ParseReply(Get(c.target));
    EXPECT_EQ(r.status, 307) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
  }
  EXPECT_TRUE(handler_.Paths().empty());
}

// Canonical form is judged before decoding, so "/%2E%2E/x" is not redirected and arrives as
// "/../x", and "/a%2Fb" arrives as "/a/b". A handler must therefore expect ".." segments and extra
// slashes in the path it is given.
TEST_F(RouterTest, CanonicalPathsReachTheHandlerDecoded) {
  for (const char* target : {"/a%2Fb", "/%2E%2E/x", "/docs/", "/%C3%A9", "/\xC3\xA9"}) {
    EXPECT_EQ(support::ParseReply(Get(target)).body, "served") << target;
  }
  EXPECT_EQ(handler_.Paths(), (std::vector<std::string>{"/a/b", "/../x", "/docs/", "/\xC3\xA9", "/\xC3\xA9"}));
}

TEST_F(RouterTest, RedirectBodyOnlyForGet) {
  // HEAD keeps the Content-Type of the GET redirect but carries no length. POST below gets neither
  // type nor HTML, just a zero length.
  EXPECT_EQ(Get("/a/../b", "HEAD"),
            "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b\r\nDate: "
            "<date>\r\n\r\n");
  EXPECT_EQ(Get("/a/../b", "POST"),
            "HTTP/1.1 307 Temporary Redirect\r\nLocation: /b\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(RouterTest, OptionsAsterisk) {
  EXPECT_EQ(Get("*", "OPTIONS"), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  // A body of up to 4096 bytes is read and dropped; the connection stays.
  {
    support::Client c(server_->port());
    ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b')));
    EXPECT_EQ(NoDate(c.ReadReply()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    // Leftover body bytes would be parsed as the start of this request, so a normal answer shows
    // that all 4096 were consumed.
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(support::ParseReply(c.ReadReply()).body, "served");
  }
  // One byte more closes the connection.
  {
    support::Client c(server_->port());
    ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'b')));
    EXPECT_EQ(NoDate(c.ReadReply()),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    EXPECT_TRUE(c.WaitClosed(3000));
  }
}

// OPTIONS * reads its body, so an armed "100 Continue" goes out on the
// first read, before the final reply, and the connection stays usable.
TEST_F(RouterTest, OptionsAsteriskSendsContinueBeforeReadingTheBody) {
  support::Client c(server_->port());
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The interim reply is exactly 25 bytes. The client holds back its body until it arrives, so a
  // server that waited for the body first would stall here.
  EXPECT_EQ(c.ReadAtLeast(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("abcde"));
  EXPECT_EQ(NoDate(c.ReadReply()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(support::ParseReply(c.ReadReply()).body, "served");
}

TEST_F(RouterTest, OtherAsteriskTargets) {
  // The three plain cases differ in how they treat the connection: HTTP/1.1 announces the close,
  // HTTP/1.0 closes without saying so, and HTTP/1.0 with keep-alive confirms it and stays open.
  EXPECT_EQ(Get("*"), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  {
    support::Client c(server_->port());
    ASSERT_TRUE(c.Send("GET * HTTP/1.0\r\n\r\n"));
    std::string raw;
    EXPECT_TRUE(c.WaitClosed(3000, &raw));
    EXPECT_EQ(NoDate(raw), "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  }
  {
    support::Client c(server_->port());
    ASSERT_TRUE(c.Send("GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(NoDate(c.ReadReply()),
              "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    // A short wait is enough here because the test expects nothing to happen.
    EXPECT_FALSE(c.WaitClosed(300));
  }
  // The HTTP/2 connection preface.
  {
    support::Client c(server_->port());
    ASSERT_TRUE(c.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    std::string raw;
    // Collects everything up to the close, so a second reply to the preface's trailing "SM" bytes
    // would show up in raw.
    EXPECT_TRUE(c.WaitClosed(3000, &raw));
    EXPECT_EQ(NoDate(raw),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  }
  EXPECT_TRUE(handler_.Paths().empty());
}

TEST_F(RouterTest, OptionsOnAPathIsNotSpecial) {
  EXPECT_EQ(support::ParseReply(Get("/notes.txt", "OPTIONS")).body, "served");
  EXPECT_EQ(handler_.Paths(), std::vector<std::string>{"/notes.txt"});
}

// A host:port target has no path to route and gets 404. A CONNECT with a path skips the canonical
// redirect, so "/a/../notes.txt" reaches the handler uncleaned, where a GET would get a 307. The
// single recorded path confirms that the 404 did not involve the handler.
TEST_F(RouterTest, Connect) {
  support::Client c(server_->port());
  ASSERT_TRUE(c.Send("CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\n\r\n"));
  support::Reply r = support::ParseReply(c.ReadReply());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(support::ParseReply(Get("/a/../notes.txt", "CONNECT")).body, "served");
  EXPECT_EQ(handler_.Paths(), std::vector<std::string>{"/a/../notes.txt"});
}

// Covers an empty Host value too, which is still served.
TEST_F(RouterTest, HostNeverChangesTheOutcome) {
  for (const char* host : {"x", "example.com:8093", "127.0.0.1", ""}) {
    support::Client c(server_->port());
    ASSERT_TRUE(c.Send(std::string("GET /a HTTP/1.1\r\nHost: ") + host + "\r\n\r\n"));
    EXPECT_EQ(support::ParseReply(c.ReadReply()).body, "served") << host;
  }
}

// Works on the escaped text, so "%2E%2E" is an ordinary segment. Going above the root stays at the
// root, and a missing leading slash is added.
TEST(CanonicalPathTest, Cleans) {
  EXPECT_EQ(CanonicalPath(""), "/");
  EXPECT_EQ(CanonicalPath("a/b"), "/a/b");
  EXPECT_EQ(CanonicalPath("/a/b/"), "/a/b/");
  EXPECT_EQ(CanonicalPath("/a/%2E%2E/b"), "/a/%2E%2E/b");
  EXPECT_EQ(CanonicalPath("/../../x/"), "/x/");
  EXPECT_EQ(CanonicalPath("/a/../"), "/");
}

// IsCanonicalPath() must agree with building the canonical path, on named
// tricky paths and on every string of up to 8 bytes over "/", "." and "a".
TEST(IsCanonicalPathTest, AgreesWithCanonicalPath) {
  std::vector<std::string> paths = {
      "", "/", "//", "/.", "/..", "/...", "/./", "/../", "/a", "/a/", "/a//", "/a/.", "/a/..",
      "/a/./b", "/.a", "/..a/b..", "a", "a/", "./a", "/%2E", "/%2E%2E/x", "/a/b/c/",
      std::string("/a\0b", 4), "/\xC3\xA9", "/a\\..\\b",
  };
  std::vector<std::string> short_paths = {""};
  // Builds the strings breadth first by extending the vector while walking it. An index is needed,
  // since push_back may move the elements and invalidate iterators.
  for (size_t begin = 0; begin < short_paths.size(); ++begin) {
    // Strings of 8 bytes are not extended, which ends the loop after 9841 strings, the sum of the
    // powers of 3 from 0 to 8.
    if (short_paths[begin].size() == 8) continue;
    for (char c : {'/', '.', 'a'}) short_paths.push_back(short_paths[begin] + c);
  }
  paths.insert(paths.end(), short_paths.begin(), short_paths.end());
  for (const std::string& path : paths) {
    // A path is canonical exactly when cleaning returns it unchanged. The empty path becomes "/",
    // so it is not.
    EXPECT_EQ(IsCanonicalPath(path), CanonicalPath(path) == path) << path;
  }
}

// EscapedPathView() gives the bytes of EscapedPath(), viewing the raw path
// when it may stand as sent and the scratch string otherwise.
TEST(EscapedPathViewTest, AgreesWithEscapedPath) {
  struct Case {
    std::string description, raw_path, path;
    // Whether the view must point into raw_path itself; equal bytes elsewhere don't count.
    bool views_raw;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "/a/b.txt", "/a/b.txt", true},
           {"empty", "", "", true},
           {"escapes kept as sent", "/a%2Fb/%C3%A9", "/a/b/\xC3\xA9", true},
           {"sub-delims and brackets", "/!$&'()*+,;=:@[]~", "/!$&'()*+,;=:@[]~", true},
           {"raw non-ASCII", "/\xC3\xA9", "/\xC3\xA9", false},
           {"raw space", "/a b", "/a b", false},
           {"raw quote and caret", "/a\"^`{|}", "/a\"^`{|}", false},
           {"raw NUL", std::string("/a\0", 3), std::string("/a\0", 3), false},
       }) {
    RequestTarget url;
    url.raw_path = c.raw_path;
    url.path = c.path;
    // Starts non-empty so that appending to the old contents instead of replacing them would be
    // noticed.
    std::string scratch = "left over";
    std::string_view view = EscapedPathView(url, &scratch);
    EXPECT_EQ(view, EscapedPath(url)) << c.description;
    // Compares addresses, not text, to tell a view of the raw path from a copy.
    EXPECT_EQ(view.data() == url.raw_path.data(), c.views_raw) << c.description;
    if (!c.views_raw) {
      EXPECT_EQ(view.data(), scratch.data()) << c.description;
    }
  }
}

}  // namespace
}  // namespace http
