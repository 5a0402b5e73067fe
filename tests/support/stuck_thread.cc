#include "tests/support/stuck_thread.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace support {

UninterruptibleGate::UninterruptibleGate() {
  int fds[2];
  // Close-on-exec: a process another thread starts meanwhile does not keep
  // the write end, and with it the gate, shut.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_.store(fds[1]);
}

UninterruptibleGate::~UninterruptibleGate() {
  Open();
  if (read_fd_ >= 0) ::close(read_fd_);
}

void UninterruptibleGate::Hold() {
  const int write_fd = write_fd_.load();
  if (write_fd < 0) return;
  held_.fetch_add(1);
  const pid_t child = ::vfork();
  if (child == 0) {
    // The child shares the parent's memory but has its own descriptor
    // table: its copy of the write end would keep the pipe open, and its
    // copies of the others would keep every socket open at the hang open
    // past the parent's close (a thread stuck in a file system holds none).
    const int keep = read_fd_;
#if defined(__linux__)
    if (keep > 0) (void)::close_range(0, static_cast<unsigned>(keep) - 1, 0);
    (void)::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
    (void)write_fd;
#else
    for (int fd = 0, end = ::getdtablesize(); fd < end; ++fd) {
      if (fd != keep) (void)::close(fd);
    }
    (void)write_fd;
#endif
    char c;
    while (::read(read_fd_, &c, 1) > 0) {
    }
    ::_exit(0);
  }
  if (child > 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  held_.fetch_sub(1);
}

void UninterruptibleGate::Open() {
  const int write_fd = write_fd_.exchange(-1);
  if (write_fd >= 0) ::close(write_fd);
}

bool UninterruptibleGate::WaitHeld(int count, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (held_.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace support
