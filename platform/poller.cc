/*
 * Wraps kqueue on macOS and epoll elsewhere behind the same set of calls, chosen at compile time.
 * A caller creates a poller, registers descriptors under a 64-bit tag, and gets back at most one
 * ready tag per wait, with a flag for a closed peer. The tag travels through the kernel with the
 * event, so no table of watched descriptors is kept here. A wake-up is a descriptor watched like
 * the others, and writing to it ends a wait.
 */
#include "platform/poller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#if defined(__APPLE__)
#include <sys/event.h>
#include <sys/time.h>
#else
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

namespace platform {

#if defined(__APPLE__)

int CreatePoller() {
  int kq = ::kqueue();
  if (kq < 0) return -errno;
  ::fcntl(kq, F_SETFD, FD_CLOEXEC);
  return kq;
}

namespace {

int AddRead(int poller, int fd, uint64_t tag, unsigned short flags) {
  struct kevent change;
  EV_SET(&change, fd, EVFILT_READ, EV_ADD | flags, 0, 0, reinterpret_cast<void*>(tag));
  if (::kevent(poller, &change, 1, nullptr, 0, nullptr) != 0) return -errno;
  return 0;
}

}  // namespace

// EV_CLEAR resets the event once it has been reported, so bytes left unread bring no further
// report until more arrive.
int WatchInput(int poller, int fd, uint64_t tag) { return AddRead(poller, fd, tag, EV_CLEAR); }

// Without EV_CLEAR, the pipe stays reportable while a byte is left in it.
int WatchWakeup(int poller, int fd, uint64_t tag) { return AddRead(poller, fd, tag, 0); }

int WatchOutput(int poller, int fd, uint64_t tag) {
  struct kevent change;
  EV_SET(&change, fd, EVFILT_WRITE, EV_ADD | EV_CLEAR, 0, 0, reinterpret_cast<void*>(tag));
  return ::kevent(poller, &change, 1, nullptr, 0, nullptr) == 0 ? 0 : -errno;
}

void Unwatch(int poller, int fd) {
  struct kevent change;
  EV_SET(&change, fd, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  ::kevent(poller, &change, 1, nullptr, 0, nullptr);
}

int WaitReady(int poller, int timeout_ms, uint64_t* tag, bool* peer_closed) {
  struct kevent event;
  // Splits the milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. A
  // negative timeout passes a null limit instead, which waits without end.
  struct timespec limit = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  int n = ::kevent(poller, nullptr, 0, &event, 1, timeout_ms < 0 ? nullptr : &limit);
  if (n <= 0) return 0;
  *tag = reinterpret_cast<uint64_t>(event.udata);
  *peer_closed = (event.flags & (EV_EOF | EV_ERROR)) != 0;
  return 1;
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

void CloseWakeup(Wakeup* wakeup) {
  if (wakeup->read_fd >= 0) ::close(wakeup->read_fd);
  if (wakeup->write_fd >= 0) ::close(wakeup->write_fd);
  *wakeup = Wakeup();
}

#else

int CreatePoller() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  return ep < 0 ? -errno : ep;
}

namespace {

int Add(int poller, int fd, uint64_t tag, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : -errno;
}

}  // namespace

int WatchInput(int poller, int fd, uint64_t tag) { return Add(poller, fd, tag, EPOLLIN | EPOLLRDHUP | EPOLLET); }

int WatchWakeup(int poller, int fd, uint64_t tag) { return Add(poller, fd, tag, EPOLLIN); }

int WatchOutput(int poller, int fd, uint64_t tag) {
  epoll_event event{};
  // EPOLL_CTL_MOD replaces the whole event mask, so the input flags are repeated; without them
  // input reports would stop. The descriptor must already be added, or the call fails with ENOENT.
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = tag;
  return ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event) == 0 ? 0 : -errno;
}

void Unwatch(int poller, int fd) { ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr); }

int WaitReady(int poller, int timeout_ms, uint64_t* tag, bool* peer_closed) {
  epoll_event event;
  int n = ::epoll_wait(poller, &event, 1, timeout_ms);
  if (n <= 0) return 0;
  *tag = event.data.u64;
  *peer_closed = (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  return 1;
}

int CreateWakeup(Wakeup* out) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -errno;
  out->read_fd = out->write_fd = fd;
  return 0;
}

void Wake(const Wakeup& wakeup) {
  if (wakeup.write_fd < 0) return;
  uint64_t one = 1;
  (void)!::write(wakeup.write_fd, &one, sizeof one);
}

void CloseWakeup(Wakeup* wakeup) {
  // Both ends are one eventfd, so a single close releases it; a second could hit a descriptor
  // number reused by then.
  if (wakeup->read_fd >= 0) ::close(wakeup->read_fd);
  *wakeup = Wakeup();
}

#endif

}  // namespace platform
