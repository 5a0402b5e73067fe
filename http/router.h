// Request routing: the server's own answer to OPTIONS *, rejection of other
// "*" targets, the redirect of non-canonical paths, and the single
// catch-all route.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

// EscapedPath() is the percent-encoded form of the request path: the raw
// path when every byte is allowed there, else the decoded path encoded
// afresh; "" for a target with a scheme and no path.
std::string EscapedPath(const RequestTarget& url);

// EscapedPathView() is EscapedPath() without a copy in the common case: a
// view of the raw path when it can stand as it is, else of the encoding
// written into `*scratch`. The view lives as long as both.
std::string_view EscapedPathView(const RequestTarget& url, std::string* scratch);

// CanonicalPath() cleans an escaped path without decoding it: "" gives "/",
// a missing leading "/" is added, runs of "/" become one, "." and ".."
// elements are resolved, and a trailing "/" survives.
std::string CanonicalPath(std::string_view escaped);

// IsCanonicalPath() is CanonicalPath(escaped) == escaped, decided without
// building the canonical path.
bool IsCanonicalPath(std::string_view escaped);

class Router : public Handler {
 public:
  // Register() adds the handler for `pattern`. Only "/" (every path) is
  // supported; returns false for anything else or a second registration.
  [[nodiscard]] bool Register(std::string_view pattern, Handler* handler);
  void Serve(Response& response, HttpRequest& request) override;
  // The reply to OPTIONS * reads up to 4097 bytes of a body; the file
  // service reads none.
  int64_t BodyBytesWanted(const HttpRequest& request) const override;

 private:
  std::mutex mu_;  // serialises Register()
  std::atomic<Handler*> catch_all_{nullptr};
};

}  // namespace http
