// Running the real server binary on its fixed port 127.0.0.1:8093 inside a
// private network namespace, where that port is always free.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace support {

// InNetworkNamespace() runs `body` in a forked child that has a network
// namespace of its own with the loopback interface up. The child's report
// (what `body` returns) comes back as the result; "netns: ..." when the
// namespace could not be made.
std::string InNetworkNamespace(const std::function<std::string()>& body);

// A started server binary (inside the namespace). Standard output and
// standard error go to files that Output()/Errors() read.
class ServerProcess {
 public:
  // Starts the binary with `args` (argument 0 excluded) in `cwd` ("" for
  // the current directory). `max_files` > 0 lowers RLIMIT_NOFILE. With
  // `broken_stderr`, standard error is a pipe whose reader has gone. The
  // binary starts with an empty signal mask and every signal at its default
  // action except those in `ignored_at_start`, which it inherits as ignored.
  ServerProcess(std::vector<std::string> args, std::string cwd = "", int max_files = 0,
                bool broken_stderr = false, std::vector<int> ignored_at_start = {});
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

// Sends `request` to 127.0.0.1:`port` and reads until the peer closes or
// `idle_ms` pass without bytes.
std::string ExchangeLoopback(int port, const std::string& request, int idle_ms = 1000);

}  // namespace support
