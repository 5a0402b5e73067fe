/*
 * Accepts TCP connections on one listening socket and passes each one that could be configured to
 * a connection runtime. Listen() must succeed before Serve(), which then holds its thread until a
 * permanent error. Stop() is for another thread: it sets stopped_, shuts the listener down to end
 * the accept, then watches active_, the counter Serve() gave the runtime.
 */
#include "http/server.h"

#include <chrono>
#include <thread>

#include "http/runtime/runtime.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace http {
namespace {

std::string AcceptErrorText(int err) {
  const char* text = err == EMFILE ? "too many open files" : "too many open files in system";
  return text;
}

std::string DelayText(std::chrono::milliseconds delay) {
  long ms = static_cast<long>(delay.count());
  // Whole seconds print as seconds: 1000 gives "1s", 640 gives "640ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

HttpServer::HttpServer(std::string ip, uint16_t port, Handler& handler)
    : ip_(std::move(ip)), port_(port), handler_(handler) {}

HttpServer::~HttpServer() {
  // The runtime was given handler_ and active_, so it ends before the rest of the server.
  runtime_.reset();
  if (listen_fd_ >= 0) platform::Close(listen_fd_);
  platform::CloseWakeup(&accept_wakeup_);
}

int HttpServer::Listen() {
  uint16_t bound = 0;
  int fd = platform::ListenTcp4(ip_, port_, &bound);
  if (fd < 0) return -fd;
  listen_fd_ = fd;
  port_ = bound;
  if (int err = platform::CreateAcceptWakeup(&accept_wakeup_); err != 0) return -err;
  return 0;
}

int HttpServer::Serve() {
  using std::chrono::milliseconds;
  milliseconds delay{0};
  // Lack of descriptors is a temporary cause: it is logged and waited out
  // with a bounded back-off, when accepting and when the runtime cannot
  // make even its smallest set of queues (the limit may be raised from
  // outside, prlimit(1)), while the listener keeps its backlog.
  auto back_off = [&](int err) {
    // Successive waits are 5, 10, 20 and so on to 640, then 1000 ms, where they stay.
    delay = delay.count() == 0 ? milliseconds(5) : std::min(delay * 2, milliseconds(1000));
    OperatorLog::Write("http: Accept error: accept tcp " + ip_ + ":" + std::to_string(port_) +
                       ": accept: " + AcceptErrorText(err) + "; retrying in " + DelayText(delay));
    std::this_thread::sleep_for(delay);
  };
  while (runtime_ == nullptr) {
    auto runtime = std::make_unique<ConnectionRuntime>(handler_, active_);
    int err = runtime->Start();
    if (err == 0) {
      runtime_ = std::move(runtime);
      delay = milliseconds(0);
      break;
    }
    runtime.reset();
    // No accept is running yet for a listener shutdown to end, so stopped_ is checked here.
    if (!platform::IsDescriptorExhaustion(err) || stopped_.load()) return err;
    back_off(err);
  }
  for (;;) {
    std::string peer;
    int fd = platform::AcceptConnection(listen_fd_, accept_wakeup_, &peer);
    if (fd < 0) {
      int err = -fd;
      // Only that one connection is lost, so the next accept follows without a wait.
      if (platform::IsAbortedConnection(err)) continue;
      if (platform::IsDescriptorExhaustion(err)) {
        back_off(err);
        continue;
      }
      return err;
    }
    // A successful accept ends the shortage; the next one starts again at 5 ms.
    delay = milliseconds(0);
    if (!platform::ConfigureConnection(fd)) {
      platform::Close(fd);  // the peer is already gone
      continue;
    }
    runtime_->Adopt(fd, std::move(peer));
  }
}

bool HttpServer::Stop(int wait_ms) {
  stopped_.store(true);
  if (listen_fd_ >= 0) platform::ShutdownListener(listen_fd_, accept_wakeup_);
  // Polls every 5 ms: a wait_ms of 12 gives up after three sleeps, 0 without any.
  for (int waited = 0; active_.load() > 0; waited += 5) {
    if (waited >= wait_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace http
