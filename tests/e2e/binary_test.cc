// The real binary on its fixed address 127.0.0.1:8093, each test in a
// network namespace of its own: command line, start-up, signals, and the
// accept back-off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpus.h"
#include "platform/descriptor_table.h"
#include "platform/io_ring.h"
#include "tests/support/load.h"
#include "tests/support/netns.h"
#include "tests/support/test_server.h"

namespace {

using support::ExchangeLoopback;
using support::InNetworkNamespace;
using support::ServerOptions;
using support::ServerProcess;

const std::string kGetFile = "GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::string StatusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// Reports from the namespace child are lines "name=value".
std::string Line(const std::string& name, const std::string& value) { return name + "=" + value + "\n"; }

std::string Field(const std::string& report, const std::string& name) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "<missing: " + name + "> in report: " + report;
}

class BinaryTest : public testing::Test {
 protected:
  BinaryTest() { dir_.Write("hello.txt", "hello"); }
  support::TempDir dir_;
};

TEST(BinaryUsageTest, NoArgumentPrintsUsageAndExits2) {
  std::string cmd = std::string(ORVANE_SERVER_BINARY) + " 2>&1; echo \"status=$?\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  EXPECT_EQ(out, "usage: OrvaneLocalHTTPServer ROOT\nstatus=2\n");
}

TEST_F(BinaryTest, ServesRootIgnoringExtraArgumentsAndPrintsNothing) {
  std::string report = InNetworkNamespace([&] {
    ServerProcess server({dir_.path(), "extra", "args"});
    if (!server.WaitListening()) return Line("listening", "no");
    std::string raw = ExchangeLoopback(8093, kGetFile);
    std::string r = Line("status", StatusLine(raw)) + Line("body_ok", raw.ends_with("\r\n\r\nhello") ? "yes" : "no");
    ::kill(server.pid(), SIGTERM);
    int status = server.Wait(3000);
    r += Line("killed_by_term", WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? "yes" : "no");
    r += Line("stdout", server.Output()) + Line("stderr", server.Errors());
    return r;
  });
  EXPECT_EQ(Field(report, "status"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Field(report, "body_ok"), "yes");
  EXPECT_EQ(Field(report, "killed_by_term"), "yes");
  EXPECT_EQ(Field(report, "stdout"), "");
  EXPECT_EQ(Field(report, "stderr"), "");
}

// Whether the process holds a ring: an io_uring descriptor among its own.
bool HoldsRing(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[256];
    const ssize_t n = ::readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).find("io_uring") != std::string::npos) return true;
  }
  return false;
}

// Where the kernel refuses rings (a seccomp filter here), the server serves
// through its poller, chosen at start-up, exactly as with a ring.
TEST_F(BinaryTest, ServesTheSameWithAndWithoutARing) {
  std::string report = InNetworkNamespace([&] {
    std::string r;
    for (bool refused : {false, true}) {
      const std::string prefix = refused ? "refused_" : "allowed_";
      ServerOptions options;
      if (refused) options.RingRefused();
      ServerProcess server({dir_.path()}, options);
      if (!server.WaitListening()) return r + Line(prefix + "listening", "no");
      std::string raw = ExchangeLoopback(8093, kGetFile);
      r += Line(prefix + "status", StatusLine(raw)) + Line(prefix + "body_ok", raw.ends_with("\r\n\r\nhello") ? "yes" : "no");
      r += Line(prefix + "ring", HoldsRing(server.pid()) ? "yes" : "no");
      ::kill(server.pid(), SIGTERM);
      (void)server.Wait(3000);
      r += Line(prefix + "stderr", server.Errors());
    }
    return r;
  });
  for (const char* prefix : {"allowed_", "refused_"}) {
    SCOPED_TRACE(prefix);
    const std::string p = prefix;
    EXPECT_EQ(Field(report, p + "status"), "HTTP/1.1 200 OK");
    EXPECT_EQ(Field(report, p + "body_ok"), "yes");
    EXPECT_EQ(Field(report, p + "stderr"), "");
  }
  EXPECT_EQ(Field(report, "refused_ring"), "no");
#if ORVANE_RING_DEFAULT
  if (platform::IoRing::Available()) {
    EXPECT_EQ(Field(report, "allowed_ring"), "yes");
  }
#endif
}

TEST_F(BinaryTest, EmptyAndOptionLikeRootsAreDirectories) {
  std::string report = InNetworkNamespace([&] {
    std::string r;
    {
      ServerProcess server({""}, ServerOptions().InDirectory(dir_.path()));
      if (!server.WaitListening()) return Line("listening", "no");
      r += Line("empty_root", StatusLine(ExchangeLoopback(8093, kGetFile)));
    }
    {
      ServerProcess server({"-h"}, ServerOptions().InDirectory(dir_.path()));
      if (!server.WaitListening()) return Line("listening", "no");
      r += Line("dash_h_missing", StatusLine(ExchangeLoopback(8093, kGetFile)));
      r += Line("dash_h_output", server.Output() + server.Errors());
    }
    return r;
  });
  EXPECT_EQ(Field(report, "empty_root"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Field(report, "dash_h_missing"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Field(report, "dash_h_output"), "");
}

TEST_F(BinaryTest, MissingRootStartsAndAnswers404) {
  std::string report = InNetworkNamespace([&] {
    ServerProcess server({dir_.path() + "/does-not-exist"});
    if (!server.WaitListening()) return Line("listening", "no");
    return Line("status", StatusLine(ExchangeLoopback(8093, kGetFile)));
  });
  EXPECT_EQ(Field(report, "status"), "HTTP/1.1 404 Not Found");
}

TEST_F(BinaryTest, SecondCopyExitsSilentlyWithZero) {
  std::string report = InNetworkNamespace([&] {
    ServerProcess first({dir_.path()});
    if (!first.WaitListening()) return Line("listening", "no");
    ServerProcess second({dir_.path()});
    int status = second.Wait(5000);
    std::string r = Line("second_exit", WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "not exited");
    r += Line("second_output", second.Output() + second.Errors());
    r += Line("first_serves", StatusLine(ExchangeLoopback(8093, kGetFile)));
    return r;
  });
  EXPECT_EQ(Field(report, "second_exit"), "0");
  EXPECT_EQ(Field(report, "second_output"), "");
  EXPECT_EQ(Field(report, "first_serves"), "HTTP/1.1 200 OK");
}

TEST_F(BinaryTest, ListensOnIpv4LoopbackOnly) {
  std::string report = InNetworkNamespace([&] {
    ServerProcess server({dir_.path()});
    if (!server.WaitListening()) return Line("listening", "no");
    int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(8093);
    addr.sin6_addr = in6addr_loopback;
    bool v6 = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return Line("v6_connected", v6 ? "yes" : "no");
  });
  EXPECT_EQ(Field(report, "v6_connected"), "no");
}

TEST_F(BinaryTest, Signals) {
  std::string report = InNetworkNamespace([&] {
    std::string r;
    {
      ServerProcess server({dir_.path()});
      if (!server.WaitListening()) return Line("listening", "no");
      for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGWINCH, SIGURG, SIGPROF}) ::kill(server.pid(), sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r += Line("after_ignored", StatusLine(ExchangeLoopback(8093, kGetFile)));
      ::kill(server.pid(), SIGINT);
      int status = server.Wait(3000);
      r += Line("int", WIFSIGNALED(status) ? std::to_string(WTERMSIG(status)) : "not signalled");
    }
    {
      ServerProcess server({dir_.path()});
      if (!server.WaitListening()) return Line("listening", "no");
      ::kill(server.pid(), SIGQUIT);
      int status = server.Wait(3000);
      r += Line("quit_exit", WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "not exited");
      r += Line("quit_dump", server.Errors().rfind("SIGQUIT: quit\n", 0) == 0 ? "yes" : "no");
    }
    return r;
  });
  EXPECT_EQ(Field(report, "after_ignored"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Field(report, "int"), std::to_string(SIGINT));
  EXPECT_EQ(Field(report, "quit_exit"), "2");
  EXPECT_EQ(Field(report, "quit_dump"), "yes");
}

TEST_F(BinaryTest, PeerResetMidReplyDoesNotEndTheProgram) {
  dir_.Write("big.bin", std::string(8 << 20, 'b'));
  std::string report = InNetworkNamespace([&] {
    ServerProcess server({dir_.path()});
    if (!server.WaitListening()) return Line("listening", "no");
    for (int i = 0; i < 5; ++i) {
      int s = support::ConnectLoopback(8093);
      if (s < 0) return Line("connect", "failed");
      std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
      (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[1000];
      (void)::recv(s, buf, sizeof buf, 0);
      linger lg{1, 0};  // close with a reset
      ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string r = Line("alive", server.Wait(0) == -1 ? "yes" : "no");
    r += Line("still_serves", StatusLine(ExchangeLoopback(8093, kGetFile)));
    r += Line("stderr", server.Errors());
    return r;
  });
  EXPECT_EQ(Field(report, "alive"), "yes");
  EXPECT_EQ(Field(report, "still_serves"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Field(report, "stderr"), "");
}

// With the descriptor limit exhausted the accept loop backs off 5 ms,
// 10 ms, ... up to 1 s, logging each retry; once descriptors are free it
// serves again and the next exhaustion starts again at 5 ms.
TEST_F(BinaryTest, AcceptBackOffOnDescriptorExhaustion) {
  std::string report = InNetworkNamespace([&] {
    ServerProcess server({dir_.path()}, ServerOptions().MaxFiles(12));
    if (!server.WaitListening()) return Line("listening", "no");
    auto open_idle = [](int n) {
      std::vector<int> fds;
      for (int i = 0; i < n; ++i) fds.push_back(support::ConnectLoopback(8093));
      return fds;
    };
    // Let the connection of the readiness probe end first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<int> idle = open_idle(12);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    for (int fd : idle) {
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::string r = Line("serves_again", StatusLine(ExchangeLoopback(8093, kGetFile, 3000)));
    std::string log = server.Errors();
    std::regex line_re("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: Accept error: accept tcp 127\\.0\\.0\\.1:8093: "
                       "accept: too many open files; retrying in (\\w+)\n");
    std::string delays;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line_re); it != std::sregex_iterator(); ++it) {
      delays += (*it)[1].str() + " ";
    }
    r += Line("delays", delays);
    r += Line("log_is_only_accept_lines", std::regex_replace(log, line_re, "").empty() ? "yes" : "no: " + log);
    std::vector<int> again = open_idle(12);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int fd : again) {
      if (fd >= 0) ::close(fd);
    }
    std::string later = server.Errors().substr(log.size());
    r += Line("restarts_at_5ms", later.find("retrying in 5ms\n") != std::string::npos ? "yes" : "no: " + later);
    return r;
  });
  EXPECT_EQ(Field(report, "serves_again"), "HTTP/1.1 200 OK");
  std::string delays = Field(report, "delays");
  // A descriptor freed meanwhile (a probe connection ending) restarts the
  // back-off, so the full doubling run must appear, not necessarily first.
  EXPECT_NE(delays.find("5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s "), std::string::npos) << delays;
  EXPECT_EQ(Field(report, "log_is_only_accept_lines"), "yes");
  EXPECT_EQ(Field(report, "restarts_at_5ms"), "yes");
}

// The descriptor table is grown to the descriptor limit (at most
// platform::kMostReservedDescriptors) before the first connection, while
// the process has one thread: grown later, each doubling would wait for
// the kernel with its threads and hold up a burst of accepts.
TEST_F(BinaryTest, DescriptorTableIsGrownBeforeTheFirstConnection) {
  std::string report = InNetworkNamespace([&] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t most = platform::kMostReservedDescriptors;
    std::string r = Line("room", std::to_string(std::min(limit.rlim_cur, most)));
    ServerProcess server({dir_.path()});
    if (!server.WaitListening()) return r + Line("listening", "no");
    std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("FDSize:", 0) == 0) r += Line("table", std::to_string(std::stol(line.substr(7))));
    }
    return r;
  });
  const std::string table = Field(report, "table");
  ASSERT_EQ(table.find("<missing"), std::string::npos) << table;
  EXPECT_GE(std::stol(table), std::stol(Field(report, "room")));
}

// With few descriptors, whatever the CPU count: the server stays up, holds
// connections with at least half of the descriptors it had once listening
// (its own queues take no more, down to one shared queue), and when they
// run out it backs off and logs like any accept loop, then serves again.
struct FewDescriptors {
  int limit;
  int cpus;
};

class BinaryFewDescriptorsTest : public BinaryTest, public testing::WithParamInterface<FewDescriptors> {};

// Reads one whole reply from `fd` (keep-alive): its status, or 0 when none
// came within `timeout_ms`.
int ReadOneReply(int fd, int timeout_ms) {
  std::string got;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    support::WireReply reply;
    size_t used = 0;
    if (support::ParseWireReply(got, false, false, &reply, &used) == support::ParseOutcome::kComplete) {
      return reply.status;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST_P(BinaryFewDescriptorsTest, StaysUpServesAndBacksOff) {
  const FewDescriptors c = GetParam();
  if (platform::UsableCpus().size() < static_cast<size_t>(c.cpus)) {
    GTEST_SKIP() << "this process may use fewer than " << c.cpus << " CPUs";
  }
  std::string report = InNetworkNamespace([&] {
    ServerProcess server({dir_.path()}, ServerOptions().MaxFiles(c.limit).OnCpus(c.cpus));
    if (!server.WaitListening()) return Line("listening", "no (ended), log: " + server.Errors());
    // Let the connection of the readiness probe end first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string r = Line("first", StatusLine(ExchangeLoopback(8093, kGetFile, 3000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = server.Wait(0);
    if (status != -1) {
      return r + Line("running", "no: ended with status " +
                                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ", log: " +
                                     server.Errors());
    }
    r += Line("running", "yes");
    // Keep-alive connections, one request each, until one is not answered:
    // its accept found no descriptor. The last one taken may find none for
    // its file either, and is answered 404.
    const std::string keep = "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> held;
    int answered = 0;
    std::string statuses;
    while (static_cast<int>(held.size()) <= c.limit) {
      int fd = support::ConnectLoopback(8093);
      if (fd < 0) break;
      held.push_back(fd);
      (void)::send(fd, keep.data(), keep.size(), MSG_NOSIGNAL);
      int got = ReadOneReply(fd, 2000);
      if (got == 0) break;
      statuses += std::to_string(got) + " ";
      ++answered;
    }
    r += Line("answered", std::to_string(answered));
    r += Line("statuses", statuses);
    bool logged = false;
    for (int waited = 0; waited < 3000 && !logged; waited += 20) {
      logged = server.Errors().find("retrying in") != std::string::npos;
      if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r += Line("running_when_out", server.Wait(0) == -1 ? "yes" : "no");
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r += Line("serves_again", StatusLine(ExchangeLoopback(8093, kGetFile, 3000)));
    std::string log = server.Errors();
    std::regex line_re("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: Accept error: accept tcp 127\\.0\\.0\\.1:8093: "
                       "accept: too many open files; retrying in (\\w+)\n");
    std::smatch first;
    r += Line("first_delay", std::regex_search(log, first, line_re) ? first[1].str() : "none: " + log);
    r += Line("log_is_only_accept_lines", std::regex_replace(log, line_re, "").empty() ? "yes" : "no: " + log);
    return r;
  });
  EXPECT_EQ(Field(report, "first"), "HTTP/1.1 200 OK");
  ASSERT_EQ(Field(report, "running"), "yes");
  // Once listening, the process holds its three standard streams and the
  // listener.
  const int free_then = c.limit - 4;
  EXPECT_GE(std::stoi(Field(report, "answered")), free_then / 2) << Field(report, "statuses");
  EXPECT_EQ(Field(report, "running_when_out"), "yes");
  EXPECT_EQ(Field(report, "first_delay"), "5ms");
  EXPECT_EQ(Field(report, "serves_again"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Field(report, "log_is_only_accept_lines"), "yes");
}

std::vector<FewDescriptors> FewDescriptorCases() {
  std::vector<FewDescriptors> cases;
  for (int limit : {12, 16, 32, 64}) {
    for (int cpus : {1, 2, 4, 8, 14}) cases.push_back({limit, cpus});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(LimitAndCpus, BinaryFewDescriptorsTest, testing::ValuesIn(FewDescriptorCases()),
                         [](const testing::TestParamInfo<FewDescriptors>& info) {
                           return "Files" + std::to_string(info.param.limit) + "Cpus" +
                                  std::to_string(info.param.cpus);
                         });

// Below what even one queue needs, the server does not end: it backs off
// and logs as when accepting finds no descriptor, and serves once the
// limit is raised from outside.
TEST_F(BinaryTest, NoDescriptorForTheRuntimeBacksOffUntilTheLimitIsRaised) {
  std::string report = InNetworkNamespace([&] {
    ServerProcess server({dir_.path()}, ServerOptions().MaxFiles(6, 32));
    if (!server.WaitListening()) return Line("listening", "no (ended), log: " + server.Errors());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::string r = Line("running", server.Wait(0) == -1 ? "yes" : "no, log: " + server.Errors());
    std::string before = server.Errors();
    rlimit raised{32, 32};
    if (::prlimit(server.pid(), RLIMIT_NOFILE, &raised, nullptr) != 0) return r + Line("prlimit", "failed");
    r += Line("served", StatusLine(ExchangeLoopback(8093, kGetFile, 3000)));
    std::regex line_re("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: Accept error: accept tcp 127\\.0\\.0\\.1:8093: "
                       "accept: too many open files; retrying in (\\w+)\n");
    std::string delays;
    for (auto it = std::sregex_iterator(before.begin(), before.end(), line_re); it != std::sregex_iterator(); ++it) {
      delays += (*it)[1].str() + " ";
    }
    r += Line("delays", delays);
    std::string log = server.Errors();
    r += Line("log_is_only_accept_lines", std::regex_replace(log, line_re, "").empty() ? "yes" : "no: " + log);
    return r;
  });
  ASSERT_EQ(Field(report, "running"), "yes");
  EXPECT_EQ(Field(report, "delays").rfind("5ms 10ms 20ms 40ms ", 0), 0u) << Field(report, "delays");
  EXPECT_EQ(Field(report, "served"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Field(report, "log_is_only_accept_lines"), "yes");
}

// A message to a standard error whose reader has gone ends the process by
// SIGPIPE, while a peer that goes away never does (tested above). That holds
// also when the program was started with SIGPIPE ignored.
TEST_F(BinaryTest, BrokenStandardErrorEndsTheProcessOnFirstMessage) {
  for (bool pipe_ignored_at_start : {false, true}) {
    SCOPED_TRACE(pipe_ignored_at_start ? "SIGPIPE ignored at start" : "SIGPIPE default at start");
    std::string report = InNetworkNamespace([&] {
      std::vector<int> ignored;
      if (pipe_ignored_at_start) ignored.push_back(SIGPIPE);
      ServerProcess server({dir_.path()}, ServerOptions().MaxFiles(12).BrokenStderr().Ignoring(ignored));
      if (!server.WaitListening()) return Line("listening", "no");
      // Let the connection of the readiness probe end first: in sanitizer
      // builds the first end of a connection checks dynamic types, and that
      // check needs a free descriptor.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Exhausting the descriptors makes the accept loop write its first
      // message to standard error.
      std::vector<int> fds;
      for (int i = 0; i < 12; ++i) fds.push_back(support::ConnectLoopback(8093));
      int status = server.Wait(3000);
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
      return Line("signal", WIFSIGNALED(status) ? std::to_string(WTERMSIG(status)) : "none");
    });
    EXPECT_EQ(Field(report, "signal"), std::to_string(SIGPIPE));
  }
}

// The log's time is the local one even when the first message is written
// with every descriptor in use, so that the zone's file could not be opened
// then. Asia/Kolkata is read from a zone file and is UTC+5:30 all year.
TEST_F(BinaryTest, LogTimeIsLocalWhenTheFirstMessageFindsNoFreeDescriptor) {
  ASSERT_EQ(::access("/usr/share/zoneinfo/Asia/Kolkata", R_OK), 0) << "the tzdata package is missing";
  std::string report = InNetworkNamespace([&] {
    ::setenv("TZ", "Asia/Kolkata", 1);
    ServerProcess server({dir_.path()}, ServerOptions().MaxFiles(12));
    if (!server.WaitListening()) return Line("listening", "no");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::time_t before = std::time(nullptr);
    std::vector<int> fds;
    for (int i = 0; i < 12; ++i) fds.push_back(support::ConnectLoopback(8093));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::time_t after = std::time(nullptr);
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    std::string log = server.Errors();
    return Line("before", std::to_string(before)) + Line("after", std::to_string(after)) +
           Line("first", log.substr(0, log.find('\n')));
  });
  std::string first = Field(report, "first");
  ASSERT_NE(first.find(" http: Accept error: "), std::string::npos) << report;
  std::tm logged{};
  ASSERT_EQ(std::sscanf(first.c_str(), "%d/%d/%d %d:%d:%d", &logged.tm_year, &logged.tm_mon, &logged.tm_mday,
                        &logged.tm_hour, &logged.tm_min, &logged.tm_sec),
            6)
      << first;
  logged.tm_year -= 1900;
  logged.tm_mon -= 1;
  std::time_t as_utc = ::timegm(&logged) - (5 * 3600 + 30 * 60);
  EXPECT_GE(as_utc, std::stol(Field(report, "before"))) << first;
  EXPECT_LE(as_utc, std::stol(Field(report, "after"))) << first;
}

// Started with standard streams closed, the program fills them with
// /dev/null, so neither the listener nor any connection takes their
// numbers, and no client gets a log line in its stream, also when
// accepting fails for lack of descriptors and the log is written.
TEST_F(BinaryTest, ClosedStandardStreamsAreNeverHandedToSockets) {
  struct Case {
    std::string description;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"output and errors closed", {1, 2}},
      {"all three closed", {0, 1, 2}},
      {"errors closed", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::string report = InNetworkNamespace([&] {
      ServerProcess server({dir_.path()}, ServerOptions().MaxFiles(16).Closing(c.closed));
      if (!server.WaitListening()) return Line("listening", "no");
      // In sanitizer builds the first call through each dynamic type is
      // checked, and that check needs two free descriptors: make both
      // replies once while there are some.
      (void)ExchangeLoopback(8093, kGetFile);
      (void)ExchangeLoopback(8093, "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Sixteen clients at once exhaust the descriptors: accepting fails and
      // is logged until replies free some.
      std::vector<int> fds;
      for (int i = 0; i < 16; ++i) {
        int fd = support::ConnectLoopback(8093);
        if (fd >= 0) (void)::send(fd, kGetFile.data(), kGetFile.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
      }
      std::string r;
      std::string low_sockets;
      std::string proc = "/proc/" + std::to_string(server.pid());
      for (int fd = 0; fd <= 2; ++fd) {
        char link[256] = {};
        ssize_t n = ::readlink((proc + "/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        std::string target(link, n > 0 ? static_cast<size_t>(n) : 0);
        if (target.starts_with("socket:") || target.starts_with("anon_inode:")) {
          low_sockets += std::to_string(fd) + "->" + target + " ";
        }
        if (std::find(c.closed.begin(), c.closed.end(), fd) == c.closed.end()) continue;
        std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
        std::string key, flags;
        while (info >> key && key != "flags:") {
        }
        info >> flags;
        int access = static_cast<int>(std::stol(flags.empty() ? "-1" : flags, nullptr, 8)) & O_ACCMODE;
        r += Line("fd" + std::to_string(fd),
                  target + (access == O_RDONLY ? " r" : access == O_WRONLY ? " w" : " other"));
      }
      r += Line("low_sockets", low_sockets);
      // A whole reply and nothing else: the file, or, when opening it found
      // no free descriptor either, the not-found reply.
      int good = 0;
      std::string bad;
      for (int fd : fds) {
        std::string got = fd >= 0 ? support::ReadUntilClosed(fd, 5000) : "";
        if (fd >= 0) ::close(fd);
        support::WireReply reply;
        size_t used = 0;
        bool whole = support::ParseWireReply(got, false, true, &reply, &used) == support::ParseOutcome::kComplete &&
                     used == got.size();
        if (whole && ((reply.status == 200 && reply.body == "hello") ||
                      (reply.status == 404 && reply.body == "404 page not found\n"))) {
          ++good;
        } else {
          bad = got;
        }
      }
      r += Line("replies", std::to_string(good) + (bad.empty() ? "" : " bad: " + bad));
      return r;
    });
    for (int fd : c.closed) {
      EXPECT_EQ(Field(report, "fd" + std::to_string(fd)), fd == 0 ? "/dev/null r" : "/dev/null w") << fd;
    }
    EXPECT_EQ(Field(report, "low_sockets"), "");
    EXPECT_EQ(Field(report, "replies"), "16");
  }
}

// A launcher that detaches the program may leave SIGINT and SIGHUP ignored:
// they stay ignored and the program goes on serving. An inherited ignore of
// SIGTERM is not kept: SIGTERM still ends the process.
TEST_F(BinaryTest, InheritedIgnoresKeepOnlyInterruptAndHangUp) {
  std::string report = InNetworkNamespace([&] {
    ServerProcess server({dir_.path()}, ServerOptions().Ignoring({SIGINT, SIGHUP, SIGTERM}));
    if (!server.WaitListening()) return Line("listening", "no");
    ::kill(server.pid(), SIGINT);
    ::kill(server.pid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string r = Line("after_int_hup", StatusLine(ExchangeLoopback(8093, kGetFile)));
    ::kill(server.pid(), SIGTERM);
    int status = server.Wait(3000);
    r += Line("term", WIFSIGNALED(status) ? std::to_string(WTERMSIG(status)) : "not signalled");
    return r;
  });
  EXPECT_EQ(Field(report, "after_int_hup"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Field(report, "term"), std::to_string(SIGTERM));
}

}  // namespace
