// A request that blocks inside a file-system call (open, stat, a directory
// read, a file read or the file-to-socket transfer, as on a hung network
// mount or a slow disk) must hold up no other connection, not even one that
// shares its thread. The real binary serves a FUSE file system
// (tests/e2e/slowfs.py) in which one call on each slow entry takes kHangMs.
// While requests hang on those entries, requests on other connections must
// be answered within kPromptMs, and the hung requests must still get their
// replies afterwards.
//
// Needs /dev/fuse and root, which can mount FUSE file systems; installs
// python3-fusepy when it is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpus.h"
#include "tests/support/load.h"
#include "tests/support/netns.h"

namespace {

using support::ParseOutcome;
using support::Report;
using support::ReportField;
using support::WireReply;

constexpr int kHangMs = 3000;
// A reply to a request that touches only ordinary entries must be complete
// within this bound (connect included, for a new connection).
constexpr int kPromptMs = 50;
// The probe rounds start this long after the hung requests were sent, one
// second apart, so that all of them fall inside the hang.
constexpr int kFirstRoundMs = 200;
constexpr int kRounds = 3;
constexpr int kNewConnectionsPerRound = 4;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Everything in the file open as `fd`.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs scripts/install-deps.sh for python3-fusepy (which brings libfuse2).
// As root, libfuse 2 mounts with mount(2) and this test unmounts with
// umount2(2), so no fusermount is needed. apt installs one thing at a time
// and fails at once when another install holds its lock: take the lock that
// scripts/install-client-deps.sh (which ctest may run alongside) takes, and
// try a few times. Returns "" on success.
std::string InstallFusepy() {
  const char* tmp = std::getenv("TMPDIR");
  std::string lock_path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvane-install-client-deps.lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) (void)::flock(lock, LOCK_EX);
  std::string command = "'" + std::string(ORVANE_SOURCE_DIR) + "/scripts/install-deps.sh' python3-fusepy";
  int status = -1;
  for (int attempt = 0; attempt < 4 && status != 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(10));
    status = std::system(command.c_str());
  }
  if (lock >= 0) ::close(lock);
  if (status != 0) return command + " failed with status " + std::to_string(status);
  return "";
}

// tests/e2e/slowfs.py mounted on a fresh directory for the life of the
// object. The daemon runs in this mount namespace, which the server started
// later shares. Unmounts, ends the daemon and removes the directory on
// destruction; the daemon also ends (and unmounts) if this process dies.
class SlowFsMount {
 public:
  // Mounted on a new directory in `parent`.
  explicit SlowFsMount(int hang_ms, const std::string& parent = "/tmp") {
    std::string dir = parent + "/orvane-slowfs-XXXXXX";
    char log[] = "/tmp/orvane-slowfs-log-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = dir;
    // The daemon's output, read through the descriptor; no name is left.
    log_fd_ = ::mkostemp(log, O_CLOEXEC);
    ::unlink(log);
    const std::string script = std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/slowfs.py";
    const std::string delay = std::to_string(hang_ms);
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(log_fd_, STDOUT_FILENO);
      ::dup2(log_fd_, STDERR_FILENO);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      // Debian's interpreter: python3-fusepy installs for it alone.
      ::execl("/usr/bin/python3", "python3", script.c_str(), dir_.c_str(), delay.c_str(), nullptr);
      ::_exit(127);
    }
    if (daemon_ < 0) {
      error_ = "fork failed";
      return;
    }
    // Mounted once an ordinary file shows through the mount point.
    struct stat st;
    for (int64_t end = NowMs() + 15000; NowMs() < end;) {
      if (::stat((dir_ + "/hello.txt").c_str(), &st) == 0 && st.st_size == 5) return;
      int status = 0;
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = -1;
        error_ = "slowfs.py ended (status " + std::to_string(status) + "): " + ReadAll(log_fd_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "slowfs.py did not mount within 15 s: " + ReadAll(log_fd_);
  }

  ~SlowFsMount() {
    if (daemon_ > 0) {
      // On SIGTERM libfuse leaves its loop and unmounts.
      ::kill(daemon_, SIGTERM);
      if (!WaitDaemon(5000)) {
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, nullptr, 0);
      }
    }
    // Whatever is still mounted (a killed daemon leaves its mount behind).
    if (!dir_.empty()) {
      (void)::umount2(dir_.c_str(), MNT_DETACH);
      ::rmdir(dir_.c_str());
    }
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  SlowFsMount(const SlowFsMount&) = delete;
  SlowFsMount& operator=(const SlowFsMount&) = delete;

  const std::string& path() const { return dir_; }
  // "" once mounted, else what went wrong.
  const std::string& error() const { return error_; }

 private:
  bool WaitDaemon(int timeout_ms) {
    for (int64_t end = NowMs() + timeout_ms; NowMs() < end;) {
      if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir_;
  int log_fd_ = -1;
  pid_t daemon_ = -1;
  std::string error_;
};

// What slowfs.py serves.

std::string ReadPattern(int n) {
  std::string out(3000, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((31 * i + 7 + static_cast<size_t>(n)) & 0xFF);
  return out;
}

std::string ListingOf(const std::vector<std::string>& sorted_names) {
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& n : sorted_names) page += "<a href=\"" + n + "\">" + n + "</a>\n";
  return page + "</pre>\n";
}

struct Expected {
  std::string target;
  std::string body;
};

// Hung request `n` of the run, one slow call of each kind in turn, each on
// an entry of its own.
Expected HungRequest(int n) {
  const std::string k = std::to_string(n);
  switch (n % 4) {
    case 0:
      return {"/slow-open-" + k + ".txt", "slow open " + k + "\n"};
    case 1:
      return {"/slow-read-" + k + ".bin", ReadPattern(n)};
    case 2:
      return {"/slow-dir-" + k + "/", ListingOf({k + ".txt", "sub/"})};
    default:
      return {"/slow-stat-" + k + "/file.txt", "slow stat " + k + "\n"};
  }
}

const Expected kHello = {"/hello.txt", "hello"};
const Expected kPlainListing = {"/plain/", ListingOf({"a.txt", "sub/"})};

// A client connection with the bytes read past the last reply.
struct Connection {
  int fd = -1;
  std::string pending;
};

// Reads one complete reply within `timeout_ms`; false on close, malformed
// bytes or time-out.
bool ReadReply(Connection& c, int timeout_ms, WireReply* reply) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t used = 0;
    ParseOutcome o = support::ParseWireReply(c.pending, false, false, reply, &used);
    if (o == ParseOutcome::kComplete) {
      c.pending.erase(0, used);
      return true;
    }
    if (o == ParseOutcome::kMalformed) return false;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    std::string more = support::ReadSome(c.fd, static_cast<int>(left));
    if (more.empty()) return false;
    c.pending += more;
  }
}

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// "" when the reply is 200 with the expected body, else what came.
std::string Check(bool got, const WireReply& reply, const Expected& want) {
  if (!got) return "no complete reply";
  if (reply.status != 200) return "status " + std::to_string(reply.status);
  if (reply.body != want.body) return "wrong body (" + std::to_string(reply.body.size()) + " bytes)";
  return "";
}

// The probes of one run: the slowest, and every probe that was wrong or
// late.
struct Probes {
  int count = 0;
  int worst_ms = 0;
  int last_ms = 0;
  std::string worst;
  std::string wrong;
  std::string late;
  // A GET of `want.target` on `c`, timed from `start` (before the connect,
  // for a new connection) to the complete reply. False when it was wrong or
  // late.
  bool Run(const std::string& name, Connection& c, const Expected& want, int64_t start) {
    WireReply reply;
    bool sent = c.fd >= 0 && support::SendAll(c.fd, Get(want.target));
    // Long enough to see how late a reply is, even behind every hung call.
    std::string problem = Check(sent && ReadReply(c, 3 * kHangMs, &reply), reply, want);
    last_ms = static_cast<int>(NowMs() - start);
    ++count;
    const std::string what = name + " " + want.target + " " + std::to_string(last_ms) + " ms";
    if (last_ms >= worst_ms) {
      worst_ms = last_ms;
      worst = what;
    }
    if (!problem.empty()) wrong += what + ": " + problem + "; ";
    if (last_ms > kPromptMs) late += what + "; ";
    return problem.empty() && last_ms <= kPromptMs;
  }
};

// Opens `count` connections to the server; they are left in `out`.
bool Dial(int count, std::vector<Connection>* out) {
  for (int i = 0; i < count; ++i) {
    Connection c;
    c.fd = support::DialLoopback(8093);
    if (c.fd < 0) return false;
    out->push_back(std::move(c));
  }
  return true;
}

void CloseAll(std::vector<Connection>& connections) {
  for (Connection& c : connections) ::close(c.fd);
  connections.clear();
}

// Of `connections`, how many have neither a byte nor an end to read.
int Silent(std::vector<Connection>& connections) {
  int silent = 0;
  for (Connection& c : connections) {
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++silent;
  }
  return silent;
}

std::string RunScenario(const std::string& root, int kept_count, int hung_count) {
  Report r;
  support::ServerProcess server({root});
  if (!server.WaitListening()) return r.Add("setup", "server did not start: " + server.Errors()).Text();

  // Kept-alive connections, idle after one reply each.
  std::vector<Connection> kept;
  if (!Dial(kept_count, &kept)) return r.Add("setup", "connect failed").Text();
  for (Connection& c : kept) {
    WireReply reply;
    bool got = support::SendAll(c.fd, Get(kHello.target)) && ReadReply(c, 5000, &reply);
    if (std::string wrong = Check(got, reply, kHello); !wrong.empty()) {
      return r.Add("setup", "first request on a kept-alive connection: " + wrong).Text();
    }
  }
  r.Add("threads_before", support::UsageOf(server.pid()).threads);

  // The requests that hang in the file system, each on a connection of its own.
  std::vector<Connection> hung;
  if (!Dial(hung_count, &hung)) return r.Add("setup", "connect failed").Text();
  const int64_t hung_sent = NowMs();
  for (int i = 0; i < hung_count; ++i) {
    if (!support::SendAll(hung[static_cast<size_t>(i)].fd, Get(HungRequest(i).target))) {
      return r.Add("setup", "sending a hung request failed").Text();
    }
  }

  Probes probes;
  std::string round_worst;
  int threads_during = 0;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::milliseconds(hung_sent + kFirstRoundMs + 1000 * round)));
    threads_during = std::max(threads_during, support::UsageOf(server.pid()).threads);
    const std::string prefix = "round " + std::to_string(round) + ": ";
    int worst_ms = 0;
    for (size_t i = 0; i < kept.size() && ok; ++i) {
      ok = probes.Run(prefix + "kept-alive connection " + std::to_string(i), kept[i], kHello, NowMs());
      worst_ms = std::max(worst_ms, probes.last_ms);
    }
    // New connections; the last one asks for a directory listing.
    for (int i = 0; i <= kNewConnectionsPerRound && ok; ++i) {
      const int64_t start = NowMs();
      Connection fresh{support::DialLoopback(8093), ""};
      ok = probes.Run(prefix + "new connection " + std::to_string(i), fresh,
                      i == kNewConnectionsPerRound ? kPlainListing : kHello, start);
      worst_ms = std::max(worst_ms, probes.last_ms);
      if (fresh.fd >= 0) ::close(fresh.fd);
    }
    round_worst += std::to_string(worst_ms) + " ms; ";
  }
  // Every probe was answered while every hung request was still waiting.
  r.Add("still_hung_after_probes", std::to_string(Silent(hung)) + " of " + std::to_string(hung_count));
  r.Add("probes", probes.count).Add("probe_worst_ms", probes.worst_ms).Add("probe_worst", probes.worst);
  r.Add("probe_round_worst", round_worst).Add("wrong_probes", probes.wrong).Add("late_probes", probes.late);
  r.Add("threads_during", threads_during);

  // The hung requests end with their right replies; each waits for one
  // slow call.
  std::string hung_problems;
  const int64_t deadline = hung_sent + 2 * kHangMs + 5000;
  for (int i = 0; i < hung_count; ++i) {
    WireReply reply;
    const Expected want = HungRequest(i);
    bool got =
        ReadReply(hung[static_cast<size_t>(i)], static_cast<int>(std::max<int64_t>(deadline - NowMs(), 1)), &reply);
    if (std::string wrong = Check(got, reply, want); !wrong.empty()) hung_problems += want.target + ": " + wrong + "; ";
  }
  r.Add("hung_done_ms", NowMs() - hung_sent).Add("hung_problems", hung_problems);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  r.Add("threads_after", support::UsageOf(server.pid()).threads);
  CloseAll(hung);
  CloseAll(kept);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  r.Add("threads_closed", support::UsageOf(server.pid()).threads);
  r.Add("stderr", server.Errors());
  return r.Text();
}

TEST(HungFileSystemTest, OtherConnectionsAreAnsweredWhileRequestsHangInTheFileSystem) {
  if (::access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing: no FUSE file system can be mounted";
  ASSERT_EQ(InstallFusepy(), "");
  SlowFsMount fs(kHangMs);
  ASSERT_EQ(fs.error(), "");

  // More hung requests than cores + 1, so that they outnumber any set of
  // threads sized to the machine (a loop per core, say), and at least 32,
  // so that on few cores they outnumber those many times over; as many
  // kept-alive connections, so that every loop has some of each. The cores
  // are those this process may use, as the server counts them (a container
  // or taskset gives fewer than the machine has). At most 40: page-cache
  // reads of a FUSE file are background requests, of which the kernel
  // sends at most 12 at a time per mount (the rest wait), and a quarter of
  // the hung requests are reads.
  const int cores = std::max(1, static_cast<int>(platform::UsableCpus().size()));
  const int count = std::min(std::max(2 * cores + 2, 32), 40);
  std::string report = support::InNetworkNamespace([&] { return RunScenario(fs.path(), count, count); });

  ASSERT_EQ(ReportField(report, "setup").rfind("<missing: setup>", 0), 0u) << report;
  std::cout << "kept-alive connections " << count << ", hung requests " << count << ", probes "
            << ReportField(report, "probes") << "\n"
            << "worst probe " << ReportField(report, "probe_worst_ms") << " ms (" << ReportField(report, "probe_worst")
            << "); worst per round: " << ReportField(report, "probe_round_worst") << "\n"
            << "server threads: " << ReportField(report, "threads_before") << " before the hang, "
            << ReportField(report, "threads_during") << " during it, " << ReportField(report, "threads_after")
            << " 2 s after the hung replies (" << ReportField(report, "hung_done_ms") << " ms after the requests), "
            << ReportField(report, "threads_closed") << " 2 s after every connection closed\n";
  EXPECT_EQ(ReportField(report, "wrong_probes"), "");
  EXPECT_LE(std::atoi(ReportField(report, "probe_worst_ms").c_str()), kPromptMs)
      << "late: " << ReportField(report, "late_probes");
  EXPECT_EQ(ReportField(report, "still_hung_after_probes"), std::to_string(count) + " of " + std::to_string(count));
  EXPECT_EQ(ReportField(report, "hung_problems"), "");
  if (HasFailure()) std::cout << report;
}

// A request that hangs its worker, beside a download and beside connections
// made before the hang, all on one queue: the server runs on two CPUs and
// every client on the first of them (a connection joins the queue of the
// CPU its client runs on). The server's root holds a big file, a small one
// and the slow file system.
constexpr int kBesideHangMs = 1000;
// The longest pause allowed in the download's bytes while a request hangs.
constexpr int kMaxPauseMs = 100;
// The longest wait allowed from the end of a reply to the end of stream.
constexpr int kEndOfStreamMs = 200;
constexpr off_t kBigSize = 64 << 20;

// A temporary directory with /hello.txt and a sparse /big.bin, removed on
// destruction (after whatever is mounted in it).
class BesideRoot {
 public:
  BesideRoot() {
    char dir[] = "/tmp/orvane-beside-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    int hello = ::open((dir_ + "/hello.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int big = ::open((dir_ + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ok_ = hello >= 0 && big >= 0 && ::write(hello, "hello", 5) == 5 && ::ftruncate(big, kBigSize) == 0;
    if (hello >= 0) ::close(hello);
    if (big >= 0) ::close(big);
  }
  ~BesideRoot() {
    if (dir_.empty()) return;
    ::unlink((dir_ + "/hello.txt").c_str());
    ::unlink((dir_ + "/big.bin").c_str());
    ::rmdir(dir_.c_str());
  }
  BesideRoot(const BesideRoot&) = delete;
  BesideRoot& operator=(const BesideRoot&) = delete;
  const std::string& path() const { return dir_; }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Downloads /big.bin again and again on one connection, from a thread on
// `cpu`, until Stop(); keeps the time of every read while Watch(true) holds.
class Download {
 public:
  explicit Download(int cpu) : thread_([this, cpu] { Run(cpu); }) {}
  ~Download() { Stop(); }
  // Waits until `bytes` more have come than when it was called; false on
  // failure or after 10 s.
  bool WaitMoving(int64_t bytes) {
    const int64_t want = received_.load() + bytes;
    for (int64_t end = NowMs() + 10000; NowMs() < end && !failed_.load();) {
      if (received_.load() >= want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void Watch(bool on) { watch_.store(on); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // After Stop(): the longest time within [from, to] without a read.
  int64_t LongestPause(int64_t from, int64_t to) const {
    int64_t last = from;
    int64_t worst = 0;
    for (int64_t t : reads_) {
      if (t < from || t > to) continue;
      worst = std::max(worst, t - last);
      last = t;
    }
    return std::max(worst, to - last);
  }
  const std::string& error() const { return error_; }

 private:
  void Run(int cpu) {
    (void)platform::PinThisThread(cpu);
    const int fd = support::DialLoopback(8093);
    std::vector<char> buf(1 << 20);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    while (fd >= 0 && !stop_.load() && error_.empty()) {
      if (!support::SendAll(fd, request)) {
        error_ = "sending failed";
        break;
      }
      std::string head;
      int64_t body = 0;
      while (error_.empty() && body < kBigSize) {
        pollfd p{fd, POLLIN, 0};
        const ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::recv(fd, buf.data(), buf.size(), 0) : -1;
        if (n <= 0) {
          error_ = "no bytes for 10 s, or closed";
          break;
        }
        if (watch_.load()) reads_.push_back(NowMs());
        received_.fetch_add(n);
        size_t used = 0;
        if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
          const size_t before = head.size();
          head.append(buf.data(), static_cast<size_t>(n));
          const size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          if (head.rfind("HTTP/1.1 200 ", 0) != 0) error_ = "reply " + head.substr(0, head.find('\r'));
          used = end + 4 - before;
          head.resize(end + 4);
        }
        body += n - static_cast<ssize_t>(used);
      }
      if (body > kBigSize) error_ = "body longer than the file";
    }
    if (fd < 0) error_ = "connect failed";
    if (!error_.empty()) failed_.store(true);
    if (fd >= 0) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> watch_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int64_t> received_{0};
  std::vector<int64_t> reads_;  // the download thread's alone until joined
  std::string error_;
  std::thread thread_;
};

// The root of the tests beside a hang holds the slow file system, and the
// server runs on two CPUs with every client on the first, so that a hung
// request and the connections beside it share a queue.
class HungFileSystemBesideAHangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing: no FUSE file system can be mounted";
    ASSERT_EQ(InstallFusepy(), "");
    ASSERT_TRUE(root_.ok());
    fs_ = std::make_unique<SlowFsMount>(kBesideHangMs, root_.path());
    ASSERT_EQ(fs_->error(), "");
    slow_ = fs_->path().substr(root_.path().size());
  }

  BesideRoot root_;
  std::unique_ptr<SlowFsMount> fs_;  // unmounted before the root goes
  std::string slow_;                 // its path below the root
  const int cpus_ = std::min<int>(2, static_cast<int>(platform::UsableCpus().size()));
  const int client_cpu_ = platform::UsableCpus()[0];
};

TEST_F(HungFileSystemBesideAHangTest, DownloadOnTheQueueOfAHungRequestKeepsMoving) {
  std::string report = support::InNetworkNamespace([&] {
    Report r;
    support::ServerProcess server({root_.path()}, support::ServerOptions().OnCpus(cpus_));
    if (!server.WaitListening()) return r.Add("setup", "server did not start: " + server.Errors()).Text();
    (void)platform::PinThisThread(client_cpu_);
    Download download(client_cpu_);
    std::string pauses;
    std::string problems;
    int64_t worst = 0;
    std::vector<std::pair<int64_t, int64_t>> windows;
    // A few hangs in turn, each begun while the download moves: where the
    // download stands when its worker takes the hung request differs.
    for (int round = 0; round < 4; ++round) {
      if (!download.WaitMoving(16 << 20)) {
        problems += "download not moving: " + download.error() + "; ";
        break;
      }
      Connection hung{support::DialLoopback(8093), ""};
      const Expected want = {slow_ + "/slow-open-" + std::to_string(round) + ".txt",
                             "slow open " + std::to_string(round) + "\n"};
      download.Watch(true);
      const int64_t sent = NowMs();
      WireReply reply;
      const bool got = hung.fd >= 0 && support::SendAll(hung.fd, Get(want.target)) &&
                       ReadReply(hung, kBesideHangMs + 10000, &reply);
      const int64_t done = NowMs();
      download.Watch(false);
      if (hung.fd >= 0) ::close(hung.fd);
      if (std::string wrong = Check(got, reply, want); !wrong.empty()) problems += want.target + ": " + wrong + "; ";
      if (done - sent < kBesideHangMs) problems += want.target + " did not hang; ";
      // Pauses count from the hung request until shortly before its reply,
      // which the download may wait for.
      windows.push_back({sent, done - kMaxPauseMs});
    }
    download.Stop();
    for (const auto& [from, to] : windows) {
      const int64_t pause = download.LongestPause(from, to);
      worst = std::max(worst, pause);
      pauses += std::to_string(pause) + " ms; ";
    }
    r.Add("download_error", download.error()).Add("problems", problems);
    r.Add("worst_pause_ms", worst).Add("pauses", pauses).Add("stderr", server.Errors());
    return r.Text();
  });
  ASSERT_EQ(ReportField(report, "setup").rfind("<missing: setup>", 0), 0u) << report;
  std::cout << "longest pause in the download while a request on its queue hangs: "
            << ReportField(report, "pauses") << "\n";
  EXPECT_EQ(ReportField(report, "download_error"), "");
  EXPECT_EQ(ReportField(report, "problems"), "");
  EXPECT_LE(std::atoi(ReportField(report, "worst_pause_ms").c_str()), kMaxPauseMs) << report;
}

TEST_F(HungFileSystemBesideAHangTest, ConnectionsMadeBeforeAHangEndPromptlyAfterTheTakeover) {
  std::string report = support::InNetworkNamespace([&] {
    Report r;
    support::ServerProcess server({root_.path()}, support::ServerOptions().OnCpus(cpus_));
    if (!server.WaitListening()) return r.Add("setup", "server did not start: " + server.Errors()).Text();
    (void)platform::PinThisThread(client_cpu_);
    // Connections waiting for their next request, each after one reply.
    std::vector<Connection> before;
    if (!Dial(6, &before)) return r.Add("setup", "connect failed").Text();
    for (Connection& c : before) {
      WireReply reply;
      bool got = support::SendAll(c.fd, Get("/hello.txt")) && ReadReply(c, 5000, &reply);
      if (std::string wrong = Check(got, reply, kHello); !wrong.empty()) {
        return r.Add("setup", "first request: " + wrong).Text();
      }
    }
    Connection hung{support::DialLoopback(8093), ""};
    const Expected want = {slow_ + "/slow-open-0.txt", "slow open 0\n"};
    const int64_t sent = NowMs();
    if (hung.fd < 0 || !support::SendAll(hung.fd, Get(want.target))) return r.Add("setup", "hung request").Text();
    // Another thread has taken the queue over by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t worst = 0;
    std::string problems;
    for (Connection& c : before) {
      WireReply reply;
      bool got = support::SendAll(c.fd, "GET /hello.txt HTTP/1.0\r\n\r\n") && ReadReply(c, 1000, &reply);
      if (std::string wrong = Check(got, reply, kHello); !wrong.empty()) problems += "reply: " + wrong + "; ";
      const int64_t replied = NowMs();
      bool closed = false;
      const std::string more = support::ReadSome(c.fd, 2000, &closed);
      if (!closed || !more.empty() || !c.pending.empty()) problems += "no end of stream within 2 s; ";
      worst = std::max(worst, NowMs() - replied);
    }
    r.Add("still_hung", NowMs() - sent < kBesideHangMs ? "yes" : "no");
    WireReply reply;
    bool got = ReadReply(hung, kBesideHangMs + 10000, &reply);
    r.Add("hung_reply", Check(got, reply, want)).Add("problems", problems);
    r.Add("worst_end_ms", worst).Add("stderr", server.Errors());
    CloseAll(before);
    ::close(hung.fd);
    return r.Text();
  });
  ASSERT_EQ(ReportField(report, "setup").rfind("<missing: setup>", 0), 0u) << report;
  std::cout << "longest wait for an end of stream after a takeover: " << ReportField(report, "worst_end_ms")
            << " ms\n";
  EXPECT_EQ(ReportField(report, "still_hung"), "yes") << report;
  EXPECT_EQ(ReportField(report, "hung_reply"), "");
  EXPECT_EQ(ReportField(report, "problems"), "");
  EXPECT_LE(std::atoi(ReportField(report, "worst_end_ms").c_str()), kEndOfStreamMs) << report;
}

}  // namespace
