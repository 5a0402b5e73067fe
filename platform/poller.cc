#include "platform/poller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#if defined(__APPLE__)
#include <sys/event.h>
#include <sys/time.h>
#else
#include <sys/epoll.h>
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

int WatchInput(int poller, int fd, uint64_t tag) { return AddRead(poller, fd, tag, EV_CLEAR); }

int WatchWakeup(int poller, int fd, uint64_t tag) { return AddRead(poller, fd, tag, 0); }

void Unwatch(int poller, int fd) {
  struct kevent change;
  EV_SET(&change, fd, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  ::kevent(poller, &change, 1, nullptr, 0, nullptr);
}

int WaitReady(int poller, int timeout_ms, uint64_t* tag, bool* peer_closed) {
  struct kevent event;
  struct timespec limit = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  int n = ::kevent(poller, nullptr, 0, &event, 1, timeout_ms < 0 ? nullptr : &limit);
  if (n <= 0) return 0;
  *tag = reinterpret_cast<uint64_t>(event.udata);
  *peer_closed = (event.flags & (EV_EOF | EV_ERROR)) != 0;
  return 1;
}

int MakeWakePipe(int fds[2]) {
  if (::pipe(fds) != 0) return -errno;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return 0;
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

void Unwatch(int poller, int fd) { ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr); }

int WaitReady(int poller, int timeout_ms, uint64_t* tag, bool* peer_closed) {
  epoll_event event;
  int n = ::epoll_wait(poller, &event, 1, timeout_ms);
  if (n <= 0) return 0;
  *tag = event.data.u64;
  *peer_closed = (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  return 1;
}

int MakeWakePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0 ? 0 : -errno; }

#endif

}  // namespace platform
