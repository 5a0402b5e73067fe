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
};

}  // namespace http
