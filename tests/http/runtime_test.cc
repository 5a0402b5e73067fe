// The connection runtime on its own, over loopback sockets, with a handler
// whose requests can hang the way a file-system call on a dead mount does:
// a destructor that does not wait forever for a hanging worker.
#include "http/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/support/load.h"
#include "tests/support/test_server.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Answers with the request path. A request for /hang/... first waits until
// the gate is opened, as a call into a hung file system would.
class GateHandler : public Handler {
 public:
  void Serve(Response& response, HttpRequest& request) override {
    if (request.url.path.starts_with("/hang")) {
      std::unique_lock<std::mutex> lock(mu_);
      ++hanging_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      --hanging_;
    }
    response.Headers().Set("Content-Type", "text/plain");
    (void)response.Write(request.url.path);
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Hanging() {
    std::lock_guard<std::mutex> lock(mu_);
    return hanging_;
  }
  // Waits up to `timeout_ms` until `count` requests hang.
  bool WaitHanging(int count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return hanging_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int hanging_ = 0;
};

// A runtime and a loopback listener whose accepted sockets it adopts.
class Harness {
 public:
  Harness(Handler& handler, std::atomic<int>& active)
      : runtime(std::make_unique<ConnectionRuntime>(handler, active)) {
    listen_fd_ = platform::ListenTcp4("127.0.0.1", 0, &port_);
  }
  ~Harness() {
    runtime.reset();
    if (listen_fd_ >= 0) platform::Close(listen_fd_);
  }

  // A client connection whose server end the runtime serves; nullptr
  // when connecting failed.
  std::unique_ptr<support::Client> Connect() {
    auto client = std::make_unique<support::Client>(port_);
    if (!client->ok()) return nullptr;
    std::string peer;
    int fd = platform::AcceptConnection(listen_fd_, no_wakeup_, &peer);
    if (fd < 0 || !platform::ConfigureConnection(fd)) return nullptr;
    runtime->Adopt(fd, peer);
    return client;
  }

  std::unique_ptr<ConnectionRuntime> runtime;

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  platform::Wakeup no_wakeup_;
};

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

std::string BodyOf(support::Client& client, int timeout_ms) {
  return support::ParseReply(client.ReadReply(false, timeout_ms)).body;
}

// A worker that hangs in its handler does not hold up the destructor for
// ever. It is left running with the runtime's state, and finishes its
// request once the hang ends. The handler and the counter outlive it.
TEST(RuntimeTest, DestructorDoesNotWaitForeverForAHangingWorker) {
  static auto* handler = new GateHandler();
  static auto* active = new std::atomic<int>(0);
  Harness h(*handler, *active);
  ASSERT_EQ(h.runtime->Start(), 0);
  auto client = h.Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(Get("/hang/left")));
  ASSERT_TRUE(handler->WaitHanging(1, 5000));

  const auto start = Clock::now();
  h.runtime.reset();
  const long waited = ElapsedMs(start);
  EXPECT_LT(waited, 10000);

  handler->Open();
  EXPECT_EQ(BodyOf(*client, 5000), "/hang/left");
}

}  // namespace
}  // namespace http
