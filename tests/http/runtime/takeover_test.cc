// What a worker that gets stuck leaves behind is served by others: a
// download that yields (a long reply gives up its thread after each run
// budget) keeps moving when the next report of its worker hangs; a worker
// that serves a queue whose own worker hangs takes its reports into the
// room its batch has, whatever it holds besides; and requests that hang
// together each get a thread at once. On both ways of
// driving sockets; the hang holds its thread where nothing can wake it
// (tests/support/stuck_thread.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/runtime/runtime.h"
#include "tests/support/runtime_harness.h"
#include "tests/support/sanitized.h"
#include "tests/support/test_server.h"

namespace http {
namespace {

// Sanitized builds run several times slower, beside other tests: their
// bounds are wider (the faults these tests catch stall for far longer).
constexpr long kSlack = support::kSanitized ? 4 : 1;

using support::BodyOf;
using support::Clock;
using support::ElapsedMs;
using support::Eventually;
using support::GateHandler;
using support::Get;
using support::Harness;

// A sparse file far larger than any test reads of it: a download of it
// yields for as long as the test lets it run.
class LargeFile {
 public:
  LargeFile() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvane-takeover-XXXXXX";
    const int fd = ::mkstemp(path_.data());
    ok_ = fd >= 0 && ::ftruncate(fd, int64_t{16} << 30) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~LargeFile() { ::unlink(path_.c_str()); }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// Reads the replies on some client sockets as fast as they come, on a
// thread of its own, and notes when each last brought bytes.
class Downloads {
 public:
  explicit Downloads(std::vector<int> fds) : fds_(std::move(fds)), last_(fds_.size()), bytes_(fds_.size()) {
    for (auto& at : last_) at.store(NowNs());
    reader_ = std::thread([this] { Read(); });
  }
  ~Downloads() {
    stop_.store(true);
    reader_.join();
  }
  int64_t Bytes(size_t i) const { return bytes_[i].load(); }
  // How long ago download `i` last brought bytes, in ms.
  long StillMs(size_t i) const { return static_cast<long>((NowNs() - last_[i].load()) / 1000000); }

 private:
  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
  void Read() {
    std::vector<char> buffer(1 << 18);
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    while (!stop_.load()) {
      if (::poll(polls.data(), polls.size(), 5) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        const ssize_t n = ::recv(fds_[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        bytes_[i].fetch_add(n);
        last_[i].store(NowNs());
      }
    }
  }

  std::vector<int> fds_;
  std::vector<std::atomic<int64_t>> last_;
  std::vector<std::atomic<int64_t>> bytes_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The longest any of the downloads stands still over `window_ms`, sampled
// every few ms.
long LongestPauseMs(const Downloads& downloads, size_t count, int window_ms) {
  long longest = 0;
  for (const auto until = Clock::now() + std::chrono::milliseconds(window_ms); Clock::now() < until;) {
    for (size_t i = 0; i < count; ++i) longest = std::max(longest, downloads.StillMs(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return longest;
}

const char* BackendName(RuntimeOptions::Backend backend) {
  return backend == RuntimeOptions::Backend::kRing ? "Ring" : "Poller";
}

class TakeoverTest : public testing::TestWithParam<RuntimeOptions::Backend> {};

// A download runs on the queue's one worker, yielding after each run
// budget. A request that hangs arrives on the same queue: it comes in the
// batch after the download's turn, so the worker takes the download's turn
// and then hangs. The download must not wait for the hang to end.
TEST_P(TakeoverTest, DownloadKeepsMovingWhenItsWorkerHangs) {
  LargeFile file;
  ASSERT_TRUE(file.ok());
  GateHandler handler;
  handler.ServeFile(file.path());
  std::atomic<int> active{0};
  RuntimeOptions options;
  options.backend = GetParam();
  options.queues = 1;
  Harness h(handler, active, options);
  ASSERT_EQ(h.runtime->Start(), 0);
  auto download = h.Connect();
  auto hang = h.Connect();
  ASSERT_NE(download, nullptr);
  ASSERT_NE(hang, nullptr);
  ASSERT_TRUE(download->Send(Get("/file")));
  Downloads reading({download->fd()});
  ASSERT_TRUE(Eventually(5000, [&] { return reading.Bytes(0) >= (int64_t{8} << 20); })) << reading.Bytes(0);

  ASSERT_TRUE(hang->Send(Get("/hang")));
  ASSERT_TRUE(handler.WaitHanging(1, 5000));
  const int64_t before = reading.Bytes(0);
  EXPECT_LE(LongestPauseMs(reading, 1, 600), 100 * kSlack) << "the download stood still beside the hang";
  EXPECT_GT(reading.Bytes(0), before + (int64_t{4} << 20)) << "bytes during the hang";

  handler.Open();
  EXPECT_EQ(BodyOf(*hang, 5000), "/hang");
}

// Two queues, a thread each, and no room for a spare. The first queue's
// worker hangs, so the second's serves that queue too. It has downloads
// that yield in every batch; meanwhile hundreds of idle connections of the
// hung queue close at once, more than a batch holds. Every one of them is
// closed, and the downloads keep moving.
TEST_P(TakeoverTest, UnservedQueueClosingAtOnceBesideYieldingDownloads) {
  constexpr int kIdle = 300;
  constexpr size_t kDownloads = 6;
  LargeFile file;
  ASSERT_TRUE(file.ok());
  GateHandler handler;
  handler.ServeFile(file.path());
  std::atomic<int> active{0};
  RuntimeOptions options;
  options.backend = GetParam();
  options.queues = 2;
  options.max_threads = 2;
  Harness h(handler, active, options, /*choosing_queues=*/true);
  ASSERT_EQ(h.runtime->Start(), 0);
  std::vector<std::unique_ptr<support::Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(h.ConnectTo(0));
    ASSERT_NE(idle.back(), nullptr);
  }
  auto hang = h.ConnectTo(0);
  ASSERT_NE(hang, nullptr);
  std::vector<std::unique_ptr<support::Client>> downloads;
  std::vector<int> fds;
  for (size_t i = 0; i < kDownloads; ++i) {
    downloads.push_back(h.ConnectTo(1));
    ASSERT_NE(downloads.back(), nullptr);
    fds.push_back(downloads.back()->fd());
  }
  ASSERT_TRUE(Eventually(5000, [&] { return active.load() == kIdle + 1 + static_cast<int>(kDownloads); }));

  ASSERT_TRUE(hang->Send(Get("/hang")));
  ASSERT_TRUE(handler.WaitHanging(1, 5000));
  for (auto& client : downloads) ASSERT_TRUE(client->Send(Get("/file")));
  Downloads reading(fds);
  ASSERT_TRUE(Eventually(5000, [&] {
    for (size_t i = 0; i < kDownloads; ++i) {
      if (reading.Bytes(i) < (int64_t{4} << 20)) return false;
    }
    return true;
  }));
  // Ticks that find the first queue without a free worker.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Shut down, not only closed: the hung thread's vfork() child holds
  // copies of the descriptors that were open when it began.
  for (auto& client : idle) ::shutdown(client->fd(), SHUT_RDWR);
  idle.clear();
  EXPECT_TRUE(Eventually(5000, [&] { return active.load() == 1 + static_cast<int>(kDownloads); }))
      << active.load() - 1 - static_cast<int>(kDownloads) << " idle connections not closed";
  EXPECT_LE(LongestPauseMs(reading, kDownloads, 300), 100 * kSlack) << "a download stood still";
  EXPECT_EQ(h.runtime->Threads().workers, 2);

  handler.Open();
  EXPECT_EQ(BodyOf(*hang, 5000), "/hang");
}

// Many requests that hang arrive together on one queue, as they do when a
// file system hangs: each gets a thread of its own at once, not one after
// the other behind those found stuck before it, so that soon after they
// arrived another request on the queue is answered at once.
TEST_P(TakeoverTest, ManyHungRequestsTogetherHoldNothingBack) {
  constexpr int kHung = 24;
  GateHandler handler;
  std::atomic<int> active{0};
  RuntimeOptions options;
  options.backend = GetParam();
  options.queues = 1;
  Harness h(handler, active, options);
  ASSERT_EQ(h.runtime->Start(), 0);
  auto kept = h.Connect();
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(kept->Send(Get("/first")));
  ASSERT_EQ(BodyOf(*kept, 2000), "/first");
  std::vector<std::unique_ptr<support::Client>> hung;
  for (int i = 0; i < kHung; ++i) {
    hung.push_back(h.Connect());
    ASSERT_NE(hung.back(), nullptr);
  }
  const auto sent = Clock::now();
  for (int i = 0; i < kHung; ++i) ASSERT_TRUE(hung[static_cast<size_t>(i)]->Send(Get("/hang/" + std::to_string(i))));
  std::this_thread::sleep_until(sent + std::chrono::milliseconds(150));
  const auto asked = Clock::now();
  ASSERT_TRUE(kept->Send(Get("/probe")));
  EXPECT_EQ(BodyOf(*kept, 5000), "/probe");
  EXPECT_LE(ElapsedMs(asked), 50 * kSlack) << handler.Hanging() << " of " << kHung << " hanging when asked";
  EXPECT_TRUE(handler.WaitHanging(kHung, 5000)) << handler.Hanging();

  handler.Open();
  for (int i = 0; i < kHung; ++i) EXPECT_EQ(BodyOf(*hung[static_cast<size_t>(i)], 5000), "/hang/" + std::to_string(i));
}

INSTANTIATE_TEST_SUITE_P(Backends, TakeoverTest,
                         testing::Values(RuntimeOptions::Backend::kRing, RuntimeOptions::Backend::kPoller),
                         [](const testing::TestParamInfo<RuntimeOptions::Backend>& info) {
                           return BackendName(info.param);
                         });

}  // namespace
}  // namespace http
