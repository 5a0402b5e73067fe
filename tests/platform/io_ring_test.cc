// The ring over real loopback TCP sockets: multishot input polls, sends that
// never wait, output polls, cancellation, close in order, and a poll taken
// over by another thread while the thread that armed it cannot run, and a
// submission that hands over its own requests while another thread enters.
#include "platform/io_ring.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace platform {
namespace {

constexpr uint64_t kTag = 0x10;
constexpr uint64_t kOther = 0x13;

class IoRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IoRing::Available()) GTEST_SKIP() << "no io_uring here";
    ASSERT_EQ(ring_.Setup(64), 0);
    ASSERT_TRUE(connection_.ok());
  }
  // The completions of one wait, cancellations' own left out.
  std::vector<RingCompletion> Wait(int timeout_ms) {
    RingCompletion done[16];
    const int n = ring_.Enter(timeout_ms, done, 16);
    EXPECT_GE(n, 0);
    std::vector<RingCompletion> out;
    for (int i = 0; i < n; ++i) {
      if (done[i].tag != kOther) out.push_back(done[i]);
    }
    return out;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(connection_.client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  IoRing ring_;
  support::LoopbackConnection connection_;
};

TEST_F(IoRingTest, InputPollReportsEachArrivalUntilCancelled) {
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.PollInput(connection_.server, kTag));
  }
  EXPECT_TRUE(Wait(50).empty());
  for (int i = 0; i < 2; ++i) {
    Send("x");
    auto done = Wait(1000);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, kTag);
    EXPECT_TRUE(done[0].more);
    EXPECT_TRUE(done[0].result & POLLIN);
    EXPECT_FALSE(IoRing::PeerClosed(done[0].result));
    char buf[8];
    ASSERT_EQ(::recv(connection_.server, buf, sizeof buf, 0), 1);
  }
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.CancelAll(connection_.server, kOther));
  }
  auto done = Wait(1000);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, -ECANCELED);
  EXPECT_FALSE(done[0].more);
  Send("y");
  EXPECT_TRUE(Wait(50).empty());
}

TEST_F(IoRingTest, PeerEndIsReported) {
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.PollInput(connection_.server, kTag));
  }
  ::shutdown(connection_.client, SHUT_WR);
  auto done = Wait(1000);
  ASSERT_FALSE(done.empty());
  EXPECT_TRUE(IoRing::PeerClosed(done[0].result));
}

TEST_F(IoRingTest, SendTakesWhatFitsAndOutputPollWaitsForRoom) {
  const std::string big(8 << 20, 'b');
  // The peer reads nothing: each send takes what fits, at once, until one
  // finds no room.
  size_t sent = 0;
  int32_t last = 0;
  for (int i = 0; i < 100 && last != -EAGAIN; ++i) {
    {
      IoRing::Batch batch(ring_);
      ASSERT_TRUE(batch.Send(connection_.server, big.data() + sent, big.size() - sent, kTag + 1, kOther));
    }
    auto done = Wait(1000);
    ASSERT_EQ(done.size(), 1u);
    last = done[0].result;
    ASSERT_TRUE(last > 0 || last == -EAGAIN) << last;
    if (last > 0) sent += static_cast<size_t>(last);
  }
  ASSERT_EQ(last, -EAGAIN);
  ASSERT_GT(sent, 0u);
  ASSERT_LT(sent, big.size());
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.PollOutput(connection_.server, kTag + 2));
  }
  EXPECT_TRUE(Wait(50).empty());  // no room yet
  std::string got(sent, '\0');
  size_t have = 0;
  while (have < sent) {
    const ssize_t n = ::recv(connection_.client, got.data() + have, sent - have, 0);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_TRUE(got == big.substr(0, sent));
  auto done = Wait(1000);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].tag, kTag + 2);
  EXPECT_FALSE(done[0].more);
  EXPECT_TRUE(done[0].result & POLLOUT);
}

// A wait for one completion past the sends just handed over does not end
// at theirs: it ends at the next arrival. A short send ends it, with its
// count and the completion of the request linked to it.
TEST_F(IoRingTest, AWaitPastSendsEndsAtTheNextArrivalOrAtAShortSend) {
  constexpr uint64_t kShort = kTag + 3;
  const std::string reply = "a reply";
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.PollInput(connection_.server, kTag));
  }
  ASSERT_TRUE(Wait(0).empty());
  const uint64_t reaps = ring_.Reaps();
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.Send(connection_.server, reply.data(), reply.size(), kTag + 1, kShort));
  }
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Send("next");
  });
  const auto began = std::chrono::steady_clock::now();
  RingCompletion done[8];
  int n = ring_.Enter(5000, done, 8, 2);
  const auto waited = std::chrono::steady_clock::now() - began;
  peer.join();
  ASSERT_EQ(n, 2);
  EXPECT_GE(waited, std::chrono::milliseconds(80));
  EXPECT_EQ(done[0].tag, kTag + 1);
  EXPECT_EQ(done[0].result, static_cast<int32_t>(reply.size()));
  EXPECT_EQ(done[1].tag, kTag);
  EXPECT_GT(ring_.Reaps(), reaps);

  // The peer reads nothing more: a send of more than fits is short.
  const std::string big(8 << 20, 'b');
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.Send(connection_.server, big.data(), big.size(), kTag + 2, kShort));
  }
  n = ring_.Enter(5000, done, 8, 2);
  ASSERT_EQ(n, 2);
  int32_t sent = 0;
  int32_t linked = 0;
  for (int i = 0; i < n; ++i) (done[i].tag == kTag + 2 ? sent : linked) = done[i].result;
  EXPECT_GT(sent, 0);
  EXPECT_LT(static_cast<size_t>(sent), big.size());
  EXPECT_EQ(linked, -ECANCELED);
  // An empty reap leaves the count.
  const uint64_t now = ring_.Reaps();
  EXPECT_EQ(ring_.Reap(done, 8), 0);
  EXPECT_EQ(ring_.Reaps(), now);
}

TEST_F(IoRingTest, CloseComesAfterTheRequestsQueuedBeforeIt) {
  const std::string reply = "the last reply";
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.PollInput(connection_.server, kTag));
    ASSERT_TRUE(batch.Send(connection_.server, reply.data(), reply.size(), kTag + 1, kOther));
    ASSERT_TRUE(batch.CancelAll(connection_.server, kOther));
    ASSERT_TRUE(batch.Close(connection_.server, kOther));
  }
  (void)Wait(0);
  connection_.server = -1;  // closed by the ring
  std::string got;
  char buf[64];
  for (;;) {
    const ssize_t n = ::recv(connection_.client, buf, sizeof buf, 0);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, reply);
}

// Collects what the ring's hook saw: each completion with the bytes of a
// receive, in order.
struct Seen final : RingCompletionHook {
  struct One {
    uint64_t tag;
    int32_t result;
    bool more;
    std::string bytes;
  };
  void Completed(const RingCompletion& c, const char* data) override {
    seen.push_back({c.tag, c.result, c.more, data != nullptr && c.result > 0 ? std::string(data, c.result) : ""});
  }
  std::vector<One> seen;
};

// A multishot receive reports each arrival with its bytes in one of the
// provided buffers, which goes back to the kernel once reaped: more
// arrivals than buffers are all received.
TEST_F(IoRingTest, ReceiveBringsEachArrivalInAProvidedBuffer) {
  Seen hook;
  ring_.SetHook(&hook);
  ASSERT_EQ(ring_.SetupBuffers(2), 0);
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.Receive(connection_.server, kTag));
  }
  EXPECT_TRUE(Wait(50).empty());
  std::string all;
  for (int i = 0; i < 5; ++i) {
    const std::string bytes = "arrival " + std::to_string(i);
    Send(bytes);
    auto done = Wait(1000);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, kTag);
    EXPECT_EQ(done[0].result, static_cast<int32_t>(bytes.size()));
    EXPECT_TRUE(done[0].more);
    ASSERT_FALSE(hook.seen.empty());
    all += hook.seen.back().bytes;
  }
  EXPECT_EQ(all, "arrival 0arrival 1arrival 2arrival 3arrival 4");
  ::shutdown(connection_.client, SHUT_WR);
  auto done = Wait(1000);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, 0);
  EXPECT_FALSE(done[0].more);
}

// With every buffer taken and none given back (nothing reaped), the next
// arrival ends the receive with -ENOBUFS, its bytes left in the socket;
// armed again once buffers are back, it brings them. Cancel() ends one
// request by its tag.
TEST_F(IoRingTest, ReceiveOutOfBuffersEndsAndIsArmedAgain) {
  Seen hook;
  ring_.SetHook(&hook);
  ASSERT_EQ(ring_.SetupBuffers(2), 0);
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.Receive(connection_.server, kTag));
  }
  RingCompletion none[1];
  for (const char* bytes : {"a", "b", "c"}) {
    Send(bytes);
    // Enters the kernel (the receive runs) without taking a completion.
    ASSERT_EQ(ring_.Enter(0, none, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ring_.Enter(0, none, 0), 0);
  }
  auto done = Wait(1000);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(hook.seen[0].bytes, "a");
  EXPECT_EQ(hook.seen[1].bytes, "b");
  EXPECT_TRUE(done[1].more);
  EXPECT_EQ(done[2].result, -ENOBUFS);
  EXPECT_FALSE(done[2].more);
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.Receive(connection_.server, kTag + 1));
  }
  done = Wait(1000);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].tag, kTag + 1);
  EXPECT_EQ(hook.seen.back().bytes, "c");
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.Cancel(kTag + 1, kOther));
  }
  done = Wait(1000);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].tag, kTag + 1);
  EXPECT_EQ(done[0].result, -ECANCELED);
  Send("d");
  EXPECT_TRUE(Wait(50).empty());
}

// Two threads reap one ring while a peer streams numbered bytes: the hook
// sees the receives one at a time, in the order the kernel completed them,
// so the bytes it collects are the stream as sent.
TEST_F(IoRingTest, TwoReapersSeeTheReceivesInOrder) {
  struct Collect final : RingCompletionHook {
    void Completed(const RingCompletion& c, const char* data) override {
      if (c.tag == kTag && c.result > 0 && data != nullptr) bytes.append(data, static_cast<size_t>(c.result));
      if (c.tag == kTag && c.result == 0) ended = true;
    }
    std::string bytes;  // only under the ring's completion lock
    bool ended = false;
  } hook;
  ring_.SetHook(&hook);
  ASSERT_EQ(ring_.SetupBuffers(8), 0);
  std::string sent;
  for (int i = 0; sent.size() < (2 << 20); ++i) sent += std::to_string(i) + ",";
  std::atomic<bool> done{false};
  auto reap = [&] {
    RingCompletion got[4];
    while (!done.load()) {
      for (int i = 0, n = ring_.Enter(10, got, 4); i < n; ++i) {
        if (got[i].tag == kTag && !got[i].more && got[i].result != 0) {
          IoRing::Batch batch(ring_);  // out of buffers: armed again
          (void)batch.Receive(connection_.server, kTag);
        }
        if (got[i].tag == kTag && got[i].result == 0) done = true;
      }
    }
  };
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.Receive(connection_.server, kTag));
  }
  std::thread first(reap);
  std::thread second(reap);
  for (size_t at = 0; at < sent.size();) {
    const size_t n = std::min<size_t>(sent.size() - at, 1 + (at * 7919) % 3000);
    Send(sent.substr(at, n));
    at += n;
  }
  ::shutdown(connection_.client, SHUT_WR);
  first.join();
  second.join();
  EXPECT_TRUE(hook.ended);
  EXPECT_EQ(hook.bytes.size(), sent.size());
  EXPECT_TRUE(hook.bytes == sent);
}

// A thread that submits what `arm` queues on the ring and then cannot run:
// it sits in the parent side of vfork() (an uninterruptible wait, as in a
// hung file-system call) until Release().
class ThreadThatCannotRun {
 public:
  template <typename Arm>
  ThreadThatCannotRun(IoRing& ring, Arm arm) {
    EXPECT_EQ(::pipe(release_), 0);
    thread_ = std::thread([this, &ring, arm] {
      {
        IoRing::Batch batch(ring);
        EXPECT_TRUE(arm(batch));
        EXPECT_EQ(batch.Submit(), 0);
      }
      const pid_t child = ::vfork();
      if (child == 0) {
        char c;
        (void)!::read(release_[0], &c, 1);
        ::_exit(0);
      }
      ::waitpid(child, nullptr, 0);
    });
  }
  ~ThreadThatCannotRun() {
    Release();
    ::close(release_[0]);
    ::close(release_[1]);
  }
  ThreadThatCannotRun(const ThreadThatCannotRun&) = delete;
  ThreadThatCannotRun& operator=(const ThreadThatCannotRun&) = delete;

  void Release() {
    if (!thread_.joinable()) return;
    EXPECT_EQ(::write(release_[1], "x", 1), 1);
    thread_.join();
  }

 private:
  int release_[2] = {-1, -1};
  std::thread thread_;
};

// A receive completes through the thread that armed it. While that thread
// cannot run (the parent side of vfork(): an uninterruptible wait, as in a
// hung file-system call), another thread cancels the receive and arms its
// own: the bytes waiting come at once, and once the first thread runs
// again its receive ends as cancelled. No byte is lost or seen twice, and
// whatever the old receive brought comes before anything of the new one.
// (Under ThreadSanitizer vfork() is a fork, whose parent waits
// interruptibly: the old receive may then take the waiting bytes itself.)
TEST_F(IoRingTest, AnotherThreadTakesOverAReceiveWhoseThreadCannotRun) {
  Seen hook;
  ring_.SetHook(&hook);
  ASSERT_EQ(ring_.SetupBuffers(4), 0);
  const int server = connection_.server;
  ThreadThatCannotRun stuck(ring_, [server](IoRing::Batch& batch) { return batch.Receive(server, kTag); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Send("waiting bytes");
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.CancelAll(connection_.server, kOther));
    ASSERT_TRUE(batch.Receive(connection_.server, kTag + 1));
  }
  std::string received;
  bool old_ended = false;
  auto look = [&](int timeout_ms) {
    const size_t before = hook.seen.size();
    (void)Wait(timeout_ms);
    for (size_t i = before; i < hook.seen.size(); ++i) {
      received += hook.seen[i].bytes;
      old_ended = old_ended || (hook.seen[i].tag == kTag && hook.seen[i].result == -ECANCELED);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  while (received.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) look(100);
  EXPECT_EQ(received, "waiting bytes");
  Send(" and later ones");
  look(1000);
  EXPECT_EQ(received, "waiting bytes and later ones");
  stuck.Release();
  for (int i = 0; i < 20 && !old_ended; ++i) look(100);
  EXPECT_TRUE(old_ended);
  EXPECT_EQ(received, "waiting bytes and later ones");
  bool new_one_brought = false;
  for (const Seen::One& one : hook.seen) {
    if (one.tag == kTag && !one.bytes.empty()) {
      EXPECT_FALSE(new_one_brought) << "the old receive's bytes after the new one's";
    }
    new_one_brought = new_one_brought || (one.tag == kTag + 1 && !one.bytes.empty());
  }
}

// A poll completes through the thread that armed it. While that thread
// cannot run (here: the parent side of vfork(), an uninterruptible wait,
// as in a hung file-system call), another thread cancels the poll and arms
// its own: the bytes waiting are reported to it at once.
TEST_F(IoRingTest, AnotherThreadTakesOverAPollWhoseThreadCannotRun) {
  const int server = connection_.server;
  ThreadThatCannotRun stuck(ring_, [server](IoRing::Batch& batch) { return batch.PollInput(server, kTag); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Send("waiting bytes");
  {
    IoRing::Batch batch(ring_);
    ASSERT_TRUE(batch.CancelAll(connection_.server, kOther));
    ASSERT_TRUE(batch.PollInput(connection_.server, kTag + 1));
  }
  const auto start = std::chrono::steady_clock::now();
  bool taken_over = false;
  bool old_ended = false;
  auto look = [&](int timeout_ms) {
    for (const RingCompletion& c : Wait(timeout_ms)) {
      taken_over = taken_over || c.tag == kTag + 1;
      old_ended = old_ended || (c.tag == kTag && c.result == -ECANCELED);
    }
  };
  while (!taken_over && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) look(100);
  EXPECT_TRUE(taken_over);
  stuck.Release();
  // The stuck thread's poll ends as cancelled once it runs again.
  for (int i = 0; i < 20 && !old_ended; ++i) look(100);
  EXPECT_TRUE(old_ended);
}

// A thread that submits a cancellation and then closes the descriptor
// itself (as a connection's end does) relies on Submit() having handed the
// cancellation to the kernel. Another thread entering the ring at the same
// time must not leave it queued: if it did, the cancellation would find
// the descriptor closed (or reused), and the poll would stay armed on a
// socket nobody holds. Each round leaves its poll queued for the other
// thread's Enter() to hand over, so that the two submissions race.
TEST(IoRingSubmitTest, SubmitHandsOverItsOwnRequestsWhileAnotherThreadEnters) {
  if (!IoRing::Available()) GTEST_SKIP() << "no io_uring here";
  IoRing ring;
  ASSERT_EQ(ring.Setup(256), 0);
  constexpr int kRounds = 20000;
  constexpr uint64_t kCancelTag = uint64_t{1} << 40;
  constexpr int32_t kNotSeen = INT32_MIN;
  auto results = std::make_unique<std::atomic<int32_t>[]>(kRounds);
  for (int i = 0; i < kRounds; ++i) results[i].store(kNotSeen);
  auto take = [&](int timeout_ms) {
    RingCompletion done[64];
    const int n = ring.Enter(timeout_ms, done, 64);
    for (int i = 0; i < n; ++i) {
      if ((done[i].tag & kCancelTag) != 0) results[done[i].tag & ~kCancelTag].store(done[i].result);
    }
    return n;
  };
  std::atomic<bool> stop{false};
  std::thread enterer([&] {
    while (!stop.load()) (void)take(0);
  });
  for (int i = 0; i < kRounds; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    {
      IoRing::Batch batch(ring);
      ASSERT_TRUE(batch.PollInput(pair[0], static_cast<uint64_t>(i)));
    }
    {
      IoRing::Batch batch(ring);
      ASSERT_TRUE(batch.CancelAll(pair[0], kCancelTag | static_cast<uint64_t>(i)));
      ASSERT_EQ(batch.Submit(), 0);
    }
    ::close(pair[0]);
    ::close(pair[1]);
  }
  stop.store(true);
  enterer.join();
  auto all_seen = [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (results[i].load() == kNotSeen) return false;
    }
    return true;
  };
  for (int waits = 0; waits < 50 && !all_seen(); ++waits) (void)take(100);
  int not_made = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (results[i].load() != 1) ++not_made;
  }
  EXPECT_EQ(not_made, 0) << "of " << kRounds << " cancellations, each of one armed poll";
}

}  // namespace
}  // namespace platform
