// The connection runtime on its own, over loopback sockets, with a handler
// whose requests can hang the way a file-system call on a dead mount does
// (the thread held where nothing can wake it: tests/support/stuck_thread.h):
// the ceiling on threads, thread starts that fail, a destructor that does
// not wait forever for a hanging worker, and where connections are served:
// on the CPU their client runs on, with nothing held up behind a worker
// that is stuck.
#include "http/runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "http/buffer_pool.h"
#include "platform/cpus.h"
#include "platform/descriptors.h"
#include "platform/io_ring.h"
#include "platform/socket.h"
#include "tests/support/load.h"
#include "tests/support/resident.h"
#include "tests/support/runtime_harness.h"
#include "tests/support/sanitized.h"
#include "tests/support/test_server.h"

namespace http {
namespace {

using support::BodyOf;
using support::Clock;
using support::ElapsedMs;
using support::Eventually;
using support::GateHandler;
using support::Get;
using support::Harness;
using support::PinnedThread;
using support::ProcessThreads;

void ExpectCeilingHolds(Harness& h, GateHandler& handler, int base_workers) {
  const int base_threads = ProcessThreads();
  constexpr int kMax = ConnectionRuntime::kMaxThreads;
  constexpr int kBeyond = 8;

  std::vector<std::unique_ptr<support::Client>> clients;
  for (int i = 0; i < kMax + kBeyond; ++i) {
    clients.push_back(h.Connect());
    ASSERT_NE(clients.back(), nullptr);
    ASSERT_TRUE(clients.back()->Send(Get("/hang/" + std::to_string(i))));
  }
  ASSERT_TRUE(handler.WaitHanging(kMax, 30000)) << handler.Hanging() << " hanging";
  // Ticks that would start more threads, if any could start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(handler.Hanging(), kMax);
  EXPECT_EQ(h.runtime->Threads().workers, kMax);
  EXPECT_EQ(h.runtime->Threads().stuck, kMax);
  EXPECT_LE(ProcessThreads() - base_threads, kMax - base_workers);

  handler.Open();
  for (int i = 0; i < kMax + kBeyond; ++i) {
    EXPECT_EQ(BodyOf(*clients[static_cast<size_t>(i)], 10000), "/hang/" + std::to_string(i));
  }
  // The spares end once they have nothing to do.
  EXPECT_TRUE(Eventually(5000, [&] { return h.runtime->Threads().workers == base_workers; }))
      << h.runtime->Threads().workers << " workers";
}

// More requests hang than the ceiling allows threads: every thread the
// runtime may start hangs, no more are started, the requests beyond wait
// for a worker, and all are answered once the hang ends. With placement,
// the clients run on one CPU, yet their connections spread over the
// queues, so every queue's worker is among those that hang.
TEST(RuntimeTest, ThreadCeilingHoldsWhileRequestsHang) {
  struct Case {
    std::string description;
    unsigned workers;
  };
  for (const Case& c : {Case{"one shared queue", 2}, Case{"placement", 0}}) {
    SCOPED_TRACE(c.description);
    PinnedThread pin(platform::UsableCpus().empty() ? 0 : platform::UsableCpus().back());
    GateHandler handler;
    std::atomic<int> active{0};
    RuntimeOptions options;
    options.workers = c.workers;
    Harness h(handler, active, options);
    ASSERT_EQ(h.runtime->Start(), 0);
    ExpectCeilingHolds(h, handler, h.runtime->Threads().workers);
  }
}

// With placement, a connection is served by the worker pinned to the CPU
// its client ran on when it connected: for a client on each placed CPU in
// turn, every reply on its connection names that CPU.
TEST(RuntimeTest, ConnectionIsServedOnTheCpuItsClientRunsOn) {
  std::vector<int> cpus = platform::UsableCpus();
  if (cpus.empty()) GTEST_SKIP() << "this system places no thread";
  GateHandler handler;
  std::atomic<int> active{0};
  Harness h(handler, active);
  ASSERT_EQ(h.runtime->Start(), 0);
  cpus.resize(static_cast<size_t>(h.runtime->Threads().queues));
  for (int cpu : cpus) {
    SCOPED_TRACE("client on CPU " + std::to_string(cpu));
    PinnedThread pin(cpu);
    ASSERT_TRUE(pin.pinned());
    auto client = h.Connect();
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client->Send(Get("/cpu")));
      EXPECT_EQ(BodyOf(*client, 5000), std::to_string(cpu));
    }
  }
}

// Sends `count` pipelined requests (every fourth for /cpu, the rest for
// /<tag>/<i>) and checks that the replies come whole and in order; returns
// the CPUs the /cpu ones name ("" when a reply was wrong, with a failure).
std::string PipelinedRound(support::Client& client, const std::string& tag, int count) {
  std::string requests;
  for (int i = 0; i < count; ++i) requests += Get(i % 4 == 0 ? "/cpu" : "/" + tag + "/" + std::to_string(i));
  if (!client.Send(requests)) {
    ADD_FAILURE() << tag << ": send failed";
    return "";
  }
  std::string cpus;
  for (int i = 0; i < count; ++i) {
    const std::string reply = client.ReadReply(false, 5000);
    const size_t body = reply.find("\r\n\r\n");
    if (body == std::string::npos) {
      ADD_FAILURE() << tag << ": reply " << i << " of " << count << " missing";
      return "";
    }
    const std::string got = reply.substr(body + 4);
    if (i % 4 == 0) {
      cpus += got + ",";
    } else if (got != "/" + tag + "/" + std::to_string(i)) {
      ADD_FAILURE() << tag << ": reply " << i << " is for " << got;
      return "";
    }
  }
  return cpus;
}

// The CPUs two /cpu replies of a round name when both come from `cpu`.
std::string Twice(int cpu) { return std::to_string(cpu) + "," + std::to_string(cpu) + ","; }

// From a thread pinned to `cpu`, sends pipelined rounds on `client` until
// both /cpu replies of a round name `cpu` (3 s at most); returns the last
// round's CPUs ("" when a reply was wrong or the thread could not be pinned,
// with a failure).
std::string RoundsFromCpu(support::Client& client, int cpu) {
  PinnedThread pin(cpu);
  if (!pin.pinned()) {
    ADD_FAILURE() << "could not pin to CPU " << cpu;
    return "";
  }
  std::string last;
  (void)Eventually(3000, [&] {
    last = PipelinedRound(client, "b", 8);
    return last == Twice(cpu) || last.empty();
  });
  return last;
}

// A connection follows its client: once the client's thread runs on
// another placed CPU, the connection moves to that CPU's queue while it is
// parked between requests, and every pipelined request of it is answered
// whole and in order throughout.
TEST(RuntimeTest, ConnectionFollowsItsClientToAnotherCpu) {
  const std::vector<int> cpus = platform::UsableCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two placed CPUs";
  GateHandler handler;
  std::atomic<int> active{0};
  Harness h(handler, active);
  ASSERT_EQ(h.runtime->Start(), 0);
  const int from = cpus[0];
  const int to = cpus[1];
  std::unique_ptr<support::Client> client;
  {
    PinnedThread pin(from);
    ASSERT_TRUE(pin.pinned());
    client = h.Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(PipelinedRound(*client, "a", 8), Twice(from));
  }
  const std::string last = RoundsFromCpu(*client, to);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last, Twice(to)) << "still served on " << last;
}

// Clients that change CPUs all the time, with pipelined requests on
// several connections each: connections move back and forth under load,
// and no reply is lost, cut or out of order.
TEST(RuntimeTest, ConnectionsMovedUnderLoadLoseAndReorderNothing) {
  const std::vector<int> cpus = platform::UsableCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two placed CPUs";
  GateHandler handler;
  std::atomic<int> active{0};
  Harness h(handler, active);
  ASSERT_EQ(h.runtime->Start(), 0);
  constexpr int kClients = 4;
  constexpr int kConnections = 3;
  std::atomic<int> served_elsewhere{0};  // connections served on more than one CPU
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<std::unique_ptr<support::Client>> mine;
      std::vector<std::string> first_cpu(kConnections);
      std::vector<bool> moved(kConnections, false);
      for (int i = 0; i < kConnections; ++i) mine.push_back(h.Connect());
      for (const auto& client : mine) ASSERT_NE(client, nullptr);
      const auto until = Clock::now() + std::chrono::milliseconds(1500);
      for (int round = 0; Clock::now() < until; ++round) {
        PinnedThread pin(cpus[static_cast<size_t>(c + round) % cpus.size()]);
        for (int n = 0; n < 5; ++n) {
          for (int i = 0; i < kConnections; ++i) {
            const std::string tag = "c" + std::to_string(c) + "k" + std::to_string(i) + "r" + std::to_string(round);
            const std::string served = PipelinedRound(*mine[static_cast<size_t>(i)], tag, 12);
            ASSERT_FALSE(served.empty());
            const std::string cpu = served.substr(0, served.find(','));
            if (first_cpu[i].empty()) first_cpu[i] = cpu;
            moved[i] = moved[i] || served != first_cpu[i] + "," + first_cpu[i] + "," + first_cpu[i] + ",";
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      }
      for (bool m : moved) served_elsewhere.fetch_add(m ? 1 : 0);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(served_elsewhere.load(), 0);
}

// A connection whose old queue's worker is stuck in the file system still
// moves and is served: its client changes CPUs while another request of
// that queue hangs, and its requests are answered from the start (by the
// old queue's spare until the move, then by the new queue's worker).
TEST(RuntimeTest, ConnectionMovesAwayFromAQueueWhoseWorkerIsStuck) {
  const std::vector<int> cpus = platform::UsableCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two placed CPUs";
  GateHandler handler;
  std::atomic<int> active{0};
  Harness h(handler, active);
  ASSERT_EQ(h.runtime->Start(), 0);
  const int from = cpus[0];
  const int to = cpus[1];
  std::unique_ptr<support::Client> client;
  std::unique_ptr<support::Client> hanging;
  {
    PinnedThread pin(from);
    ASSERT_TRUE(pin.pinned());
    client = h.Connect();
    hanging = h.Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_NE(hanging, nullptr);
    ASSERT_EQ(PipelinedRound(*client, "a", 4), std::to_string(from) + ",");
    ASSERT_TRUE(hanging->Send(Get("/hang/1")));
    ASSERT_TRUE(handler.WaitHanging(1, 5000));
  }
  const auto start = Clock::now();
  const std::string last = RoundsFromCpu(*client, to);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last, Twice(to)) << "still served on " << last << " after " << ElapsedMs(start) << " ms";
  handler.Open();
  const std::string reply = hanging->ReadReply(false, 5000);
  EXPECT_NE(reply.find("/hang/1"), std::string::npos) << reply;
}

// A worker stuck in one of the reports a wait gave it does not hold up the
// others: a spare takes over those not yet begun. The queue's worker is
// kept busy (briefly) while the requests come, so that one wait takes them
// together; the first of them hangs.
TEST(RuntimeTest, ReportsTakenTogetherWithAStuckOneAreServed) {
  const std::vector<int> cpus = platform::UsableCpus();
  PinnedThread pin(cpus.empty() ? 0 : cpus.front());
  GateHandler handler;
  std::atomic<int> active{0};
  Harness h(handler, active);
  ASSERT_EQ(h.runtime->Start(), 0);
  auto busy = h.Connect();
  auto hang = h.Connect();
  std::vector<std::unique_ptr<support::Client>> quick;
  for (int i = 0; i < 3; ++i) {
    quick.push_back(h.Connect());
    ASSERT_NE(quick.back(), nullptr);
  }
  ASSERT_NE(busy, nullptr);
  ASSERT_NE(hang, nullptr);
  ASSERT_TRUE(busy->Send(Get("/busy")));
  ASSERT_TRUE(handler.WaitBusy(5000));
  ASSERT_TRUE(hang->Send(Get("/hang")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (size_t i = 0; i < quick.size(); ++i) ASSERT_TRUE(quick[i]->Send(Get("/quick/" + std::to_string(i))));
  handler.EndBusy();
  EXPECT_EQ(BodyOf(*busy, 5000), "/busy");
  ASSERT_TRUE(handler.WaitHanging(1, 5000));
  for (size_t i = 0; i < quick.size(); ++i) {
    EXPECT_EQ(BodyOf(*quick[i], 2000), "/quick/" + std::to_string(i)) << "held up behind the hanging request";
  }
  handler.Open();
  EXPECT_EQ(BodyOf(*hang, 5000), "/hang");
}

// At the thread ceiling no spare can start: the one worker that is still
// free serves everything else. Three queues with a worker each, and a
// ceiling of three threads. The first queue's worker hangs with a report
// of its wait not begun (it took them together, as in the test above); the
// second's hangs too. The third's worker then answers, on every queue,
// the report left unbegun behind the hang, requests on connections that were
// open before, and requests on new connections, even those put on the
// queues whose workers hang.
TEST(RuntimeTest, AtTheCeilingTheFreeWorkerServesEveryQueue) {
  GateHandler handler;
  std::atomic<int> active{0};
  RuntimeOptions options;
  options.max_threads = 3;
  options.queues = 3;
  Harness h(handler, active, options, /*choosing_queues=*/true);
  ASSERT_EQ(h.runtime->Start(), 0);
  ASSERT_EQ(h.runtime->Threads().workers, 3);
  auto busy = h.ConnectTo(0), hang0 = h.ConnectTo(0), unbegun = h.ConnectTo(0), hang1 = h.ConnectTo(1);
  std::vector<std::unique_ptr<support::Client>> old;
  for (size_t queue = 0; queue < 3; ++queue) old.push_back(h.ConnectTo(queue));
  for (const auto* client : {&busy, &hang0, &unbegun, &hang1, &old[0], &old[1], &old[2]}) {
    ASSERT_NE(*client, nullptr);
  }

  ASSERT_TRUE(busy->Send(Get("/busy")));
  ASSERT_TRUE(handler.WaitBusy(5000));
  ASSERT_TRUE(hang0->Send(Get("/hang/0")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(unbegun->Send(Get("/unbegun")));
  handler.EndBusy();
  EXPECT_EQ(BodyOf(*busy, 5000), "/busy");
  ASSERT_TRUE(hang1->Send(Get("/hang/1")));
  ASSERT_TRUE(handler.WaitHanging(2, 5000));

  EXPECT_EQ(BodyOf(*unbegun, 3000), "/unbegun");
  for (size_t queue = 0; queue < 3; ++queue) {
    SCOPED_TRACE("queue " + std::to_string(queue));
    const std::string path = "/old/" + std::to_string(queue);
    ASSERT_TRUE(old[queue]->Send(Get(path)));
    EXPECT_EQ(BodyOf(*old[queue], 3000), path);
    auto fresh = h.ConnectTo(queue);
    ASSERT_NE(fresh, nullptr);
    for (int i = 0; i < 2; ++i) {
      const std::string again = "/new/" + std::to_string(queue) + "/" + std::to_string(i);
      ASSERT_TRUE(fresh->Send(Get(again)));
      EXPECT_EQ(BodyOf(*fresh, 3000), again);
    }
  }
  EXPECT_EQ(h.runtime->Threads().workers, 3);
  EXPECT_EQ(handler.Hanging(), 2);

  handler.Open();
  EXPECT_EQ(BodyOf(*hang0, 5000), "/hang/0");
  EXPECT_EQ(BodyOf(*hang1, 5000), "/hang/1");
}

// A worker that works on the CPU in one report for many ticks is busy, not
// blocked: no spare thread is started for it, yet the report it took in
// the same wait, behind the long one, is not held up: the other queue's
// free worker takes it.
TEST(RuntimeTest, BusyWorkerGetsNoSpareAndHoldsNothingBack) {
  GateHandler handler;
  std::atomic<int> active{0};
  RuntimeOptions options;
  options.queues = 2;
  Harness h(handler, active, options, /*choosing_queues=*/true);
  ASSERT_EQ(h.runtime->Start(), 0);
  ASSERT_EQ(h.runtime->Threads().workers, 2);
  auto busy = h.Connect(), spin = h.Connect(), behind = h.Connect();
  ASSERT_NE(busy, nullptr);
  ASSERT_NE(spin, nullptr);
  ASSERT_NE(behind, nullptr);

  ASSERT_TRUE(busy->Send(Get("/busy")));
  ASSERT_TRUE(handler.WaitBusy(5000));
  ASSERT_TRUE(spin->Send(Get("/spin")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(behind->Send(Get("/behind")));
  const auto start = Clock::now();
  handler.EndBusy();
  EXPECT_EQ(BodyOf(*busy, 5000), "/busy");
  EXPECT_EQ(BodyOf(*behind, 2000), "/behind");
  EXPECT_LT(ElapsedMs(start), 300) << "held up behind the long report";
  int most_workers = 0;
  for (const auto until = start + std::chrono::milliseconds(300); Clock::now() < until;) {
    most_workers = std::max(most_workers, h.runtime->Threads().workers);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(BodyOf(*spin, 5000), "/spin");
  EXPECT_EQ(most_workers, 2) << "a spare started for a busy worker";
}

// Thread starts that fail, forced through the start seam: at most
// `g_starts_left` more succeed (then every one fails).
std::atomic<int> g_starts_left{INT_MAX};
std::atomic<int> g_starts_refused{0};
std::atomic<size_t> g_last_stack_size{0};

int LimitedStart(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*), void* argument) {
  size_t stack = 0;
  if (pthread_attr_getstacksize(attributes, &stack) == 0) g_last_stack_size.store(stack);
  if (g_starts_left.fetch_sub(1) <= 0) {
    g_starts_left.fetch_add(1);
    g_starts_refused.fetch_add(1);
    return EAGAIN;
  }
  return pthread_create(thread, attributes, entry, argument);
}

class RuntimeThreadStartTest : public testing::Test {
 protected:
  void SetUp() override {
    g_starts_left.store(INT_MAX);
    g_starts_refused.store(0);
    // A sanitizer starts a thread of its own with the process's first
    // thread: let that happen before counting.
    std::thread([] {}).join();
    base_threads_ = ProcessThreads();
  }
  static RuntimeOptions Options() {
    RuntimeOptions options;
    options.workers = 2;
    options.start_thread = &LimitedStart;
    return options;
  }
  int base_threads_ = 0;
};

// When the first threads cannot start, Start() fails with the start's
// errno, counts no thread, and the runtime ends cleanly.
TEST_F(RuntimeThreadStartTest, StartFailsWhenItsThreadsCannotStart) {
  struct Case {
    std::string description;
    int starts_left;  // 0: no worker starts; 2: the workers but not the monitor
  };
  for (const Case& c : {Case{"no worker", 0}, Case{"workers but no monitor", 2}}) {
    SCOPED_TRACE(c.description);
    g_starts_left.store(c.starts_left);
    g_starts_refused.store(0);
    GateHandler handler;
    std::atomic<int> active{0};
    auto runtime = std::make_unique<ConnectionRuntime>(handler, active, Options());
    EXPECT_EQ(runtime->Start(), EAGAIN);
    EXPECT_EQ(g_starts_refused.load(), 1);
    EXPECT_EQ(runtime->Threads().workers, c.starts_left);
    const auto start = Clock::now();
    runtime.reset();
    EXPECT_LT(ElapsedMs(start), 2000);
    EXPECT_TRUE(Eventually(2000, [&] { return ProcessThreads() == base_threads_; })) << ProcessThreads();
  }
}

// Spares that cannot start are not counted: the workers' count stays
// their real number, the runtime keeps trying, and once a start succeeds
// the connection that waited is served while the others still hang.
TEST_F(RuntimeThreadStartTest, FailedSpareStartLosesNothingAndIsTriedAgain) {
  GateHandler handler;
  std::atomic<int> active{0};
  Harness h(handler, active, Options());
  ASSERT_EQ(h.runtime->Start(), 0);
  ASSERT_EQ(h.runtime->Threads().workers, 2);
  const size_t stack = g_last_stack_size.load();
  EXPECT_GE(stack, size_t{256} << 10);
  EXPECT_LE(stack, size_t{1} << 20);

  g_starts_left.store(0);
  auto first = h.Connect();
  auto second = h.Connect();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(first->Send(Get("/hang/1")));
  ASSERT_TRUE(second->Send(Get("/hang/2")));
  ASSERT_TRUE(handler.WaitHanging(2, 5000));
  auto waiting = h.Connect();
  ASSERT_NE(waiting, nullptr);
  ASSERT_TRUE(waiting->Send(Get("/quick")));
  // Both workers hang and every spare start fails: the request waits.
  ASSERT_TRUE(Eventually(5000, [] { return g_starts_refused.load() >= 3; })) << g_starts_refused.load();
  EXPECT_EQ(BodyOf(*waiting, 200), "");
  EXPECT_EQ(h.runtime->Threads().workers, 2);
  EXPECT_EQ(h.runtime->Threads().stuck, 2);
  EXPECT_EQ(ProcessThreads(), base_threads_ + 3);  // two workers, the monitor

  g_starts_left.store(INT_MAX);
  const auto start = Clock::now();
  EXPECT_EQ(BodyOf(*waiting, 2000), "/quick");
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_EQ(handler.Hanging(), 2);
  EXPECT_GE(h.runtime->Threads().workers, 3);

  handler.Open();
  EXPECT_EQ(BodyOf(*first, 5000), "/hang/1");
  EXPECT_EQ(BodyOf(*second, 5000), "/hang/2");
}

// Blocks freed by a burst go back once the runtime has stayed idle for a
// second, and only after work came: an idle runtime does not walk the heap
// again and again.
TEST(RuntimeTest, FreedBlocksGoBackAfterASecondIdle) {
  GateHandler handler;
  std::atomic<int> active{0};
  Harness h(handler, active);
  ASSERT_EQ(h.runtime->Start(), 0);
  auto fill_free_list = [] {
    std::vector<char*> blocks;
    for (int i = 0; i < 40; ++i) blocks.push_back(BufferPool::Acquire());
    for (char* block : blocks) BufferPool::Release(block);
    return BufferPool::FreeBlocks() > 0;
  };
  auto served = [&h] {
    auto client = h.Connect();
    return client != nullptr && client->Send(Get("/work")) && BodyOf(*client, 5000) == "/work";
  };
  // Blocks freed before some work (the request, and its client closing
  // with it) are gone a second after it, and heap memory freed anywhere in
  // the process leaves its resident set: given back to the system, not
  // only to the allocator.
  ASSERT_TRUE(fill_free_list());
  constexpr size_t kFreedBytes = size_t{64} << 20;
  auto freed = std::make_unique<support::FreedHeap>(kFreedBytes);
  const size_t held = support::ResidentBytes();
  ASSERT_TRUE(served());
  ASSERT_TRUE(Eventually(10000, [] { return BufferPool::FreeBlocks() == 0; }));
  if (!support::kSanitized) {
    EXPECT_TRUE(Eventually(10000, [held] { return support::ResidentBytes() < held - kFreedBytes / 2; }))
        << "resident " << support::ResidentBytes() << " bytes, " << held << " before the release";
  }
  freed.reset();

  // No work since the last release: the blocks stay.
  ASSERT_TRUE(fill_free_list());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GT(BufferPool::FreeBlocks(), 0u);

  // Work came: a second after it, they are gone.
  ASSERT_TRUE(served());
  EXPECT_TRUE(Eventually(10000, [] { return BufferPool::FreeBlocks() == 0; }));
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

// With few descriptors left, the runtime makes fewer queues, so that at
// least half of them stay for connections, and starts no more workers than
// the CPUs; when not even one queue can be made, Start() says EMFILE. Each
// case runs in a forked child, whose limit is lowered to leave `left`.
TEST(RuntimeTest, FewDescriptorsMakeFewerQueuesAndLeaveHalfForConnections) {
  const auto cpus = static_cast<int>(
      std::min(platform::UsableCpus().size(), static_cast<size_t>(ConnectionRuntime::kMaxQueues)));
  (void)platform::IoRing::Available();  // asked while there are descriptors to spare
  struct Seen {
    int err = -1;
    int queues = 0;
    int workers = 0;
    int left_after = 0;
  };
  for (int left : {2, 8, 12, 24, 40, 1000}) {
    SCOPED_TRACE("left " + std::to_string(left));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      Seen seen;
      GateHandler handler;  // opens descriptors of its own
      // The limit just above the `left`th free descriptor number.
      int soft = 0;
      for (int free = 0; free < left; ++soft) free += ::fcntl(soft, F_GETFD) == -1 ? 1 : 0;
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(soft);
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0 && platform::DescriptorsLeft() == left) {
          std::atomic<int> active{0};
          auto* runtime = new ConnectionRuntime(handler, active);  // not destroyed: the child ends at once
          seen.err = runtime->Start();
          seen.queues = runtime->Threads().queues;
          seen.workers = runtime->Threads().workers;
          seen.left_after = platform::DescriptorsLeft();
        }
      }
      (void)!::write(fds[1], &seen, sizeof seen);
      ::_exit(0);
    }
    ::close(fds[1]);
    Seen seen;
    const bool got = ::read(fds[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(got);
    if (left == 2) {
      EXPECT_EQ(seen.err, EMFILE);
      continue;
    }
    ASSERT_EQ(seen.err, 0);
    EXPECT_GE(seen.left_after, left / 2) << seen.queues << " queues";
    EXPECT_LE(seen.workers, std::max(2, cpus)) << seen.queues << " queues";
    EXPECT_GE(seen.workers, seen.queues);
    if (left == 1000) {
      EXPECT_EQ(seen.queues, cpus);
    }
  }
}

}  // namespace
}  // namespace http
