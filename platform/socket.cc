#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/sanitizers.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace platform {
namespace {

constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// A request's read and its reply's write, the calls every request makes.
// The C library's wrappers make each a thread-cancellation point, at two
// atomic updates of the thread's cancellation state per call; no thread
// of this program is ever cancelled, so on Linux they go to the kernel
// directly (platform/sanitizers.h: not under a sanitizer).
#if defined(__linux__) && !defined(ORVANE_SANITIZED)
ssize_t Receive(int fd, char* buf, size_t cap, int flags) {
  return ::syscall(SYS_recvfrom, fd, buf, cap, flags, nullptr, nullptr);
}
ssize_t SendBytes(int fd, const void* bytes, size_t size, int flags) {
  return ::syscall(SYS_sendto, fd, bytes, size, flags, nullptr, 0);
}
ssize_t SendMessage(int fd, const msghdr* msg, int flags) { return ::syscall(SYS_sendmsg, fd, msg, flags); }
#else
ssize_t Receive(int fd, char* buf, size_t cap, int flags) { return ::recv(fd, buf, cap, flags); }
ssize_t SendBytes(int fd, const void* bytes, size_t size, int flags) { return ::send(fd, bytes, size, flags); }
ssize_t SendMessage(int fd, const msghdr* msg, int flags) { return ::sendmsg(fd, msg, flags); }
#endif

#if defined(__linux__)
// At most this much of a reply waits unsent in a connection's socket. A
// large body then leaves from the sending thread, in steps the peer's
// window takes, instead of piling up in the socket and being pushed out,
// as the peer's acknowledgements arrive, inside the peer's own reads.
constexpr int kUnsentLimit = 32 << 10;
#endif

int ReadSomaxconn() {
#if defined(__APPLE__)
  int value = 0;
  size_t len = sizeof value;
  if (sysctlbyname("kern.ipc.somaxconn", &value, &len, nullptr, 0) != 0) return 0;
  return value;
#else
  FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re");
  if (f == nullptr) return 0;
  long value = 0;
  if (std::fscanf(f, "%ld", &value) != 1) value = 0;
  std::fclose(f);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
#endif
}

// TCP_NODELAY and keep-alive probing (15 s idle, 15 s interval, 9 probes),
// on a listener (Linux) or on each accepted socket (elsewhere).
void SetConnectionOptions(int fd) {
  int one = 1;
  int idle = kKeepAliveSeconds;
  int interval = kKeepAliveSeconds;
  int probes = kKeepAliveProbes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
#if defined(__APPLE__)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#else
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#endif
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string PeerText(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

int ListenBacklog() {
  static const int backlog = [] {
    int v = ReadSomaxconn();
    if (v <= 0) return 128;
    return v > 65535 ? 65535 : v;
  }();
  return backlog;
}

int ListenTcp4(const std::string& ip, uint16_t port, uint16_t* bound_port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return -EINVAL;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -errno;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  int one = 1;
#if defined(__APPLE__)
  // Accepted sockets inherit it: a write to a peer that has gone then fails
  // with EPIPE instead of sending SIGPIPE to the whole process.
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
#endif
#if defined(__linux__)
  // Accepted sockets inherit these (a child socket starts as a copy of its
  // listener, keep-alive timer armed), so no connection needs a call of its
  // own. Without the unsent limit (an old kernel) connections still work.
  SetConnectionOptions(fd);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit, sizeof kUnsentLimit);
#endif
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, ListenBacklog()) != 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  socklen_t len = sizeof addr;
  if (bound_port != nullptr) {
    *bound_port = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) *bound_port = ntohs(addr.sin_port);
  }
  return fd;
}

int CreateAcceptWakeup(Wakeup* out) {
#if defined(__APPLE__)
  return CreateWakeup(out);
#else
  (void)out;  // shutdown() of the listener ends a blocked accept()
  return 0;
#endif
}

int AcceptConnection(int listen_fd, const Wakeup& wakeup, std::string* peer) {
  sockaddr_in addr{};
  for (;;) {
    socklen_t len = sizeof addr;
#if defined(__APPLE__)
    if (wakeup.read_fd >= 0) {
      // shutdown() of the listener does not end a blocked accept() here.
      struct pollfd waits[2] = {{listen_fd, POLLIN, 0}, {wakeup.read_fd, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (waits[1].revents != 0) return -ESHUTDOWN;
    }
    int fd = ::accept(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
#else
    (void)wakeup;  // shutdown() of the listener ends a blocked accept()
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
#endif
    if (fd < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (peer != nullptr) *peer = PeerText(addr);
    return fd;
  }
}

bool ConfigureConnection(int fd) {
#if defined(__linux__)
  (void)fd;  // everything was inherited from the listener
#else
  SetConnectionOptions(fd);
#if defined(__APPLE__)
  // Inherited from the listener; set again so that a socket without it is
  // never served (the call fails once the peer has reset the connection).
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) return false;
#endif
#endif
  return true;
}

long ReadNow(int fd, char* buf, size_t cap) {
  for (;;) {
    ssize_t n = Receive(fd, buf, cap, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kNotReady : -1;
  }
}

long WriteNow(int fd, const struct iovec* iov, int count, bool more_follows) {
  msghdr msg{};
  msg.msg_iov = const_cast<struct iovec*>(iov);
  msg.msg_iovlen = count;
#if defined(__APPLE__)
  (void)more_follows;
  const int flags = MSG_DONTWAIT;
#else
  const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0);
#endif
  for (;;) {
    // One piece (a whole small reply, or a head before a file range) goes
    // without a message header: the kernel then copies in no header and no
    // vector (about 55 ns less per call on loopback).
    ssize_t n = count == 1 ? SendBytes(fd, iov[0].iov_base, iov[0].iov_len, flags) : SendMessage(fd, &msg, flags);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kNotReady : -1;
  }
}

void ShutdownSend(int fd) { ::shutdown(fd, SHUT_WR); }

void Close(int fd) { ::close(fd); }

void ShutdownListener(int fd, const Wakeup& wakeup) {
  ::shutdown(fd, SHUT_RDWR);
  Wake(wakeup);
}

bool IsDescriptorExhaustion(int err) { return err == EMFILE || err == ENFILE; }

bool IsAbortedConnection(int err) { return err == ECONNABORTED; }

}  // namespace platform
