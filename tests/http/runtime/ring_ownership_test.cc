// Who owns a ring's requests: the kernel completes a receive or a poll
// through the thread that handed it over, so a thread that hangs holds back
// everything it submitted, on its own queue's ring and on any other. These
// tests hang threads where nothing can wake them (the parent side of
// vfork(): tests/support/stuck_thread.h) and check that what they armed is
// taken over wherever it was armed, and that connections ended after a
// takeover still end on the wire.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "http/handler.h"
#include "http/runtime/runtime.h"
#include "platform/io_ring.h"
#include "tests/support/runtime_harness.h"
#include "tests/support/sanitized.h"
#include "tests/support/stuck_thread.h"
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

// Requests for /hang/first and /hang/second are held at two gates that
// open apart; anything else is answered with its path.
class TwoGates : public Handler {
 public:
  void Serve(Response& response, HttpRequest& request) override {
    const std::string& path = request.url.path;
    if (path.starts_with("/hang/first")) first.Hold();
    if (path.starts_with("/hang/second")) second.Hold();
    response.Headers().Set("Content-Type", "text/plain");
    (void)response.Write(path);
  }
  support::UninterruptibleGate first;
  support::UninterruptibleGate second;
};

// Two queues and no room for a spare. Queue 1's worker hangs, so queue 0's
// serves queue 1 too and arms queue 1's receives as its own. Queue 1's
// worker comes free; then queue 0's hangs. A request on queue 1, whose own
// worker is free, is answered at once: the receive the hung thread armed
// on queue 1's ring is armed again by a thread that runs.
TEST(RuntimeRingOwnershipTest, ReceivesArmedOnAnotherQueueMoveOnWhenTheirThreadHangs) {
  TwoGates handler;
  std::atomic<int> active{0};
  RuntimeOptions options;
  options.queues = 2;
  options.max_threads = 2;
  Harness h(handler, active, options, /*choosing_queues=*/true);
  ASSERT_EQ(h.runtime->Start(), 0);
  ASSERT_EQ(h.runtime->Threads().workers, 2);
  auto hang1 = h.ConnectTo(1), later = h.ConnectTo(1), hang0 = h.ConnectTo(0);
  ASSERT_NE(hang1, nullptr);
  ASSERT_NE(later, nullptr);
  ASSERT_NE(hang0, nullptr);

  ASSERT_TRUE(hang1->Send(Get("/hang/first")));
  ASSERT_TRUE(handler.first.WaitHeld(1, 5000));
  ASSERT_TRUE(later->Send(Get("/served/by/the/other")));
  ASSERT_EQ(BodyOf(*later, 3000), "/served/by/the/other");
  handler.first.Open();
  ASSERT_EQ(BodyOf(*hang1, 5000), "/hang/first");
  ASSERT_TRUE(Eventually(5000, [&] { return h.runtime->Threads().stuck == 0; }));

  ASSERT_TRUE(hang0->Send(Get("/hang/second")));
  ASSERT_TRUE(handler.second.WaitHeld(1, 5000));
  ASSERT_TRUE(Eventually(5000, [&] { return h.runtime->Threads().stuck == 1; }));
  const auto start = Clock::now();
  ASSERT_TRUE(later->Send(Get("/own/worker/free")));
  EXPECT_EQ(BodyOf(*later, 3000), "/own/worker/free");
  EXPECT_LT(ElapsedMs(start), 100 * kSlack);

  handler.second.Open();
  EXPECT_EQ(BodyOf(*hang0, 5000), "/hang/second");
}

// Connections opened before a worker hangs have their receives taken over
// by the spare; one that then ends (an HTTP/1.0 request) sends its end of
// stream promptly, although the hung thread's cancelled receive still
// holds the socket.
TEST(RuntimeRingOwnershipTest, AConnectionThatEndsAfterATakeoverSendsItsFin) {
  GateHandler handler;
  std::atomic<int> active{0};
  RuntimeOptions options;
  options.queues = 1;
  Harness h(handler, active, options);
  ASSERT_EQ(h.runtime->Start(), 0);
  auto hang = h.Connect();
  ASSERT_NE(hang, nullptr);
  std::vector<std::unique_ptr<support::Client>> before;
  for (int i = 0; i < 4; ++i) {
    before.push_back(h.Connect());
    ASSERT_NE(before.back(), nullptr);
  }
  ASSERT_TRUE(hang->Send(Get("/hang")));
  ASSERT_TRUE(handler.WaitHanging(1, 5000));
  ASSERT_TRUE(Eventually(5000, [&] { return h.runtime->Threads().stuck == 1; }));

  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    const std::string path = "/one/" + std::to_string(i);
    ASSERT_TRUE(before[i]->Send("GET " + path + " HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(support::ParseReply(before[i]->ReadReply(false, 3000)).body, path);
    const auto start = Clock::now();
    EXPECT_TRUE(before[i]->WaitClosed(2000));
    EXPECT_LT(ElapsedMs(start), 200 * kSlack);
  }

  handler.Open();
  EXPECT_EQ(BodyOf(*hang, 5000), "/hang");
}

bool OnRings() { return RuntimeOptions{}.backend == RuntimeOptions::Backend::kRing && platform::IoRing::Available(); }

// Refuses the next `count` requests of one kind, as a full ring does.
struct Refusals {
  RuntimeOptions::RingRequest kind;
  std::atomic<int> count{0};
  bool Take(RuntimeOptions::RingRequest request) {
    if (request != kind) return false;
    for (int n = count.load(); n > 0;) {
      if (count.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
};

// A takeover arms the receives of the hung worker's connections again; the
// first of them cannot be queued. It is not lost: the queue is re-armed
// again at the next wait, and the connection is served.
TEST(RuntimeRingOwnershipTest, AReceiveThatCouldNotBeQueuedIsArmedAgain) {
  if (!OnRings()) GTEST_SKIP() << "no ring here";
  GateHandler handler;
  std::atomic<int> active{0};
  auto refusals = std::make_shared<Refusals>();
  refusals->kind = RuntimeOptions::RingRequest::kReceive;
  RuntimeOptions options;
  options.queues = 1;
  options.refuse_ring_request = [refusals](RuntimeOptions::RingRequest request) { return refusals->Take(request); };
  Harness h(handler, active, options);
  ASSERT_EQ(h.runtime->Start(), 0);
  // Connected first: the first slot, the first the takeover arms again.
  auto client = h.Connect();
  auto hang = h.Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_NE(hang, nullptr);
  ASSERT_TRUE(client->Send(Get("/before")));
  ASSERT_EQ(BodyOf(*client, 3000), "/before");

  refusals->count.store(1);
  ASSERT_TRUE(hang->Send(Get("/hang")));
  ASSERT_TRUE(handler.WaitHanging(1, 5000));
  ASSERT_TRUE(Eventually(5000, [&] { return refusals->count.load() == 0; })) << "no receive was refused";
  ASSERT_TRUE(client->Send(Get("/after")));
  EXPECT_EQ(BodyOf(*client, 3000), "/after");

  handler.Open();
  EXPECT_EQ(BodyOf(*hang, 5000), "/hang");
}

// Answers /big with 256 KiB, once the test lets it go.
class BigReply : public Handler {
 public:
  void Serve(Response& response, HttpRequest& request) override {
    entered.store(true);
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    response.Headers().Set("Content-Type", "application/octet-stream");
    (void)response.Write(std::string(256 * 1024, request.url.path == "/big" ? 'b' : '?'));
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
};

// A connection whose wait for output cannot be queued ends with its send
// still on the ring; its peer has reset the connection, so the send fails.
// The send's bytes are freed all the same (a leak checker sees any that
// are not), and the next connection is served.
TEST(RuntimeRingOwnershipTest, ASendInFlightWhenItsConnectionEndsIsFreed) {
  if (!OnRings()) GTEST_SKIP() << "no ring here";
  BigReply handler;
  std::atomic<int> active{0};
  RuntimeOptions options;
  options.queues = 1;
  options.refuse_ring_request = [](RuntimeOptions::RingRequest request) {
    return request == RuntimeOptions::RingRequest::kPollOutput;
  };
  Harness h(handler, active, options);
  ASSERT_EQ(h.runtime->Start(), 0);
  auto client = h.Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(Get("/big")));
  ASSERT_TRUE(Eventually(5000, [&] { return handler.entered.load(); }));
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  handler.go.store(true);
  EXPECT_TRUE(Eventually(5000, [&] { return active.load() == 0; })) << active.load() << " open";
  // The slot serves again.
  handler.entered.store(false);
  auto next = h.Connect();
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(next->Send("GET /big HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(Eventually(5000, [&] { return handler.entered.load(); }));
}

// A reply that fits one send: written into the sink whole, so that its
// connection parks with no wait for output.
class OneSendReply : public Handler {
 public:
  void Serve(Response& response, HttpRequest&) override {
    response.Headers().Set("Content-Type", "application/octet-stream");
    (void)response.Write(std::string(kBody, 'r'));
  }
  static constexpr size_t kBody = 60 * 1024;
};

// The server's end of `client`, in this process: the socket whose peer is
// the client; -1 when none is.
int ServerEndOf(int client) {
  sockaddr_storage mine{};
  sockaddr_storage theirs{};
  socklen_t mine_len = sizeof mine;
  socklen_t theirs_len = sizeof theirs;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      ::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return -1;
  }
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (fd == client || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (local_len == theirs_len && peer_len == mine_len && std::memcmp(&local, &theirs, local_len) == 0 &&
        std::memcmp(&peer, &mine, peer_len) == 0) {
      return fd;
    }
  }
  return -1;
}

// The worker's wait goes past the completions of the sends it just handed
// over. A send cut short (the socket takes little, its peer does not read)
// must still end that wait, so that the connection runs to write the
// rest: with the wait's bound far beyond the test's, one that did not would
// leave the reply half-written. The queue's own worker waits without limit.
TEST(RuntimeRingOwnershipTest, AShortSendEndsTheWaitPastItsTurnsSends) {
  if (!OnRings()) GTEST_SKIP() << "no ring here";
  OneSendReply handler;
  std::atomic<int> active{0};
  RuntimeOptions options;
  options.ring_sends_wait_ms = 60000;
  Harness h(handler, active, options);
  ASSERT_EQ(h.runtime->Start(), 0);
  auto client = h.Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(Get("/first")));
  ASSERT_NE(client->ReadReply(false, 5000), "");
  // Room for a fraction of the reply at a time, on both ends.
  const int small = 4096;
  const int server = ServerEndOf(client->fd());
  ASSERT_GE(server, 0);
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->Send(Get("/r")));
    // Read only once the worker waits again, after its short send.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string reply = client->ReadReply(false, 10000);
    ASSERT_NE(reply.find(std::string(OneSendReply::kBody, 'r')), std::string::npos) << "reply " << i << " stalled";
  }
}

}  // namespace
}  // namespace http
