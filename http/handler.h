// The interface between the connection service and whatever answers a
// request.
#pragma once

#include "http/request.h"
#include "http/response.h"

namespace http {

class Handler {
 public:
  virtual ~Handler() = default;
  // Serve() answers `request` through `response` and returns when done.
  virtual void Serve(Response& response, HttpRequest& request) = 0;
  // BodyBytesWanted() says how many request body bytes Serve() will read
  // (through Response::ReadBody) for `request`. The connection reads them
  // before Serve() runs, after a "100 Continue" when one is armed, and
  // waits for them without holding a thread, so that Serve() never waits
  // for the peer. Reads beyond them that would wait fail. 0 by default.
  virtual int64_t BodyBytesWanted(const HttpRequest& request) const {
    (void)request;
    return 0;
  }
};

}  // namespace http
