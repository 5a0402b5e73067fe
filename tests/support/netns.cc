/*
 * Runs test bodies and a server binary in forked children, so that network, signal, descriptor and
 * limit changes stay out of the test runner. A body runs in its own network namespace and sends
 * its findings back as text through a pipe. There it can start a server process, wait until that
 * accepts connections, and exchange bytes with it over loopback. The server's output goes to
 * temporary files, which can be read while it runs and are deleted by the destructor. The sign of
 * pid_ carries the process state between the waiting methods: positive until the end is collected,
 * negative afterwards.
 */
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace support {
namespace {

// Writes the text in a single call, which the kernel requires for the id maps under /proc. The
// file must exist already, as nothing is created.
bool WriteFileText(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Returns "" on success, else a description that the caller sends as the report in place of
// running the body.
std::string EnterNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without privileges: a user namespace that maps us to root first.
    uid_t uid = ::getuid();
    // Both ids are read before the unshare, since inside a new user namespace without a map they
    // read as the overflow id.
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("netns: unshare: ") + std::strerror(errno);
    // An unprivileged process may write gid_map only after setgroups is denied.
    WriteFileText("/proc/self/setgroups", "deny");
    WriteFileText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFileText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return std::string("netns: SIOCGIFFLAGS: ") + std::strerror(errno);
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return std::string("netns: SIOCSIFFLAGS: ") + std::strerror(errno);
  ::close(s);
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string InNetworkNamespace(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "netns: pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report = EnterNamespace();
    if (report.empty()) report = body();
    size_t done = 0;
    // A pipe may take only part of a long report, so writing resumes at the first unsent byte.
    while (done < report.size()) {
      ssize_t n = ::write(pipe_fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Reading to the end comes before waitpid(): a child with more to say than the pipe holds would
  // otherwise block in write() while the parent waits for it.
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return report;
}

ServerProcess::ServerProcess(std::vector<std::string> args, ServerOptions options) {
  char out_tmpl[] = "/tmp/orvane-out-XXXXXX";
  char err_tmpl[] = "/tmp/orvane-err-XXXXXX";
  int out_fd = ::mkstemp(out_tmpl);
  int err_fd = ::mkstemp(err_tmpl);
  // mkstemp() replaces the X's in place, so the paths are taken only after the calls.
  out_path_ = out_tmpl;
  err_path_ = err_tmpl;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    if (options.broken_stderr) {
      int p[2];
      if (::pipe(p) == 0) {
        ::close(p[0]);
        ::dup2(p[1], STDERR_FILENO);
      }
    }
    // Start with the default dispositions and an empty mask, as a shell
    // would, whatever the test runner itself ignores or blocks; then the
    // dispositions a detaching launcher would leave ignored.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    for (int sig : options.ignored_signals) ::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // This also drops an inherited report pipe, whose reader sees the end only once every copy of
    // the write end is closed.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    for (int fd : options.closed_descriptors) ::close(fd);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    if (options.cpus > 0) {
      cpu_set_t set;
      if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < options.cpus) ::_exit(125);
      cpu_set_t first;
      CPU_ZERO(&first);
      // Keeps the lowest-numbered CPUs of those allowed: with 2, 3 and 6 allowed and cpus = 2, the
      // set becomes 2 and 3.
      for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < options.cpus; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
          CPU_SET(cpu, &first);
          ++kept;
        }
      }
      if (::sched_setaffinity(0, sizeof first, &first) != 0) ::_exit(125);
    }
    if (options.max_files > 0) {
      rlimit lim{static_cast<rlim_t>(options.max_files),
                 static_cast<rlim_t>(options.max_files_hard > 0 ? options.max_files_hard : options.max_files)};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (options.ring_refused) {
      // Every io_uring_setup fails with ENOSYS; other calls are let through.
      struct sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      // On a match the jump skips nothing and reaches the ENOSYS return; otherwise it skips one
      // instruction and reaches the allow. The filter stays in force across execv().
      struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        ::_exit(126);
      }
    }
    std::vector<char*> argv;
    std::string binary = ORVANE_SERVER_BINARY;
    argv.push_back(binary.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && Wait(0) == -1) {
    ::kill(pid_, SIGKILL);
    Wait(5000);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

int ConnectLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Each round tries to connect, then checks whether the process has ended, which stops the waiting
// early. With a timeout of 0 no attempt is made.
bool ServerProcess::WaitListening(int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    int s = ConnectLoopback(8093);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -pid_;  // remember that it ended
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Returns the raw wait status, not the exit code: _exit(127) arrives as 127 << 8 = 32512. A result
// of -1 means still running at the timeout, or already collected. A timeout of 0 checks once
// without sleeping.
int ServerProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  for (int waited = 0;; waited += 10) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -pid_;
      return status;
    }
    if (waited >= timeout_ms) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ServerProcess::Output() const { return ReadFile(out_path_); }
std::string ServerProcess::Errors() const { return ReadFile(err_path_); }

// The limit applies to each silence, not to the whole read, and starts anew after every chunk. A
// time-out, an error and the peer's close all return what has arrived so far.
std::string ReadUntilClosed(int fd, int idle_ms) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, idle_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ExchangeLoopback(int port, const std::string& request, int idle_ms) {
  int s = ConnectLoopback(port);
  if (s < 0) return "<connect failed>";
  (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = ReadUntilClosed(s, idle_ms);
  ::close(s);
  return out;
}

}  // namespace support
