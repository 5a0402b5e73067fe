// Running the real server binary on its fixed port 127.0.0.1:8093 inside a
// private network namespace, where that port is always free.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace support {

// InNetworkNamespace() runs `body` in a forked child that has a network
// namespace of its own with the loopback interface up. The child's report
// (what `body` returns) comes back as the result; "netns: ..." when the
// namespace could not be made.
std::string InNetworkNamespace(const std::function<std::string()>& body);

// How the binary is started, beyond its arguments.
struct ServerOptions {
  std::string cwd;  // "" for the current directory
  int max_files = 0;  // > 0 lowers RLIMIT_NOFILE
  int max_files_hard = 0;  // > 0: its hard limit, else the same
  // > 0: runs it on the first `cpus` of the CPUs the caller may use (it
  // exits with status 125 when there are fewer); 0: on all of them.
  int cpus = 0;
  bool broken_stderr = false;  // standard error is a pipe whose reader has gone
  // Signals inherited as ignored; every other one starts at its default
  // action, with an empty signal mask.
  std::vector<int> ignored_signals;
  // Standard descriptors (of 0, 1 and 2) that are closed when it starts.
  std::vector<int> closed_descriptors;
  // A seccomp filter refuses io_uring_setup (ENOSYS), as some container
  // runtimes do.
  bool ring_refused = false;

  ServerOptions& InDirectory(std::string dir) { cwd = std::move(dir); return *this; }
  ServerOptions& MaxFiles(int n, int hard = 0) {
    max_files = n;
    max_files_hard = hard;
    return *this;
  }
  ServerOptions& OnCpus(int n) { cpus = n; return *this; }
  ServerOptions& BrokenStderr() { broken_stderr = true; return *this; }
  ServerOptions& Ignoring(std::vector<int> signals) { ignored_signals = std::move(signals); return *this; }
  ServerOptions& Closing(std::vector<int> fds) { closed_descriptors = std::move(fds); return *this; }
  ServerOptions& RingRefused() { ring_refused = true; return *this; }
};

// A started server binary (inside the namespace). Standard output and
// standard error go to files that Output()/Errors() read, unless `options`
// says otherwise.
class ServerProcess {
 public:
  // Starts the binary with `args` (argument 0 excluded).
  explicit ServerProcess(std::vector<std::string> args, ServerOptions options = {});
  ~ServerProcess();
  pid_t pid() const { return pid_; }
  // Waits until 127.0.0.1:8093 accepts connections; false on timeout or if
  // the process ended.
  bool WaitListening(int timeout_ms = 5000);
  // Waits for the process to end; returns the raw wait status, or -1 on
  // timeout.
  int Wait(int timeout_ms);
  std::string Output() const;
  std::string Errors() const;

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// ConnectLoopback() opens a TCP connection to 127.0.0.1:`port`; returns the
// descriptor, or -1.
int ConnectLoopback(int port);

// Reads from `fd` until the peer closes or `idle_ms` pass without bytes.
std::string ReadUntilClosed(int fd, int idle_ms);

// Sends `request` to 127.0.0.1:`port` and reads until the peer closes or
// `idle_ms` pass without bytes.
std::string ExchangeLoopback(int port, const std::string& request, int idle_ms = 1000);

}  // namespace support
