/*
 * Answers requests for "*" itself, redirects paths that are not in canonical form and passes the
 * rest to the one registered handler. Serve() gets the escaped path first, because the canonical
 * check and the redirect target both work on escaped bytes. It tests that path with
 * IsCanonicalPath() and builds a cleaned copy with CanonicalPath() only when the test fails.
 * Replies made here set their headers before the status, since setting the status takes the header
 * set. Registration and serving share only an atomic handler pointer.
 */
#include "http/router.h"

#include <mutex>

#include "http/byte_table.h"

namespace http {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr int64_t kOptionsBodyLimit = 4096;

constexpr bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes that may stand unescaped in a raw path as sent (RFC 3986 pchar,
// plus "[" and "]" and "%" for escapes).
constexpr bool ValidInRawPath(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '/': case '@': case '%':
      return true;
    default:
      return false;
  }
}

// Bytes that percent-encoding of a path leaves as they are.
constexpr bool UnescapedInPath(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

constexpr ByteTable kValidInRawPath = MakeByteTable([](int c) { return ValidInRawPath(static_cast<unsigned char>(c)); });

bool RawPathStandsAsIs(std::string_view raw_path) {
  for (unsigned char c : raw_path) {
    if (!kValidInRawPath[c]) return false;
  }
  return true;
}

void AppendEscaped(std::string& out, std::string_view path) {
  // The 16 spare bytes cover eight escapes, each adding two bytes, before the string has to grow.
  out.reserve(out.size() + path.size() + 16);
  for (unsigned char c : path) {
    if (UnescapedInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
}

// Quotes are escaped too, because the text goes inside a quoted href attribute.
void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

// Redirect reply to `target`, which begins with "/".
void RedirectReply(Response& response, const HttpRequest& request, std::string_view target, int status) {
  std::string location;
  location.reserve(target.size());
  for (unsigned char c : target) {
    // The path part is already ASCII, so such bytes can only come from the query, which is
    // appended as received: 0xC3 becomes "%c3".
    if (c >= 0x80) {
      location.push_back('%');
      location.push_back(kLowerHex[c >> 4]);
      location.push_back(kLowerHex[c & 15]);
    } else {
      location.push_back(static_cast<char>(c));
    }
  }
  HeaderMap& h = response.Headers();
  // Read before the type is set below, as the body decision further down depends on the earlier
  // state.
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_type && (request.method == "GET" || request.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  response.SetStatus(status);
  // HEAD gets the same Content-Type as GET but no body text.
  if (!had_type && request.method == "GET") {
    std::string body = "<a href=\"";
    AppendHtmlEscaped(body, target);
    body.append("\">");
    body.append(ReasonPhrase(status));
    body.append("</a>.\n\n");
    (void)response.Write(body);
  }
}

// The server's own answer to OPTIONS *: an empty 200, after reading and
// dropping at most 4096 bytes of a request body.
void OptionsReply(Response& response, const HttpRequest& request) {
  response.Headers().Set("Content-Length", "0");
  // Zero means no body to drop; any other value goes through the read loop.
  if (request.declared_length == 0) return;
  char buf[4096];
  int64_t total = 0;
  for (;;) {
    long n = response.ReadBody(buf, sizeof buf);
    if (n <= 0) return;
    total += n;
    // Exactly 4096 bytes pass. The buffer holds no more than that, so going over takes at least a
    // second read.
    if (total > kOptionsBodyLimit) {
      // No status has been set yet, so this header still reaches the peer.
      response.Headers().Set("Connection", "close");
      response.MarkRequestOverLimit();
      return;
    }
  }
}

}  // namespace

std::string EscapedPath(const RequestTarget& url) {
  std::string scratch;
  return std::string(EscapedPathView(url, &scratch));
}

std::string_view EscapedPathView(const RequestTarget& url, std::string* scratch) {
  // An empty raw path passes this test and comes back as an empty view, which Serve() relies on
  // for CONNECT.
  if (RawPathStandsAsIs(url.raw_path)) return url.raw_path;
  scratch->clear();
  AppendEscaped(*scratch, url.path);
  return *scratch;
}

std::string CanonicalPath(std::string_view escaped) {
  if (escaped.empty()) return "/";
  const bool trailing = escaped.back() == '/';
  // Resolve the elements on a stack of (start, length) views.
  std::string out;
  out.reserve(escaped.size() + 1);
  size_t i = 0;
  // Running up to and including size() is harmless: after a trailing "/" the last element is empty
  // and skipped.
  while (i <= escaped.size()) {
    size_t j = escaped.find('/', i);
    if (j == std::string_view::npos) j = escaped.size();
    std::string_view elem = escaped.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skipped
    } else if (elem == "..") {
      // Drops the last element with its "/": for "/a/b/../c", "/a/b" shrinks to "/a" and ends as
      // "/a/c". With nothing left to drop, ".." has no effect, so the result never climbs above
      // the root.
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else {
      out.push_back('/');
      out.append(elem);
    }
    i = j + 1;
  }
  if (out.empty()) return "/";
  // Taken from the input's last byte, so "/a/b/.." gives "/a" while "/a/b/../" gives "/a/".
  if (trailing) out.push_back('/');
  return out;
}

bool IsCanonicalPath(std::string_view escaped) {
  // Canonical: "/" and then elements that are neither empty nor "." nor
  // "..", each after one "/"; only the last may be empty (a trailing "/").
  if (escaped.empty() || escaped[0] != '/') return false;
  const size_t n = escaped.size();
  size_t start = 1;
  // Position n counts as a closing "/", so the last element gets the same checks as the others.
  for (size_t i = 1; i <= n; ++i) {
    if (i < n && escaped[i] != '/') continue;
    const size_t length = i - start;
    if (length == 0 && i < n) return false;
    if (length == 1 && escaped[start] == '.') return false;
    if (length == 2 && escaped[start] == '.' && escaped[start + 1] == '.') return false;
    start = i + 1;
  }
  return true;
}

bool Router::Register(std::string_view pattern, Handler* handler) {
  std::lock_guard lock(mu_);
  // The lock makes this check and the store one step, so of two concurrent registrations only one
  // succeeds; that also lets the load be relaxed.
  if (pattern != "/" || catch_all_.load(std::memory_order_relaxed) != nullptr || handler == nullptr) {
    return false;
  }
  // Pairs with the acquire load in Serve(), which takes no lock, so a thread that sees the pointer
  // also sees the handler's prior setup.
  catch_all_.store(handler, std::memory_order_release);
  return true;
}

int64_t Router::BodyBytesWanted(const HttpRequest& request) const {
  if (std::string_view(request.target) == "*" && std::string_view(request.method) == "OPTIONS" &&
      request.declared_length != 0) {
    // One byte past the limit is what lets OptionsReply() tell a body of exactly 4096 bytes from a
    // longer one.
    return kOptionsBodyLimit + 1;
  }
  return 0;
}

void Router::Serve(Response& response, HttpRequest& request) {
  if (std::string_view(request.target) == "*") {
    if (std::string_view(request.method) == "OPTIONS") {
      OptionsReply(response, request);
      return;
    }
    if (request.AtLeast11()) response.Headers().Set("Connection", "close");
    response.SetStatus(400);
    return;
  }
  Handler* handler = catch_all_.load(std::memory_order_acquire);
  std::string scratch;  // stays empty unless the path must be escaped afresh
  const std::string_view escaped = EscapedPathView(request.url, &scratch);
  // CONNECT skips the canonical check, so it is never redirected.
  if (std::string_view(request.method) == "CONNECT") {
    if (escaped.empty() || handler == nullptr) {
      NotFoundReply(response);
      return;
    }
    handler->Serve(response, request);
    return;
  }
  if (!IsCanonicalPath(escaped)) {
    std::string canonical = CanonicalPath(escaped);
    if (!request.url.raw_query.empty()) {
      canonical.push_back('?');
      canonical.append(request.url.raw_query);
    }
    // 307 makes the client repeat the same method and body at the new path. This comes before the
    // null handler test, so "/a//b?x=1" is redirected to "/a/b?x=1" even with nothing registered.
    RedirectReply(response, request, canonical, 307);
    return;
  }
  if (handler == nullptr) {
    NotFoundReply(response);
    return;
  }
  handler->Serve(response, request);
}

}  // namespace http
