// The connection service: the accept loop, which hands every connection to
// the connection runtime, and the operator log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/operator_log.h"
#include "platform/poller.h"

namespace http {

class ConnectionRuntime;

class HttpServer {
 public:
  // `ip` is a literal IPv4 address; port 0 picks a free port (tests).
  HttpServer(std::string ip, uint16_t port, Handler& handler);
  ~HttpServer();

  // Listen() opens the listening socket. Returns 0 or an errno value.
  [[nodiscard]] int Listen();
  // The bound port once Listen() succeeded.
  uint16_t Port() const { return port_; }
  // Serve() starts the connection runtime and runs the accept loop. Lack
  // of descriptors, for either, is waited out with the logged back-off.
  // It returns only on a permanent failure, with its errno value.
  int Serve();

  // Stop() makes a running Serve() return (used by tests) and waits up to
  // `wait_ms` for open connections to end. Returns whether they all did.
  bool Stop(int wait_ms);
  int ActiveConnections() const { return active_.load(); }

 private:
  std::string ip_;
  uint16_t port_;
  Handler& handler_;
  int listen_fd_ = -1;
  platform::Wakeup accept_wakeup_;  // ends a blocked accept where shutdown() does not
  std::atomic<int> active_{0};
  std::atomic<bool> stopped_{false};  // Stop() was called
  std::unique_ptr<ConnectionRuntime> runtime_;
};

}  // namespace http
