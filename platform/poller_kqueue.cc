// The poller on macOS: kqueue, and a pipe as the wake-up.
#include <fcntl.h>
#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/poller.h"
#include "platform/signal_wait.h"

namespace platform {

int CreatePoller() {
  int kq = ::kqueue();
  if (kq < 0) return -errno;
  ::fcntl(kq, F_SETFD, FD_CLOEXEC);
  return kq;
}

namespace {

// A watch's tag travels in the event's `udata`, a pointer: it has to hold
// all 64 bits.
static_assert(sizeof(void*) >= sizeof(uint64_t) && sizeof(uintptr_t) >= sizeof(uint64_t),
              "a 64-bit tag does not fit kqueue's udata");

int Change(int poller, int fd, short filter, unsigned short flags, uint64_t tag) {
  struct kevent change;
  EV_SET(&change, fd, filter, flags, 0, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(tag)));
  return ::kevent(poller, &change, 1, nullptr, 0, nullptr) == 0 ? 0 : -errno;
}

}  // namespace

int WatchInput(int poller, int fd, uint64_t tag) { return Change(poller, fd, EVFILT_READ, EV_ADD | EV_CLEAR, tag); }

// A new filter reports at once when the socket can take output already.
int WatchOutput(int poller, int fd, uint64_t tag) {
  return Change(poller, fd, EVFILT_WRITE, EV_ADD | EV_CLEAR, tag);
}

int WatchWakeup(int poller, int fd, uint64_t tag) { return Change(poller, fd, EVFILT_READ, EV_ADD, tag); }

// Two calls: with no room for events, kevent() stops at the first change
// that fails, and a socket whose output was never watched has no write
// filter to delete.
void Unwatch(int poller, int fd) {
  (void)Change(poller, fd, EVFILT_READ, EV_DELETE, 0);
  (void)Change(poller, fd, EVFILT_WRITE, EV_DELETE, 0);
}

int WaitReady(int poller, int timeout_ms, Report* reports, int capacity) {
  struct kevent events[kMaxReports];
  capacity = std::clamp(capacity, 1, kMaxReports);
  const int n = WaitThroughSignals(timeout_ms, [&](int ms) {
    struct timespec limit = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    return ::kevent(poller, nullptr, 0, events, capacity, ms < 0 ? nullptr : &limit);
  });
  // kqueue reports a socket's read and write filters apart: one report per
  // socket, whose peer counts as closed if its read filter says so. EV_EOF
  // on the write filter means the peer stopped reading: that is no news
  // about its input, which the read filter reports itself.
  int stored = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t tag = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(events[i].udata));
    const bool closed = events[i].filter == EVFILT_READ && (events[i].flags & (EV_EOF | EV_ERROR)) != 0;
    int j = 0;
    while (j < stored && reports[j].tag != tag) ++j;
    if (j == stored) {
      reports[stored++] = {tag, closed};
    } else {
      reports[j].peer_closed = reports[j].peer_closed || closed;
    }
  }
  return n < 0 ? n : stored;
}

int CreateWakeup(Wakeup* out) {
  int fds[2];
  if (::pipe(fds) != 0) return -errno;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  out->read_fd = fds[0];
  out->write_fd = fds[1];
  return 0;
}

void Wake(const Wakeup& wakeup) {
  if (wakeup.write_fd < 0) return;
  char byte = 1;
  (void)!::write(wakeup.write_fd, &byte, 1);
}

void ClearWakeup(const Wakeup& wakeup) {
  if (wakeup.read_fd < 0) return;
  char bytes[64];
  while (::read(wakeup.read_fd, bytes, sizeof bytes) > 0) {
  }
}

void CloseWakeup(Wakeup* wakeup) {
  if (wakeup->read_fd >= 0) ::close(wakeup->read_fd);
  if (wakeup->write_fd >= 0) ::close(wakeup->write_fd);
  *wakeup = Wakeup();
}

}  // namespace platform
