// Faults and load against the real binary, each test in a network namespace
// of its own: misbehaving clients never delay the others and leave nothing
// behind, files and directories that change under a reply, many concurrent
// keep-alive connections, and a soak of mixed requests.
//
// The heavy tests run a quick form by default. ORVANE_SOAK=full runs the
// full forms (10,000 connections; 1,000,000 requests), which take minutes;
// run them by starting the test binary directly, outside ctest's time limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sanitized.h"
#include "tests/support/load.h"
#include "tests/support/netns.h"
#include "tests/support/test_server.h"

namespace {

using support::DialLoopback;
using support::InNetworkNamespace;
using support::ParseOutcome;
using support::ProcessUsage;
using support::Report;
using support::ReportField;
using support::ServerProcess;
using support::UsageOf;
using support::WireReply;

using support::kSanitized;

// A reply to another client counts as prompt within this bound; a server
// that served one connection at a time would be seconds late or never
// answer.
constexpr int kPromptMs = 1000;

const std::string kGetHello = "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n";

bool FullForm() {
  const char* v = std::getenv("ORVANE_SOAK");
  return v != nullptr && std::string(v) == "full";
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Deterministic file content that differs at every offset in a long run.
std::string Pattern(size_t size, size_t from = 0) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    size_t k = from + i;
    out[i] = static_cast<char>((k ^ (k >> 8) ^ (k >> 16)) * 31 + 7);
  }
  return out;
}

// A file's modification time set to a fixed UTC moment.
bool SetMtime(const std::string& path, int year, int mon, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::timegm(&t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Reads one complete reply from a blocking socket (bytes past it are kept
// in `*rest`). Returns false on close or on `timeout_ms` of silence.
bool ReadOneReply(int fd, bool head_request, WireReply* reply, std::string* rest, int timeout_ms = 3000) {
  std::string buf = std::move(*rest);
  rest->clear();
  for (;;) {
    size_t used = 0;
    ParseOutcome o = support::ParseWireReply(buf, head_request, false, reply, &used);
    if (o == ParseOutcome::kComplete) {
      *rest = buf.substr(used);
      return true;
    }
    if (o == ParseOutcome::kMalformed) return false;
    bool closed = false;
    std::string more = support::ReadSome(fd, timeout_ms, &closed);
    if (more.empty()) {
      if (!closed) return false;
      o = support::ParseWireReply(buf, head_request, true, reply, &used);
      if (o != ParseOutcome::kComplete) return false;
      rest->clear();
      return true;
    }
    buf += more;
  }
}

// A GET of /hello.txt on a fresh connection: "200 hello" when right, and
// the time it took.
std::string ProbeHello(int* ms) {
  int64_t start = NowMs();
  int fd = DialLoopback(8093);
  if (fd < 0) return "connect failed";
  std::string rest;
  WireReply reply;
  bool ok = support::SendAll(fd, "GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
            ReadOneReply(fd, false, &reply, &rest);
  ::close(fd);
  *ms = static_cast<int>(NowMs() - start);
  if (!ok) return "no reply";
  return std::to_string(reply.status) + " " + reply.body;
}

// Starts the server on `root`, answers one request so that start-up work
// (the media-type table) is done, and takes the resting usage.
struct Running {
  explicit Running(const std::string& root) : server({root}) {
    if (!server.WaitListening()) return;
    int ms = 0;
    if (ProbeHello(&ms) != "200 hello") return;
    // A worker started while the first request loaded the media types ends
    // once idle: the resting count is the one that holds still.
    base = UsageOf(server.pid());
    for (int64_t end = NowMs() + 5000; NowMs() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      ProcessUsage now = UsageOf(server.pid());
      if (now.threads == base.threads && now.descriptors == base.descriptors) break;
      base = now;
    }
    ok = base.descriptors > 0 && base.threads > 0;
  }
  // Usage once what the test opened has gone (descriptors and threads back
  // at their resting counts, within `timeout_ms`).
  ProcessUsage Settled(int timeout_ms = 10000) {
    return support::WaitForUsageAtMost(server.pid(), base.descriptors, base.threads, timeout_ms);
  }
  bool Alive() { return server.Wait(0) == -1; }
  ServerProcess server;
  ProcessUsage base;
  bool ok = false;
};

void AddSettled(Report& r, Running& run) {
  ProcessUsage after = run.Settled();
  r.Add("descriptors_back", after.descriptors == run.base.descriptors
                                ? "yes"
                                : "no: " + std::to_string(after.descriptors) + " vs " +
                                      std::to_string(run.base.descriptors));
  r.Add("threads_back", after.threads == run.base.threads
                            ? "yes"
                            : "no: " + std::to_string(after.threads) + " vs " + std::to_string(run.base.threads));
  r.Add("alive", run.Alive() ? "yes" : "no");
  r.Add("stderr", run.server.Errors());
}

// The report of a namespace child that got as far as running the test.
#define ASSERT_SET_UP(report) \
  ASSERT_EQ(ReportField(report, "setup").rfind("<missing: setup>", 0), 0u) << (report)

void ExpectSettled(const std::string& report) {
  EXPECT_EQ(ReportField(report, "descriptors_back"), "yes");
  EXPECT_EQ(ReportField(report, "threads_back"), "yes");
  EXPECT_EQ(ReportField(report, "alive"), "yes");
  EXPECT_EQ(ReportField(report, "stderr"), "");
}

class RobustnessTest : public testing::Test {
 protected:
  RobustnessTest() {
    dir_.Write("hello.txt", "hello");
    dir_.Write("big.bin", Pattern(8 << 20));
  }
  support::TempDir dir_;
};

// ---------------------------------------------------------------------------
// Misbehaving clients: while they hold their connections, another client is
// answered promptly; once they go, the server is back at its resting
// descriptor and thread counts.

struct Misbehaviour {
  std::string description;
  int connections;
  int server_descriptors_each;  // what each holds open in the server
  // Opens the connections and leaves them in their bad state.
  std::function<std::vector<int>(int count)> start;
  std::function<void(const std::vector<int>&)> finish;
};

std::vector<int> OpenSending(int count, const std::string& bytes, size_t read_bytes) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = DialLoopback(8093);
    if (fd < 0) break;
    support::SendAll(fd, bytes);
    if (read_bytes > 0) {
      char buf[4096];
      size_t got = 0;
      while (got < read_bytes) {
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, read_bytes - got), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
    fds.push_back(fd);
  }
  return fds;
}

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}
void ResetAll(const std::vector<int>& fds) {
  for (int fd : fds) support::CloseWithReset(fd);
}

// A third silent, a third stopped inside a head, a third idle after a
// completed keep-alive request.
std::vector<int> OpenIdleMix(int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = DialLoopback(8093);
    if (fd < 0) break;
    if (i % 3 == 1) support::SendAll(fd, "GET /hello.txt HTTP/1.1\r\nHo");
    if (i % 3 == 2) {
      support::SendAll(fd, kGetHello);
      WireReply reply;
      std::string rest;
      if (!ReadOneReply(fd, false, &reply, &rest) || reply.body != "hello") {
        ::close(fd);
        break;
      }
    }
    fds.push_back(fd);
  }
  return fds;
}

const Misbehaviour kMisbehaviours[] = {
    {"ResetMidReply", 20, 2,
     [](int n) { return OpenSending(n, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", 1000); }, ResetAll},
    {"StalledReaderCloses", 20, 2,
     [](int n) { return OpenSending(n, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", 1000); }, CloseAll},
    {"VanishMidHeadWithClose", 20, 1,
     [](int n) { return OpenSending(n, "GET /hello.txt HTTP/1.1\r\nHost: x\r\nAcc", 0); }, CloseAll},
    {"VanishMidHeadWithReset", 20, 1,
     [](int n) { return OpenSending(n, "GET /hello.txt HTTP/1.1\r\nHost: x\r\nAcc", 0); }, ResetAll},
    {"VanishMidBody", 20, 1,
     [](int n) {
       return OpenSending(n, "POST /hello.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789", 0);
     },
     CloseAll},
    {"ThousandsIdle", 3000, 1, OpenIdleMix, CloseAll},
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.description; }

class MisbehavingClientTest : public RobustnessTest, public testing::WithParamInterface<Misbehaviour> {};

TEST_P(MisbehavingClientTest, OthersAreAnsweredAndNothingIsLeftBehind) {
  const Misbehaviour& bad = GetParam();
  std::string report = InNetworkNamespace([&] {
    Report r;
    if (support::RaiseDescriptorLimit(bad.connections + 200) < bad.connections + 200) {
      return r.Add("setup", "descriptor limit too low").Text();
    }
    Running run(dir_.path());
    if (!run.ok) return r.Add("setup", "server did not start").Text();
    std::vector<int> fds = bad.start(bad.connections);
    r.Add("opened", static_cast<long long>(fds.size()));
    // Wait until the server holds every one of them.
    const int expected = run.base.descriptors + bad.connections * bad.server_descriptors_each;
    ProcessUsage during;
    for (int64_t end = NowMs() + 10000; NowMs() < end;) {
      during = UsageOf(run.server.pid());
      if (during.descriptors >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.Add("held_by_server", during.descriptors >= expected ? "all" : std::to_string(during.descriptors));
    int worst = 0;
    std::string probes;
    for (int i = 0; i < 3; ++i) {
      int ms = 0;
      probes += ProbeHello(&ms) + ";";
      worst = std::max(worst, ms);
    }
    r.Add("probes", probes).Add("probe_worst_ms", worst);
    bad.finish(fds);
    AddSettled(r, run);
    return r.Text();
  });
  ASSERT_SET_UP(report);
  EXPECT_EQ(ReportField(report, "opened"), std::to_string(bad.connections));
  EXPECT_EQ(ReportField(report, "held_by_server"), "all");
  EXPECT_EQ(ReportField(report, "probes"), "200 hello;200 hello;200 hello;");
  EXPECT_LT(std::atoi(ReportField(report, "probe_worst_ms").c_str()), kPromptMs) << report;
  ExpectSettled(report);
}

INSTANTIATE_TEST_SUITE_P(Clients, MisbehavingClientTest, testing::ValuesIn(kMisbehaviours),
                         [](const auto& info) { return info.param.description; });

// A client that sends its heads one byte per second, on its first request
// and on a later one of the same connection: others are answered promptly
// meanwhile, and the slow client gets its replies too.
TEST_F(RobustnessTest, OneBytePerSecondDelaysNobody) {
  std::string report = InNetworkNamespace([&] {
    Report r;
    Running run(dir_.path());
    if (!run.ok) return r.Add("setup", "server did not start").Text();
    int slow = DialLoopback(8093);
    std::atomic<bool> done{false};
    std::string slow_replies;
    std::thread slow_client([&] {
      std::string rest;
      for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < 3; ++i) {
          support::SendAll(slow, kGetHello.substr(i, 1));
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        support::SendAll(slow, kGetHello.substr(3));
        WireReply reply;
        slow_replies += ReadOneReply(slow, false, &reply, &rest) ? std::to_string(reply.status) + " " + reply.body
                                                                  : std::string("none");
        slow_replies += ";";
      }
      done = true;
    });
    int worst = 0, probes = 0;
    std::string wrong;
    while (!done) {
      int ms = 0;
      std::string got = ProbeHello(&ms);
      if (got != "200 hello") wrong += got + ";";
      worst = std::max(worst, ms);
      ++probes;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    slow_client.join();
    ::close(slow);
    r.Add("slow_replies", slow_replies).Add("probe_worst_ms", worst).Add("probes", probes);
    r.Add("wrong_probes", wrong);
    AddSettled(r, run);
    return r.Text();
  });
  ASSERT_SET_UP(report);
  EXPECT_EQ(ReportField(report, "slow_replies"), "200 hello;200 hello;");
  EXPECT_GE(std::atoi(ReportField(report, "probes").c_str()), 10) << report;
  EXPECT_EQ(ReportField(report, "wrong_probes"), "");
  EXPECT_LT(std::atoi(ReportField(report, "probe_worst_ms").c_str()), kPromptMs) << report;
  ExpectSettled(report);
}

// ---------------------------------------------------------------------------
// Files and directories that change under a reply.

// Sends `request` on a connection with a small receive buffer, reads only
// the head, lets the server fill the socket buffers, runs `change`, then
// reads what follows: the head's status and length, and the body bytes.
// With the kernel's default buffer limits (at most 4 MiB to send, and the
// 64 KiB asked here to receive) the server has read no more than about
// 4.2 MiB of the file when `change` runs.
struct StalledRead {
  std::string head_status;
  int64_t content_length = -1;
  std::string body;
  bool closed = false;
};

StalledRead ReadAroundChange(int fd, const std::string& request, const std::function<void()>& change,
                             int64_t want_body) {
  StalledRead out;
  support::SendAll(fd, request);
  std::string buf;
  while (buf.find("\r\n\r\n") == std::string::npos) {
    std::string more = support::ReadSome(fd, 3000, &out.closed);
    if (more.empty()) return out;
    buf += more;
  }
  size_t head_end = buf.find("\r\n\r\n") + 4;
  WireReply head;
  size_t used = 0;
  (void)support::ParseWireReply(buf.substr(0, head_end), true, false, &head, &used);
  out.head_status = std::to_string(head.status);
  const std::string length = head.Header("content-length");
  out.content_length = length.empty() ? -1 : std::atoll(length.c_str());
  out.body = buf.substr(head_end);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  change();
  // Read until the connection ends, or the wanted length is in hand and
  // nothing more arrives.
  std::vector<char> chunk(1 << 16);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int idle = static_cast<int64_t>(out.body.size()) >= want_body ? 500 : 5000;
    if (::poll(&p, 1, idle) <= 0) break;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.body.append(chunk.data(), static_cast<size_t>(n));
  }
  return out;
}

// Peers that pipeline requests without ever reading a reply: once the
// socket takes no more of a connection's replies, the server stops taking
// its requests in, so what it holds for each stays small, however much the
// peers push (the rest waits in the kernel, which then stops the peers).
TEST_F(RobustnessTest, PipeliningPeersThatNeverReadHoldLittleMemory) {
  constexpr int kPeers = 16;
  constexpr size_t kPushEach = 6 << 20;
  std::string report = InNetworkNamespace([&] {
    Report r;
    Running run(dir_.path());
    if (!run.ok) return r.Add("setup", "server did not start").Text();
    std::string requests;
    while (requests.size() < 64 * 1024) requests += "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> fds;
    std::vector<size_t> pushed(kPeers, 0);
    for (int i = 0; i < kPeers; ++i) {
      const int fd = DialLoopback(8093);
      if (fd < 0) return r.Add("setup", "no connection").Text();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      fds.push_back(fd);
    }
    // Push until every peer's sends have found no room for a while.
    int64_t last_progress = NowMs();
    while (NowMs() - last_progress < 500) {
      bool any = false;
      for (int i = 0; i < kPeers; ++i) {
        if (pushed[i] >= kPushEach) continue;
        const size_t at = pushed[i] % requests.size();
        const ssize_t n = ::send(fds[i], requests.data() + at, requests.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
          pushed[i] += static_cast<size_t>(n);
          any = true;
        }
      }
      if (any) last_progress = NowMs();
      if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    size_t total = 0;
    for (size_t p : pushed) total += p;
    const ProcessUsage held = UsageOf(run.server.pid());
    r.Add("pushed_kb", static_cast<long>(total / 1024));
    r.Add("rss_growth_kb", held.rss_kb - run.base.rss_kb);
    ResetAll(fds);
    AddSettled(r, run);
    return r.Text();
  });
  ASSERT_SET_UP(report);
  std::cout << "[          ] " << ReportField(report, "pushed_kb") << " KiB pushed, RSS grew by "
            << ReportField(report, "rss_growth_kb") << " KiB" << std::endl;
  // Each holds its read buffer, the bytes of a reply, and on a ring the
  // receive's bound of unread bytes (with what one pass of the receive
  // took beyond it): under 512 KiB, against the megabytes each peer pushed.
  // (The sanitizers' own memory grows with what the program touches.)
  if (!kSanitized) {
    EXPECT_LT(std::atol(ReportField(report, "rss_growth_kb").c_str()), kPeers * 512) << report;
  }
  EXPECT_GT(std::atol(ReportField(report, "pushed_kb").c_str()), kPeers * 1024) << report;
  EXPECT_EQ(ReportField(report, "descriptors_back"), "yes");
  EXPECT_EQ(ReportField(report, "alive"), "yes");
}

// A peer that pipelines far more requests than the server takes in while
// it does not read, and then reads: the server stops taking its requests
// in and takes them up again as the replies leave, many times over, and
// every request is answered once, in order.
TEST_F(RobustnessTest, PipeliningPeerThatReadsLateGetsEveryReplyInOrder) {
  constexpr int kRequests = 40000;
  std::string report = InNetworkNamespace([&] {
    Report r;
    Running run(dir_.path());
    if (!run.ok) return r.Add("setup", "server did not start").Text();
    const int fd = DialLoopback(8093);
    if (fd < 0) return r.Add("setup", "no connection").Text();
    std::string requests;
    for (int i = 0; i < kRequests; ++i) {
      requests += (i % 3 == 2 ? "GET /missing-" : "GET /hello.txt?") + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    std::thread sender([&] { support::SendAll(fd, requests); });
    // Long enough for the server's side to fill and its receive to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string got;
    int replies = 0;
    size_t at = 0;
    std::string order;
    const int64_t end = NowMs() + 30000;
    char buf[65536];
    while (replies < kRequests && NowMs() < end) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      for (;;) {
        WireReply reply;
        size_t used = 0;
        if (support::ParseWireReply(std::string_view(got).substr(at), false, false, &reply, &used) != ParseOutcome::kComplete) break;
        at += used;
        const int want = replies % 3 == 2 ? 404 : 200;
        if (reply.status != want || (want == 200 && reply.body != "hello")) {
          if (order.empty()) order = "reply " + std::to_string(replies) + ": " + std::to_string(reply.status);
        }
        ++replies;
      }
      if (at > (64 << 10)) {
        got.erase(0, at);
        at = 0;
      }
    }
    sender.join();
    r.Add("replies", replies).Add("order", order.empty() ? "ok" : order);
    ::close(fd);
    AddSettled(r, run);
    return r.Text();
  });
  ASSERT_SET_UP(report);
  EXPECT_EQ(ReportField(report, "replies"), std::to_string(kRequests)) << report;
  EXPECT_EQ(ReportField(report, "order"), "ok") << report;
  EXPECT_EQ(ReportField(report, "alive"), "yes");
}

TEST_F(RobustnessTest, FileThatShrinksWhileSentEndsShortAndCloses) {
  constexpr size_t kSize = 32 << 20, kShrunk = 8 << 20;
  std::string path = dir_.Write("shrink.bin", Pattern(kSize));
  std::string report = InNetworkNamespace([&] {
    Report r;
    Running run(dir_.path());
    if (!run.ok) return r.Add("setup", "server did not start").Text();
    int fd = DialLoopback(8093, 64 << 10);
    StalledRead got = ReadAroundChange(
        fd, "GET /shrink.bin HTTP/1.1\r\nHost: x\r\n\r\n",
        [&] { r.Add("truncated", ::truncate(path.c_str(), kShrunk) == 0 ? "yes" : "no"); }, kSize);
    ::close(fd);
    r.Add("status", got.head_status).Add("content_length", got.content_length);
    r.Add("body_size", static_cast<long long>(got.body.size()));
    r.Add("body_is_prefix", got.body == Pattern(got.body.size()) ? "yes" : "no");
    r.Add("closed", got.closed ? "yes" : "no");
    // The next request sees the new size.
    WireReply reply;
    std::string rest;
    int again = DialLoopback(8093);
    support::SendAll(again, "HEAD /shrink.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    r.Add("next_length", ReadOneReply(again, true, &reply, &rest) ? reply.Header("content-length") : "none");
    ::close(again);
    AddSettled(r, run);
    return r.Text();
  });
  ASSERT_SET_UP(report);
  EXPECT_EQ(ReportField(report, "truncated"), "yes");
  EXPECT_EQ(ReportField(report, "status"), "200");
  EXPECT_EQ(ReportField(report, "content_length"), std::to_string(kSize));
  // Everything up to the new end of the file arrives, nothing past it.
  EXPECT_EQ(ReportField(report, "body_size"), std::to_string(kShrunk));
  EXPECT_EQ(ReportField(report, "body_is_prefix"), "yes");
  EXPECT_EQ(ReportField(report, "closed"), "yes");
  EXPECT_EQ(ReportField(report, "next_length"), std::to_string(kShrunk));
  ExpectSettled(report);
}

TEST_F(RobustnessTest, FileThatGrowsWhileSentSendsExactlyItsLengthAndKeepsTheConnection) {
  constexpr size_t kSize = 8 << 20, kGrowth = 1 << 20;
  std::string path = dir_.Write("grow.bin", Pattern(kSize));
  std::string report = InNetworkNamespace([&] {
    Report r;
    Running run(dir_.path());
    if (!run.ok) return r.Add("setup", "server did not start").Text();
    int fd = DialLoopback(8093, 64 << 10);
    StalledRead got = ReadAroundChange(
        fd, "GET /grow.bin HTTP/1.1\r\nHost: x\r\n\r\n",
        [&] {
          int f = ::open(path.c_str(), O_WRONLY | O_APPEND);
          std::string more = Pattern(kGrowth, kSize);
          r.Add("appended", f >= 0 && ::write(f, more.data(), more.size()) == static_cast<ssize_t>(kGrowth)
                                ? "yes"
                                : "no");
          ::close(f);
        },
        kSize);
    r.Add("status", got.head_status).Add("content_length", got.content_length);
    r.Add("body_size", static_cast<long long>(got.body.size()));
    r.Add("body_is_file", got.body == Pattern(kSize) ? "yes" : "no");
    r.Add("closed", got.closed ? "yes" : "no");
    // The same connection carries the next request, which sees the growth.
    WireReply reply;
    std::string rest;
    bool ok = support::SendAll(fd, "GET /grow.bin HTTP/1.1\r\nHost: x\r\n\r\n") &&
              ReadOneReply(fd, false, &reply, &rest, 5000);
    r.Add("next_length", ok ? reply.Header("content-length") : "none");
    r.Add("next_body_is_file", ok && reply.body == Pattern(kSize + kGrowth) ? "yes" : "no");
    ::close(fd);
    AddSettled(r, run);
    return r.Text();
  });
  ASSERT_SET_UP(report);
  EXPECT_EQ(ReportField(report, "appended"), "yes");
  EXPECT_EQ(ReportField(report, "status"), "200");
  EXPECT_EQ(ReportField(report, "content_length"), std::to_string(kSize));
  EXPECT_EQ(ReportField(report, "body_size"), std::to_string(kSize));
  EXPECT_EQ(ReportField(report, "body_is_file"), "yes");
  EXPECT_EQ(ReportField(report, "closed"), "no");
  EXPECT_EQ(ReportField(report, "next_length"), std::to_string(kSize + kGrowth));
  EXPECT_EQ(ReportField(report, "next_body_is_file"), "yes");
  ExpectSettled(report);
}

// A file replaced between two requests of one connection: the second reply
// has the new content, length and modification time, and an
// If-Modified-Since of the old time no longer gives 304.
struct Replacement {
  std::string description;
  std::function<bool(const std::string& dir, const std::string& path, const std::string& content)> replace;
};

bool WriteWhole(const std::string& path, const std::string& content, int flags) {
  int f = ::open(path.c_str(), flags, 0644);
  if (f < 0) return false;
  bool ok = ::write(f, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(f) == 0 && ok;
}

const Replacement kReplacements[] = {
    {"RenamedOver",
     [](const std::string& dir, const std::string& path, const std::string& content) {
       std::string tmp = dir + "/.doc.tmp";
       return WriteWhole(tmp, content, O_WRONLY | O_CREAT | O_TRUNC) && ::rename(tmp.c_str(), path.c_str()) == 0;
     }},
    {"RewrittenInPlace",
     [](const std::string&, const std::string& path, const std::string& content) {
       return WriteWhole(path, content, O_WRONLY | O_TRUNC);
     }},
    {"RemovedAndRecreated",
     [](const std::string&, const std::string& path, const std::string& content) {
       return ::unlink(path.c_str()) == 0 && WriteWhole(path, content, O_WRONLY | O_CREAT | O_EXCL);
     }},
};

void PrintTo(const Replacement& r, std::ostream* os) { *os << r.description; }

class FileReplacedTest : public RobustnessTest, public testing::WithParamInterface<Replacement> {};

TEST_P(FileReplacedTest, NextRequestSeesNewContentSizeAndTime) {
  const std::string first = "first version\n";
  const std::string second = Pattern(100000);
  std::string path = dir_.Write("doc.bin", first);
  ASSERT_TRUE(SetMtime(path, 2001, 1, 1, 0, 0, 0));
  std::string report = InNetworkNamespace([&] {
    Report r;
    Running run(dir_.path());
    if (!run.ok) return r.Add("setup", "server did not start").Text();
    int fd = DialLoopback(8093);
    WireReply a, b, head;
    std::string rest;
    bool ok = support::SendAll(fd, "GET /doc.bin HTTP/1.1\r\nHost: x\r\n\r\n") && ReadOneReply(fd, false, &a, &rest);
    r.Add("first", ok && a.body == first ? "yes" : "no");
    r.Add("first_length", a.Header("content-length")).Add("first_modified", a.Header("last-modified"));
    r.Add("replaced", GetParam().replace(dir_.path(), path, second) && SetMtime(path, 2002, 2, 2, 2, 2, 2) ? "yes"
                                                                                                           : "no");
    ok = support::SendAll(fd, "GET /doc.bin HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " + a.Header("last-modified") +
                                  "\r\n\r\n") &&
         ReadOneReply(fd, false, &b, &rest);
    r.Add("second_status", b.status).Add("second", ok && b.body == second ? "yes" : "no");
    r.Add("second_length", b.Header("content-length")).Add("second_modified", b.Header("last-modified"));
    ok = support::SendAll(fd, "HEAD /doc.bin HTTP/1.1\r\nHost: x\r\n\r\n") && ReadOneReply(fd, true, &head, &rest);
    r.Add("head_length", ok ? head.Header("content-length") : "none");
    ::close(fd);
    AddSettled(r, run);
    return r.Text();
  });
  ASSERT_SET_UP(report);
  EXPECT_EQ(ReportField(report, "first"), "yes");
  EXPECT_EQ(ReportField(report, "first_length"), std::to_string(first.size()));
  EXPECT_EQ(ReportField(report, "first_modified"), "Mon, 01 Jan 2001 00:00:00 GMT");
  EXPECT_EQ(ReportField(report, "replaced"), "yes");
  EXPECT_EQ(ReportField(report, "second_status"), "200");
  EXPECT_EQ(ReportField(report, "second"), "yes");
  EXPECT_EQ(ReportField(report, "second_length"), std::to_string(second.size()));
  EXPECT_EQ(ReportField(report, "second_modified"), "Sat, 02 Feb 2002 02:02:02 GMT");
  EXPECT_EQ(ReportField(report, "head_length"), std::to_string(second.size()));
  ExpectSettled(report);
}

INSTANTIATE_TEST_SUITE_P(Ways, FileReplacedTest, testing::ValuesIn(kReplacements),
                         [](const auto& info) { return info.param.description; });

constexpr char kListingStart[] = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

// Reports carry line feeds as "|".
std::string Flat(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = '|';
  }
  return s;
}

std::string ListingOf(const std::vector<std::string>& sorted_names) {
  std::string page = kListingStart;
  for (const std::string& n : sorted_names) page += "<a href=\"" + n + "\">" + n + "</a>\n";
  return page + "</pre>\n";
}

// A listed directory removed between two requests of a connection: 404
// after it, and the connection goes on.
TEST_F(RobustnessTest, DirectoryRemovedBetweenRequestsIsNotFound) {
  dir_.Write("gone/a.txt", "a");
  dir_.Write("gone/b.txt", "b");
  std::string report = InNetworkNamespace([&] {
    Report r;
    Running run(dir_.path());
    if (!run.ok) return r.Add("setup", "server did not start").Text();
    int fd = DialLoopback(8093);
    WireReply reply;
    std::string rest;
    auto get = [&](const std::string& target) {
      bool ok = support::SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n") &&
                ReadOneReply(fd, false, &reply, &rest);
      return ok ? std::to_string(reply.status) + " " + reply.body : std::string("none");
    };
    r.Add("before", get("/gone/"));
    std::error_code ec;
    std::filesystem::remove_all(dir_.path() + "/gone", ec);
    r.Add("after", get("/gone/")).Add("after_no_slash", get("/gone")).Add("still_serves", get("/hello.txt"));
    ::close(fd);
    AddSettled(r, run);
    return r.Text();
  });
  ASSERT_SET_UP(report);
  EXPECT_EQ(ReportField(report, "before"), Flat("200 " + ListingOf({"a.txt", "b.txt"})));
  EXPECT_EQ(ReportField(report, "after"), "404 404 page not found|");
  EXPECT_EQ(ReportField(report, "after_no_slash"), "404 404 page not found|");
  EXPECT_EQ(ReportField(report, "still_serves"), "200 hello");
  ExpectSettled(report);
}

// A directory removed and re-created over and over while it is listed:
// every reply is a whole, well-formed listing of entries that existed, a
// 404, or the listing failure's 500; or the connection closes without a
// reply. The server never stops and keeps nothing open afterwards.
TEST_F(RobustnessTest, DirectoryRemovedWhileListedNeverBreaksTheServer) {
  std::string report = InNetworkNamespace([&] {
    Report r;
    Running run(dir_.path());
    if (!run.ok) return r.Add("setup", "server did not start").Text();
    const std::string race = dir_.path() + "/race";
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::thread churn([&] {
      while (!stop) {
        ::mkdir(race.c_str(), 0755);
        for (int i = 0; i < 200; ++i) {
          char name[64];
          std::snprintf(name, sizeof name, "/entry-with-a-long-name-%04d.txt", i);
          int f = ::open((race + name).c_str(), O_WRONLY | O_CREAT, 0644);
          if (f >= 0) ::close(f);
        }
        std::error_code ec;
        std::filesystem::remove_all(race, ec);
        ++cycles;
      }
    });
    std::map<std::string, int> outcomes;
    std::string bad;
    int fd = -1;
    std::string rest;
    // At least 3 s and 200 replies, at most 15 s.
    const int64_t start = NowMs();
    int replies = 0;
    for (int64_t t = 0; (t < 3000 || replies < 200) && t < 15000; t = NowMs() - start) {
      if (fd < 0) {
        fd = DialLoopback(8093);
        rest.clear();
      }
      WireReply reply;
      if (!support::SendAll(fd, "GET /race/ HTTP/1.1\r\nHost: x\r\n\r\n") || !ReadOneReply(fd, false, &reply, &rest)) {
        ++outcomes["closed"];
        ::close(fd);
        fd = -1;
        continue;
      }
      std::string kind = std::to_string(reply.status);
      if (reply.status == 200) {
        const std::string& page = reply.body;
        bool whole = page.starts_with(kListingStart) && page.ends_with("</pre>\n");
        std::istringstream lines(page.substr(sizeof kListingStart - 1));
        std::string line, previous;
        while (whole && std::getline(lines, line)) {
          if (line == "</pre>") break;
          // <a href="NAME">NAME</a>, NAME one of the churned entries, in order.
          std::string name = line.substr(9, 31);
          whole = name > previous && line == "<a href=\"" + name + "\">" + name + "</a>" &&
                  name.starts_with("entry-with-a-long-name-0") && name.ends_with(".txt") &&
                  std::atoi(name.substr(23, 4).c_str()) < 200;
          previous = name;
        }
        if (!whole && bad.empty()) bad = page.substr(0, 300);
      } else if (reply.status == 404) {
        if (reply.body != "404 page not found\n" && bad.empty()) bad = reply.body;
      } else if (reply.status == 500) {
        if (reply.body != "Error reading directory\n" && bad.empty()) bad = reply.body;
      } else if (bad.empty()) {
        bad = "status " + kind;
      }
      ++outcomes[kind];
      ++replies;
    }
    stop = true;
    churn.join();
    if (fd >= 0) ::close(fd);
    std::string counts;
    for (const auto& [k, v] : outcomes) counts += k + ":" + std::to_string(v) + " ";
    r.Add("outcomes", counts).Add("cycles", cycles.load()).Add("bad", bad);
    r.Add("replies", replies);
    ProcessUsage after = run.Settled();
    r.Add("descriptors_back", after.descriptors == run.base.descriptors ? "yes" : "no");
    r.Add("threads_back", after.threads == run.base.threads ? "yes" : "no");
    r.Add("alive", run.Alive() ? "yes" : "no");
    // A failed directory read is the one message this may log.
    std::string log = run.server.Errors();
    std::istringstream log_lines(log);
    std::string line, other;
    while (std::getline(log_lines, line)) {
      if (line.find(" http: error reading directory: ") == std::string::npos) other += line + "|";
    }
    r.Add("other_log", other);
    return r.Text();
  });
  ASSERT_SET_UP(report);
  EXPECT_EQ(ReportField(report, "bad"), "") << report;
  EXPECT_GE(std::atoi(ReportField(report, "replies").c_str()), 200) << report;
  EXPECT_GT(std::atoi(ReportField(report, "cycles").c_str()), 5) << report;
  EXPECT_EQ(ReportField(report, "descriptors_back"), "yes");
  EXPECT_EQ(ReportField(report, "threads_back"), "yes");
  EXPECT_EQ(ReportField(report, "alive"), "yes");
  EXPECT_EQ(ReportField(report, "other_log"), "");
  std::cout << "[          ] " << ReportField(report, "outcomes") << "cycles " << ReportField(report, "cycles") << "\n";
}

// ---------------------------------------------------------------------------
// Load: many connections at once, and a long mixed soak.

class LoadTest : public testing::Test {
 protected:
  LoadTest() {
    dir_.Write("hello.txt", "hello");
    small_ = "a small text file\n";
    mid_ = Pattern(65536);
    small_path_ = dir_.Write("small.txt", small_);
    SetMtime(small_path_, 2010, 5, 6, 7, 8, 9);
    dir_.Write("mid.bin", mid_);
    dir_.Write("dir/a.txt", "a");
    dir_.Write("dir/c&d.txt", "c");
    dir_.Mkdir("dir/b dir");
    for (int i = 0; i < 200; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file-%04d.txt", i);
      many_.push_back(name);
      dir_.Write(std::string("many/") + name, "x");
    }
  }

  static std::string Get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
  }

  static std::string Expect(const WireReply& r, int status, const std::string& body) {
    if (r.status != status) return "status " + std::to_string(r.status) + ", want " + std::to_string(status);
    if (r.body != body) return "body of " + std::to_string(r.body.size()) + " bytes differs";
    return "";
  }

  // The request kinds of the soak, weighted by repetition.
  std::vector<support::LoadRequest> Mix() const {
    using support::LoadRequest;
    std::vector<LoadRequest> kinds;
    const std::string small = small_, mid = mid_;
    const std::string listing = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
                                "<a href=\"a.txt\">a.txt</a>\n<a href=\"b%20dir/\">b dir/</a>\n"
                                "<a href=\"c&d.txt\">c&amp;d.txt</a>\n</pre>\n";
    std::string many_page = ListingOf(many_);
    auto add = [&](int weight, LoadRequest req) {
      for (int i = 0; i < weight; ++i) kinds.push_back(req);
    };
    add(12, {"file", Get("/small.txt"), false, false, [=](const WireReply& r) { return Expect(r, 200, small); }});
    add(3, {"file_head", "HEAD /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", true, false, [=](const WireReply& r) {
              if (r.status != 200 || r.Header("content-length") != std::to_string(small.size())) return "bad head";
              return "";
            }});
    add(4, {"file_64k", Get("/mid.bin"), false, false, [=](const WireReply& r) { return Expect(r, 200, mid); }});
    add(5, {"range", Get("/mid.bin", "Range: bytes=100-199\r\n"), false, false, [=](const WireReply& r) {
              std::string e = Expect(r, 206, mid.substr(100, 100));
              if (e.empty() && r.Header("content-range") != "bytes 100-199/65536") e = "content-range";
              return e;
            }});
    add(2, {"range_suffix", Get("/mid.bin", "Range: bytes=-10\r\n"), false, false,
            [=](const WireReply& r) { return Expect(r, 206, mid.substr(65526)); }});
    add(2, {"multirange", Get("/mid.bin", "Range: bytes=0-9,1000-1009\r\n"), false, false, [=](const WireReply& r) {
              if (r.status != 206) return std::string("status ") + std::to_string(r.status);
              if (!r.Header("content-type").starts_with("multipart/byteranges; boundary=")) return std::string("type");
              if (r.body.find(mid.substr(0, 10)) == std::string::npos ||
                  r.body.find(mid.substr(1000, 10)) == std::string::npos ||
                  r.body.find("Content-Range: bytes 1000-1009/65536") == std::string::npos) {
                return std::string("parts");
              }
              return std::string();
            }});
    add(2, {"range_unsatisfiable", Get("/mid.bin", "Range: bytes=70000-\r\n"), false, false,
            [=](const WireReply& r) {
              return r.status == 416 && r.Header("content-range") == "bytes */65536" ? "" : "not 416";
            }});
    add(4, {"listing", Get("/dir/"), false, false, [=](const WireReply& r) { return Expect(r, 200, listing); }});
    add(3, {"listing_chunked", Get("/many/"), false, false, [=](const WireReply& r) {
              std::string e = Expect(r, 200, many_page);
              if (e.empty() && !r.chunked) e = "not chunked";
              return e;
            }});
    add(2, {"redirect_dir", Get("/dir?q=1"), false, false, [](const WireReply& r) {
              return r.status == 301 && r.Header("location") == "dir/?q=1" ? "" : "bad redirect";
            }});
    add(1, {"redirect_index", Get("/dir/index.html"), false, false, [](const WireReply& r) {
              return r.status == 301 && r.Header("location") == "./" ? "" : "bad redirect";
            }});
    add(3, {"not_found", Get("/missing.txt"), false, false,
            [](const WireReply& r) { return Expect(r, 404, "404 page not found\n"); }});
    add(1, {"not_utf8", Get("/%FF"), false, false,
            [](const WireReply& r) { return Expect(r, 404, "404 page not found\n"); }});
    add(1, {"nul_byte", Get("/a%00b"), false, false,
            [](const WireReply& r) { return Expect(r, 404, "404 page not found\n"); }});
    add(2, {"not_modified", Get("/small.txt", "If-Modified-Since: Thu, 06 May 2010 07:08:09 GMT\r\n"), false, false,
            [](const WireReply& r) { return r.status == 304 && r.body.empty() ? "" : "not 304"; }});
    add(1, {"precondition_failed", Get("/small.txt", "If-Unmodified-Since: Thu, 06 May 2010 07:08:08 GMT\r\n"),
            false, false, [](const WireReply& r) { return r.status == 412 ? "" : "not 412"; }});
    add(2, {"post_with_body", "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", false, false,
            [=](const WireReply& r) { return Expect(r, 200, small); }});
    add(1, {"http10_keep_alive", "GET /small.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false,
            [=](const WireReply& r) {
              std::string e = Expect(r, 200, small);
              if (e.empty() && r.Header("connection") != "keep-alive") e = "no keep-alive";
              return e;
            }});
    // Rejected heads end their connection.
    auto rejected = [](const std::string& status_and_detail, const std::string& body) {
      return [=](const WireReply& r) {
        std::string want_code = status_and_detail.substr(0, 3);
        if (std::to_string(r.status) != want_code) return "status " + std::to_string(r.status);
        if (r.body != body) return "body " + r.body;
        return std::string();
      };
    };
    add(1, {"bad_header_name", Get("/", "Bad Name: 1\r\n"), false, true,
            rejected("400", "400 Bad Request: invalid header name")});
    add(1, {"missing_host", "GET /small.txt HTTP/1.1\r\n\r\n", false, true,
            rejected("400", "400 Bad Request: missing required Host header")});
    add(1, {"unsupported_coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", false, true,
            rejected("501", "Unsupported transfer encoding")});
    add(1, {"bad_version", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", false, true,
            rejected("505", "505 HTTP Version Not Supported: unsupported protocol version")});
    add(1, {"garbage", "\x16\x03\x01 garbage\r\n\r\n", false, true, rejected("400", "400 Bad Request")});
    return kinds;
  }

  support::TempDir dir_;
  std::string small_, mid_, small_path_;
  std::vector<std::string> many_;
};

// Every connection open at once, each with one keep-alive GET answered
// correctly; the server's memory per connection is measured while all are
// open, and its descriptors and threads return to rest when they close.
TEST_F(LoadTest, ManyConcurrentKeepAliveConnections) {
  const int connections = FullForm() ? 10000 : 1000;
  std::string report = InNetworkNamespace([&] {
    Report r;
    if (support::RaiseDescriptorLimit(connections + 500) < connections + 500) {
      return r.Add("setup", "descriptor limit too low").Text();
    }
    Running run(dir_.path());
    if (!run.ok) return r.Add("setup", "server did not start").Text();
    std::vector<support::LoadRequest> mix;
    for (const support::LoadRequest& k : Mix()) {
      if (k.name == "file" || k.name == "range" || k.name == "listing" || k.name == "file_64k") mix.push_back(k);
    }
    support::LoadOptions options;
    options.connections = connections;
    options.requests = connections;
    options.timeout_ms = 120000;
    ProcessUsage peak;
    options.at_peak = [&] { peak = UsageOf(run.server.pid()); };
    support::LoadResult result = support::RunLoad(options, mix);
    r.Add("load", result.Summary()).Add("clean", result.Clean() ? "yes" : "no");
    r.Add("replies", result.replies);
    r.Add("peak_descriptors", peak.descriptors - run.base.descriptors);
    r.Add("peak_threads", peak.threads - run.base.threads);
    r.Add("rss_base_kb", run.base.rss_kb).Add("rss_peak_kb", peak.rss_kb);
    r.Add("rss_per_connection_bytes", (peak.rss_kb - run.base.rss_kb) * 1024 / connections);
    r.Add("seconds", std::to_string(result.seconds));
    ProcessUsage after = run.Settled(30000);
    r.Add("rss_after_kb", after.rss_kb);
    r.Add("descriptors_back", after.descriptors == run.base.descriptors ? "yes" : "no");
    r.Add("threads_back", after.threads == run.base.threads ? "yes" : "no");
    r.Add("alive", run.Alive() ? "yes" : "no").Add("stderr", run.server.Errors());
    return r.Text();
  });
  ASSERT_SET_UP(report);
  EXPECT_EQ(ReportField(report, "clean"), "yes") << ReportField(report, "load");
  EXPECT_EQ(ReportField(report, "replies"), std::to_string(connections));
  // Each connection was open in the server at the peak: one socket apiece,
  // and no thread of its own (workers are about one per core, plus one for
  // each operation blocked at that moment).
  EXPECT_EQ(ReportField(report, "peak_descriptors"), std::to_string(connections));
  EXPECT_LE(std::atoi(ReportField(report, "peak_threads").c_str()),
            static_cast<int>(std::thread::hardware_concurrency()) + 8)
      << report;
  if (!kSanitized) {
    // Measured at about 200 bytes per idle connection (tests/e2e/RESULTS.md);
    // the budget leaves room for allocator and kernel variation.
    EXPECT_LT(std::atol(ReportField(report, "rss_per_connection_bytes").c_str()), 4 * 1024) << report;
  }
  ExpectSettled(report);
  std::cout << "[          ] connections " << connections << ", "
            << ReportField(report, "seconds") << " s, RSS " << ReportField(report, "rss_base_kb") << " -> "
            << ReportField(report, "rss_peak_kb") << " -> " << ReportField(report, "rss_after_kb") << " KiB, "
            << ReportField(report, "rss_per_connection_bytes") << " bytes per connection\n";
}

// Rounds of mixed requests over many keep-alive connections, every reply
// checked. Between rounds every connection is closed: the server's
// descriptors and threads must be back at rest each time, and its resident
// memory must not climb from round to round.
TEST_F(LoadTest, SoakOfMixedRequests) {
  const bool full = FullForm();
  const int rounds = full ? 10 : 5;
  const int64_t per_round = full ? 100000 : 10000;
  const int connections = 1000;
  std::string report = InNetworkNamespace([&] {
    Report r;
    if (support::RaiseDescriptorLimit(connections + 500) < connections + 500) {
      return r.Add("setup", "descriptor limit too low").Text();
    }
    Running run(dir_.path());
    if (!run.ok) return r.Add("setup", "server did not start").Text();
    const std::vector<support::LoadRequest> mix = Mix();
    int64_t replies = 0;
    double seconds = 0;
    std::string rounds_text, problems, rss_list;
    std::vector<long> rss_peak;
    bool clean = true, settled = true;
    for (int round = 0; round < rounds; ++round) {
      support::LoadOptions options;
      options.connections = connections;
      options.requests = per_round;
      options.timeout_ms = 240000;
      ProcessUsage peak;
      options.at_peak = [&] { peak = UsageOf(run.server.pid()); };
      support::LoadResult result = support::RunLoad(options, mix);
      replies += result.replies;
      seconds += result.seconds;
      if (!result.Clean()) {
        clean = false;
        if (problems.empty()) problems = result.Summary();
      }
      ProcessUsage after = run.Settled(30000);
      if (after.descriptors != run.base.descriptors || after.threads != run.base.threads) settled = false;
      rss_peak.push_back(peak.rss_kb);
      std::ostringstream line;
      line << "round " << round + 1 << ": " << result.replies << " replies in " << result.seconds
           << " s, max latency " << result.max_latency_ms << " ms, connects " << result.connects
           << ", peak fds +" << peak.descriptors - run.base.descriptors << ", peak RSS " << peak.rss_kb
           << " KiB, after: fds " << after.descriptors << " threads " << after.threads << " RSS " << after.rss_kb
           << " KiB; ";
      rounds_text += line.str();
    }
    r.Add("clean", clean ? "yes" : "no").Add("problems", problems).Add("replies", replies);
    r.Add("settled", settled ? "yes" : "no").Add("rounds", rounds_text);
    r.Add("base", "fds " + std::to_string(run.base.descriptors) + " threads " + std::to_string(run.base.threads) +
                      " RSS " + std::to_string(run.base.rss_kb) + " KiB");
    // Growth of the resident memory under load, from the second round (the
    // first warms the allocator's caches) to the last. Memory at rest
    // between rounds is reported but not compared: with a thousand threads
    // the allocator's arenas keep a few MiB of free memory that varies.
    r.Add("rss_growth_kb", rss_peak.back() - rss_peak[1]);
    r.Add("seconds", std::to_string(seconds));
    r.Add("alive", run.Alive() ? "yes" : "no").Add("stderr", run.server.Errors());
    return r.Text();
  });
  ASSERT_SET_UP(report);
  EXPECT_EQ(ReportField(report, "clean"), "yes") << ReportField(report, "problems");
  EXPECT_EQ(ReportField(report, "replies"), std::to_string(rounds * per_round));
  EXPECT_EQ(ReportField(report, "settled"), "yes") << ReportField(report, "rounds");
  if (!kSanitized) {
    EXPECT_LT(std::atol(ReportField(report, "rss_growth_kb").c_str()), 4096) << ReportField(report, "rounds");
  }
  EXPECT_EQ(ReportField(report, "alive"), "yes");
  EXPECT_EQ(ReportField(report, "stderr"), "");
  std::cout << "[          ] " << ReportField(report, "base") << "\n[          ] "
            << ReportField(report, "rounds") << "\n[          ] " << ReportField(report, "replies") << " replies in "
            << ReportField(report, "seconds") << " s, peak RSS growth from round 2: "
            << ReportField(report, "rss_growth_kb") << " KiB\n";
}

// ---------------------------------------------------------------------------
// In process: a handler that reads the request body through the "100
// Continue" reader on a thread of its own while it writes the reply. The
// interim reply is whole and ahead of the final one, or absent; never inside
// it. Under ThreadSanitizer this checks the reader's locking.

class RacingBodyReader : public http::Handler {
 public:
  int64_t BodyBytesWanted(const http::HttpRequest&) const override { return 64; }
  void Serve(http::Response& response, http::HttpRequest&) override {
    std::string body;
    std::thread reader([&] {
      char buf[64];
      long n;
      while ((n = response.ReadBody(buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(n));
    });
    response.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    (void)response.Write("reply ");
    reader.join();
    (void)response.Write(body);
  }
};

TEST(ContinueReaderTest, ReaderOnAnotherThreadNeverSplitsTheReply) {
  RacingBodyReader handler;
  support::TestServer server(handler);
  std::map<std::string, int> outcomes;
  std::string wrong;
  int fd = -1;
  std::string rest;
  for (int i = 0; i < 300 && wrong.empty(); ++i) {
    if (fd < 0) {
      fd = DialLoopback(server.port());
      rest.clear();
      int on = 1;  // the body goes out at once, not after the head's ACK
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::SendAll(
        fd, "POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // Vary the moment the body follows so that either thread can be first.
    if (i % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
    ASSERT_TRUE(support::SendAll(fd, "abcde"));
    WireReply reply;
    if (!ReadOneReply(fd, false, &reply, &rest)) {
      wrong = "no reply in round " + std::to_string(i);
      break;
    }
    std::string kind = "final only";
    if (reply.status == 100) {
      kind = "continue first";
      if (!ReadOneReply(fd, false, &reply, &rest)) {
        wrong = "no final reply in round " + std::to_string(i);
        break;
      }
    }
    if (reply.status != 200 || reply.body != "reply abcde") {
      wrong = "round " + std::to_string(i) + ": " + std::to_string(reply.status) + " " + reply.body;
    }
    ++outcomes[kind];
    // A reply that went out before the body was read ends the connection.
    if (reply.Header("connection") == "close") {
      ::close(fd);
      fd = -1;
      ++outcomes["closed after"];
    }
  }
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(wrong, "");
  std::cout << "[          ]";
  for (const auto& [k, v] : outcomes) std::cout << " " << k << ": " << v << ";";
  std::cout << "\n";
}

}  // namespace
