// The monitor on its own, with a ticker that answers whether workers are
// busy: it falls asleep when none is and wakes for the next connection a
// worker takes; a close it is given happens after the wait, not before,
// and one still pending when the monitor ends happens then.
#include "http/runtime/monitor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class FakeTicker final : public Monitor::Ticker {
 public:
  bool Tick() override {
    ticks.fetch_add(1);
    return busy.load();
  }
  std::atomic<int> ticks{0};
  std::atomic<bool> busy{false};
};

int StartPlain(void* (*entry)(void*), void* argument, pthread_t* thread) {
  return pthread_create(thread, nullptr, entry, argument);
}

// Polls `done` every 5 ms for up to `timeout_ms`; returns its last answer.
template <typename Done>
bool WaitFor(Done done, int timeout_ms) {
  const auto until = Clock::now() + milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// The end of a socket pair whose other end the monitor closes: readable
// with 0 bytes once that end is closed.
bool PeerClosedWithin(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char byte;
  return read(fd, &byte, 1) == 0;
}

TEST(MonitorTest, SleepsWhileNoWorkerIsBusyAndTicksAgainWhenOneTakesAConnection) {
  FakeTicker ticker;
  std::atomic<int> active{0};
  Monitor monitor(ticker, active);
  ASSERT_EQ(monitor.Start(&StartPlain), 0);

  // The first tick finds no one busy, and so does the look after it: two
  // calls, then none while asleep.
  ASSERT_TRUE(WaitFor([&] { return ticker.ticks.load() >= 2; }, 5000));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(ticker.ticks.load(), 2);

  // A worker takes a connection and stays busy: ticks come again, one
  // every tick.
  ticker.busy.store(true);
  monitor.WorkerTookConnection();
  ASSERT_TRUE(WaitFor([&] { return ticker.ticks.load() >= 6; }, 5000));

  // Idle again: it falls asleep again.
  ticker.busy.store(false);
  std::this_thread::sleep_for(milliseconds(100));
  const int asleep_at = ticker.ticks.load();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(ticker.ticks.load(), asleep_at);
  monitor.Stop();
}

TEST(MonitorTest, ClosesAfterTheWaitAndCountsTheClose) {
  FakeTicker ticker;
  std::atomic<int> active{1};
  Monitor monitor(ticker, active);
  ASSERT_EQ(monitor.Start(&StartPlain), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

  const auto queued = Clock::now();
  monitor.CloseLater(pair[0]);
  EXPECT_FALSE(PeerClosedWithin(pair[1], 300));
  EXPECT_EQ(active.load(), 1);
  ASSERT_TRUE(PeerClosedWithin(pair[1], 5000));
  EXPECT_GE(Clock::now() - queued, Monitor::kCloseWait);
  EXPECT_TRUE(WaitFor([&] { return active.load() == 0; }, 1000));
  monitor.Stop();
  close(pair[1]);
}

TEST(MonitorTest, ClosesWhatIsStillPendingWhenItEnds) {
  FakeTicker ticker;
  std::atomic<int> active{1};
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  {
    Monitor monitor(ticker, active);
    ASSERT_EQ(monitor.Start(&StartPlain), 0);
    monitor.CloseLater(pair[0]);
    monitor.Stop();
    EXPECT_EQ(active.load(), 1);  // not yet due
  }
  EXPECT_EQ(active.load(), 0);
  EXPECT_TRUE(PeerClosedWithin(pair[1], 0));
  close(pair[1]);
}

}  // namespace
}  // namespace http
