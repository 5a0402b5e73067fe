// The connection runtime on its own, for tests: a handler whose requests
// can hang as a call into a hung file system does (the thread truly cannot
// run: tests/support/stuck_thread.h), work on the CPU, or name the CPU
// they were served on; and a loopback listener whose accepted sockets a
// runtime adopts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/handler.h"
#include "http/runtime/runtime.h"
#include "platform/socket.h"
#include "tests/support/stuck_thread.h"
#include "tests/support/test_server.h"

namespace support {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since);

// Polls `done` every 5 ms for up to `timeout_ms`; returns its last answer.
template <typename Done>
bool Eventually(int timeout_ms, Done done) {
  for (const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms); Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

int ProcessThreads();

// Keeps the calling thread on one CPU for its scope, then lets it run on
// all it could before.
class PinnedThread {
 public:
  explicit PinnedThread(int cpu);
  ~PinnedThread();
  bool pinned() const { return pinned_; }

 private:
  std::vector<int> cpus_;
  bool pinned_ = false;
};

// Answers with the request path; a request for /cpu, with the CPU it was
// served on. A request for /hang/... first waits until the gate is opened,
// held where nothing can wake it (the parent side of vfork()), as a call
// into a hung file system is; one for /busy/... works on the CPU until the
// test lets it go (so that it never counts as blocked), one for /spin/...
// for 400 ms. One for /file/... gets the file named by ServeFile() whole,
// through a reply's file-to-socket path: a long one yields after each run
// budget (http/connection.h), as a download does.
class GateHandler : public http::Handler {
 public:
  void Serve(http::Response& response, http::HttpRequest& request) override;

  // The file of /file/... requests; set before the runtime starts.
  void ServeFile(std::string path) { file_ = std::move(path); }

  void Open() { gate_.Open(); }
  // Waits until a /busy request is being served.
  bool WaitBusy(int timeout_ms);
  void EndBusy();
  int Hanging() const { return gate_.Held(); }
  // Waits up to `timeout_ms` until `count` requests hang.
  bool WaitHanging(int count, int timeout_ms) const { return gate_.WaitHeld(count, timeout_ms); }

 private:
  UninterruptibleGate gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  std::atomic<bool> busy_now_{false};  // busy_, read without the lock
  std::string file_;
};

// A runtime and a loopback listener whose accepted sockets it adopts.
class Harness {
 public:
  // With `choosing_queues`, the test places each new connection itself
  // (ConnectTo()); without, the runtime does (options.choose_queue aside).
  Harness(http::Handler& handler, std::atomic<int>& active, http::RuntimeOptions options = {},
          bool choosing_queues = false);
  ~Harness();

  // A client connection whose server end the runtime serves; nullptr
  // when connecting failed. Choosing queues, it joins the queue last given
  // to ConnectTo() (at first: 0).
  std::unique_ptr<Client> Connect();
  // Connect() on `queue`; only when choosing queues.
  std::unique_ptr<Client> ConnectTo(size_t queue);

  std::unique_ptr<http::ConnectionRuntime> runtime;

 private:
  // The queue of the next connection, read by the runtime's choose_queue.
  std::shared_ptr<std::atomic<size_t>> next_queue_ = std::make_shared<std::atomic<size_t>>(0);
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  platform::Wakeup no_wakeup_;
};

std::string Get(const std::string& path);
std::string BodyOf(Client& client, int timeout_ms);

}  // namespace support
