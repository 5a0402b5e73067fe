/*
 * Drives a connection runtime over real loopback sockets while the calling test controls what its
 * requests do. Harness connects a client, accepts the server end and hands it to the runtime,
 * whose threads then call GateHandler::Serve(). The request path picks the behaviour there, and
 * the test steers a request in progress through the handler's lock, condition variable and gate.
 */
#include "tests/support/runtime_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileserver/ranges.h"
#include "http/response.h"
#include "platform/cpus.h"
#include "tests/support/load.h"

namespace support {

// The cast drops fractions: 1.9 ms elapsed gives 1.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

int ProcessThreads() { return UsageOf(::getpid()).threads; }

// The usable CPUs are recorded before the pin narrows them, so the destructor can restore them.
PinnedThread::PinnedThread(int cpu) : cpus_(platform::UsableCpus()) { pinned_ = platform::PinThisThread(cpu) == 0; }

// Pid 0 means the calling thread, so the object must be destroyed on the thread that made it.
PinnedThread::~PinnedThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus_) CPU_SET(cpu, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

void GateHandler::Serve(http::Response& response, http::HttpRequest& request) {
  const std::string& path = request.url.path;
  if (path == "/cpu") {
    response.Headers().Set("Content-Type", "text/plain");
    (void)response.Write(std::to_string(::sched_getcpu()));
    return;
  }
  if (path.starts_with("/file") && !file_.empty()) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      response.SetStatus(500);
      return;
    }
    fileserver::FileBody body(fd);
    response.Headers().Set("Content-Type", "application/octet-stream");
    response.Headers().Set("Content-Length", std::to_string(st.st_size));
    (void)response.Copy(body, st.st_size);
    ::close(fd);
    return;
  }
  // The prefixed cases fall through to the end: /busy/1 spins here, then is answered with its own
  // path.
  if (path.starts_with("/busy")) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = true;
      busy_now_.store(true);
      cv_.notify_all();
    }
    // Ends at EndBusy() or after 500 ms, whichever is first. It polls the atomic because waiting
    // on the lock could block.
    for (const auto until = Clock::now() + std::chrono::milliseconds(500);
         busy_now_.load(std::memory_order_relaxed) && Clock::now() < until;) {
    }
  }
  if (path.starts_with("/spin")) {
    // Works on the CPU for a while, as a long, fast transfer does.
    for (const auto until = Clock::now() + std::chrono::milliseconds(400); Clock::now() < until;) {
    }
  }
  if (path.starts_with("/hang")) gate_.Hold();
  response.Headers().Set("Content-Type", "text/plain");
  (void)response.Write(path);
}

// The predicate also catches a request that set busy_ before this wait began.
bool GateHandler::WaitBusy(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return busy_; });
}

void GateHandler::EndBusy() {
  std::lock_guard<std::mutex> lock(mu_);
  busy_ = false;
  busy_now_.store(false);
  cv_.notify_all();
}

Harness::Harness(http::Handler& handler, std::atomic<int>& active, http::RuntimeOptions options,
                 bool choosing_queues) {
  // Replaces any choose_queue the caller set, and must precede the move of options.
  if (choosing_queues) options.choose_queue = [next = next_queue_](size_t) { return next->load(); };
  runtime = std::make_unique<http::ConnectionRuntime>(handler, active, std::move(options));
  listen_fd_ = platform::ListenTcp4("127.0.0.1", 0, &port_);
}

Harness::~Harness() {
  // The runtime goes first, while the listener and the other members still exist.
  runtime.reset();
  if (listen_fd_ >= 0) platform::Close(listen_fd_);
}

std::unique_ptr<Client> Harness::Connect() {
  // Connecting before accepting works on one thread because the kernel completes the handshake
  // from the listen backlog.
  auto client = std::make_unique<Client>(port_);
  if (!client->ok()) return nullptr;
  std::string peer;
  int fd = platform::AcceptConnection(listen_fd_, no_wakeup_, &peer);
  if (fd < 0 || !platform::ConfigureConnection(fd)) return nullptr;
  runtime->Adopt(fd, peer);
  return client;
}

std::unique_ptr<Client> Harness::ConnectTo(size_t queue) {
  next_queue_->store(queue);
  return Connect();
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

std::string BodyOf(Client& client, int timeout_ms) { return ParseReply(client.ReadReply(false, timeout_ms)).body; }

}  // namespace support
