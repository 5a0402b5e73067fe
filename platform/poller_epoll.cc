// The poller on Linux: epoll, and an eventfd as the wake-up.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/poller.h"
#include "platform/sanitizers.h"
#include "platform/signal_wait.h"

namespace platform {

int CreatePoller() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  return ep < 0 ? -errno : ep;
}

namespace {

int Control(int poller, int op, int fd, uint64_t tag, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(poller, op, fd, &event) == 0 ? 0 : -errno;
}

}  // namespace

int WatchInput(int poller, int fd, uint64_t tag) {
  return Control(poller, EPOLL_CTL_ADD, fd, tag, EPOLLIN | EPOLLRDHUP | EPOLLET);
}

// A modification re-arms the edge-triggered watch: whatever the socket is
// ready for at that moment is reported at once.
int WatchOutput(int poller, int fd, uint64_t tag) {
  return Control(poller, EPOLL_CTL_MOD, fd, tag, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
}

// Leaving out EPOLLET makes this level-triggered: the eventfd is reported until ClearWakeup()
// empties its counter.
int WatchWakeup(int poller, int fd, uint64_t tag) { return Control(poller, EPOLL_CTL_ADD, fd, tag, EPOLLIN); }

void Unwatch(int poller, int fd) { ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr); }

int WaitReady(int poller, int timeout_ms, Report* reports, int capacity) {
  epoll_event events[kMaxReports];
  capacity = std::clamp(capacity, 1, kMaxReports);
  // Straight to the kernel, as a connection's read and write go
  // (socket.cc): no thread here is ever cancelled. The call is the one the
  // C library makes (a container's system-call filter allows it):
  // epoll_wait, or where an architecture lacks it, epoll_pwait without a
  // signal mask.
  const int n = WaitThroughSignals(timeout_ms, [&](int ms) {
#if defined(ORVANE_SANITIZED)
    return ::epoll_wait(poller, events, capacity, ms);
#elif defined(SYS_epoll_wait)
    return static_cast<int>(::syscall(SYS_epoll_wait, poller, events, capacity, ms));
#else
    return static_cast<int>(::syscall(SYS_epoll_pwait, poller, events, capacity, ms, nullptr, 0));
#endif
  });
  for (int i = 0; i < n; ++i) {
    reports[i].tag = events[i].data.u64;
    reports[i].peer_closed = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  }
  return n;
}

int CreateWakeup(Wakeup* out) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -errno;
  out->read_fd = out->write_fd = fd;
  return 0;
}

void Wake(const Wakeup& wakeup) {
  if (wakeup.write_fd < 0) return;
  // An eventfd adds each eight-byte write to its counter, so several wakes before a clear merge
  // into one readable state.
  uint64_t one = 1;
  (void)!::write(wakeup.write_fd, &one, sizeof one);
}

void ClearWakeup(const Wakeup& wakeup) {
  if (wakeup.read_fd < 0) return;
  uint64_t count = 0;
  (void)!::read(wakeup.read_fd, &count, sizeof count);  // an eventfd's read takes the whole count
}

void CloseWakeup(Wakeup* wakeup) {
  if (wakeup->read_fd >= 0) ::close(wakeup->read_fd);
  *wakeup = Wakeup();
}

}  // namespace platform
