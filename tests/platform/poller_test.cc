// The readiness poller over real loopback TCP sockets: edge-triggered input
// reports, the peer's end, output reports once a full send buffer drains,
// waits that signals do not end, and failures that are not time-outs.
#include "platform/poller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kTag = 0x1234'5678'9abcULL;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Both ends of a loopback TCP connection: `client` as a peer would hold
// it, `server` as the runtime does.
using Connected = support::LoopbackConnection;

// A poller, closed at the end of the test.
class Poller {
 public:
  Poller() : fd_(CreatePoller()) {}
  ~Poller() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Waited {
  int result = -1;
  uint64_t tag = 0;
  bool peer_closed = false;
};

// One report at a time.
Waited Wait(int poller, int timeout_ms) {
  Waited w;
  Report report{};
  w.result = WaitReady(poller, timeout_ms, &report, 1);
  w.tag = report.tag;
  w.peer_closed = report.peer_closed;
  return w;
}

bool SendBytes(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

TEST(PollerTest, InputIsReportedOncePerArrival) {
  Poller poller;
  Connected c;
  ASSERT_GE(poller.fd(), 0);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(WatchInput(poller.fd(), c.server, kTag), 0);
  EXPECT_EQ(Wait(poller.fd(), 50).result, 0) << "a report before any byte came";

  ASSERT_TRUE(SendBytes(c.client, "ab"));
  Waited first = Wait(poller.fd(), 2000);
  EXPECT_EQ(first.result, 1);
  EXPECT_EQ(first.tag, kTag);
  EXPECT_FALSE(first.peer_closed);
  // Unread bytes are not reported again: only a new arrival is.
  EXPECT_EQ(Wait(poller.fd(), 100).result, 0) << "the same bytes were reported twice";

  ASSERT_TRUE(SendBytes(c.client, "cd"));
  Waited second = Wait(poller.fd(), 2000);
  EXPECT_EQ(second.result, 1);
  EXPECT_EQ(second.tag, kTag);
  char buf[2];
  ASSERT_EQ(::recv(c.server, buf, sizeof buf, 0), 2);  // half of what is there
  EXPECT_EQ(Wait(poller.fd(), 100).result, 0);

  Unwatch(poller.fd(), c.server);
  ASSERT_TRUE(SendBytes(c.client, "ef"));
  EXPECT_EQ(Wait(poller.fd(), 100).result, 0) << "reported after Unwatch()";
}

// One wait takes the reports of several sockets, each socket once, and no
// more than it has room for; the rest are left for the next wait. A
// socket that has both input and room for output is one report.
TEST(PollerTest, OneWaitTakesSeveralSocketsEachOnce) {
  Poller poller;
  ASSERT_GE(poller.fd(), 0);
  constexpr int kSockets = 5;
  Connected c[kSockets];
  for (uint64_t i = 0; i < kSockets; ++i) {
    ASSERT_TRUE(c[i].ok());
    ASSERT_EQ(WatchInput(poller.fd(), c[i].server, i), 0);
  }
  ASSERT_EQ(WatchOutput(poller.fd(), c[0].server, 0), 0);
  for (const Connected& one : c) ASSERT_TRUE(SendBytes(one.client, "x"));

  std::set<uint64_t> seen;
  Report reports[kMaxReports];
  const int first = WaitReady(poller.fd(), 2000, reports, 3);
  ASSERT_EQ(first, 3);
  for (int i = 0; i < first; ++i) seen.insert(reports[i].tag);
  // The rest, whatever the room; none twice.
  int rest = 0;
  for (int got; (got = WaitReady(poller.fd(), 100, reports, kMaxReports)) > 0;) {
    for (int i = 0; i < got; ++i) {
      EXPECT_TRUE(seen.insert(reports[i].tag).second) << "socket " << reports[i].tag << " reported twice";
    }
    rest += got;
  }
  EXPECT_EQ(rest, kSockets - 3);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kSockets));
}

// However the peer ends its side, a report says so, also when the end
// comes right behind bytes.
TEST(PollerTest, PeerThatEndsItsSideIsReportedAsClosed) {
  struct Case {
    std::string description;
    std::function<void(int& client)> end;
  };
  const Case cases[] = {
      {"shutdown of its sending side", [](int& client) { ::shutdown(client, SHUT_WR); }},
      {"bytes, then shutdown",
       [](int& client) {
         (void)SendBytes(client, "GET / HTTP/1.1\r\n\r\n");
         ::shutdown(client, SHUT_WR);
       }},
      {"reset",
       [](int& client) {
         linger hard{1, 0};  // closing sends a reset
         ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         ::close(client);
         client = -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Poller poller;
    Connected conn;
    ASSERT_TRUE(conn.ok());
    ASSERT_EQ(WatchInput(poller.fd(), conn.server, kTag), 0);
    c.end(conn.client);
    // The bytes and the end may come as one report or as two.
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      Waited r = Wait(poller.fd(), 2000);
      ASSERT_EQ(r.result, 1);
      EXPECT_EQ(r.tag, kTag);
      closed = r.peer_closed;
    }
    EXPECT_TRUE(closed);
  }
}

TEST(PollerTest, WatchedOutputIsReportedWhenAFullSendBufferDrains) {
  Poller poller;
  Connected c;
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(WatchInput(poller.fd(), c.server, kTag), 0);
  // Fill the server's send buffer (and the client's receive buffer).
  const std::string block(65536, 'x');
  size_t queued = 0;
  for (;;) {
    ssize_t n = ::send(c.server, block.data(), block.size(), MSG_NOSIGNAL);
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      break;
    }
    queued += static_cast<size_t>(n);
  }
  ASSERT_GT(queued, 0u);
  ASSERT_EQ(WatchOutput(poller.fd(), c.server, kTag), 0);
  EXPECT_EQ(Wait(poller.fd(), 100).result, 0) << "reported writable while the send buffer is full";

  // The peer reads everything: the socket can take output again. The
  // acknowledgements that free its buffer may come in several steps; the
  // pause lets them all land, so that their reports merge into one.
  std::vector<char> buf(65536);
  for (size_t read = 0; read < queued;) {
    ssize_t n = ::recv(c.client, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    read += static_cast<size_t>(n);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Waited r = Wait(poller.fd(), 2000);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.tag, kTag);
  EXPECT_FALSE(r.peer_closed);
  EXPECT_EQ(Wait(poller.fd(), 100).result, 0) << "a writable socket was reported twice";

  // Input is still reported, under the same tag.
  ASSERT_TRUE(SendBytes(c.client, "x"));
  Waited input = Wait(poller.fd(), 2000);
  EXPECT_EQ(input.result, 1);
  EXPECT_EQ(input.tag, kTag);
}

TEST(PollerTest, WatchingOutputOfAWritableSocketReportsAtOnce) {
  Poller poller;
  Connected c;
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(WatchInput(poller.fd(), c.server, kTag), 0);
  EXPECT_EQ(Wait(poller.fd(), 50).result, 0);
  ASSERT_EQ(WatchOutput(poller.fd(), c.server, kTag), 0);
  Waited r = Wait(poller.fd(), 1000);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.tag, kTag);
}

// ... until it is cleared, however often it was woken; then it is reported
// again on the next wake.
TEST(PollerTest, WakeUpIsReportedToEveryWaitOnceWoken) {
  Poller poller;
  Wakeup wakeup;
  ASSERT_EQ(CreateWakeup(&wakeup), 0);
  ASSERT_EQ(WatchWakeup(poller.fd(), wakeup.read_fd, kTag), 0);
  EXPECT_EQ(Wait(poller.fd(), 50).result, 0);
  Wake(wakeup);
  Wake(wakeup);
  for (int i = 0; i < 3; ++i) {
    Waited r = Wait(poller.fd(), 1000);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.tag, kTag);
  }
  ClearWakeup(wakeup);
  EXPECT_EQ(Wait(poller.fd(), 50).result, 0);
  Wake(wakeup);
  EXPECT_EQ(Wait(poller.fd(), 1000).result, 1);
  CloseWakeup(&wakeup);
}

// Signals for the waiting thread, caught by a handler installed without
// SA_RESTART (as the server's own are received), so that they interrupt
// the wait.
std::atomic<int> g_signals_caught{0};
void CountSignal(int) { g_signals_caught.fetch_add(1); }

class PollerSignalTest : public testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved_), 0);
    g_signals_caught.store(0);
  }
  void TearDown() override { ::sigaction(SIGUSR1, &saved_, nullptr); }

  // Signals `waiter` every 10 ms until it has caught `count` signals.
  static void Interrupt(std::thread& waiter, int count) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (g_signals_caught.load() < count && Clock::now() < deadline) {
      ::pthread_kill(waiter.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  struct sigaction saved_ {};
};

TEST_F(PollerSignalTest, SignalDoesNotEndAWaitWithoutLimit) {
  Poller poller;
  Connected c;
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(WatchInput(poller.fd(), c.server, kTag), 0);
  Waited got;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    got = Wait(poller.fd(), -1);
    returned.store(true);
  });
  Interrupt(waiter, 3);
  EXPECT_GE(g_signals_caught.load(), 3);
  EXPECT_FALSE(returned.load()) << "the wait ended on a signal, with " << got.result;
  ASSERT_TRUE(SendBytes(c.client, "x"));
  waiter.join();
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.tag, kTag);
}

TEST_F(PollerSignalTest, SignalDoesNotShortenATimedWait) {
  Poller poller;
  ASSERT_GE(poller.fd(), 0);
  constexpr int kWaitMs = 300;
  Waited got;
  long waited_ms = 0;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    const auto start = Clock::now();
    got = Wait(poller.fd(), kWaitMs);
    waited_ms = ElapsedMs(start);
    returned.store(true);
  });
  Interrupt(waiter, 3);
  const bool early = returned.load();
  waiter.join();
  EXPECT_GE(g_signals_caught.load(), 3);
  EXPECT_FALSE(early);
  EXPECT_EQ(got.result, 0);
  EXPECT_GE(waited_ms, kWaitMs - 5);
  // The time left is waited, not the whole time again after each signal.
  EXPECT_LT(waited_ms, kWaitMs + 250);
}

// A wait on something that is not a working poller fails with its errno
// at once, distinct from a time-out.
TEST(PollerTest, BadPollerGivesAnErrorNotATimeOut) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  struct Case {
    std::string description;
    int poller;
    int want;
  };
  const Case cases[] = {
      {"negative descriptor", -1, -EBADF},
      {"descriptor not open", 1 << 20, -EBADF},
#if defined(__linux__)
      {"descriptor that is no poller", pipe_fds[0], -EINVAL},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const auto start = Clock::now();
    Waited r = Wait(c.poller, 200);
    EXPECT_EQ(r.result, c.want);
    EXPECT_LT(ElapsedMs(start), 150) << "the failure waited out the time";
    EXPECT_EQ(WatchInput(c.poller, pipe_fds[1], kTag), c.want);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace platform
