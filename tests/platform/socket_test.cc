// Accepted connections as the server configures them: what they inherit
// from the listener, and how they write.
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/loopback.h"

namespace platform {
namespace {

using Accepted = support::LoopbackConnection;

#if defined(__linux__)
// An option of accepted sockets: what the server's listener gives them,
// and a value no kernel default has, to show the kernel copies it from a
// listener to the sockets it accepts.
struct InheritedOption {
  const char* name;
  int level;
  int option;
  int ours;
  int probe;
};

const InheritedOption kInheritedOptions[] = {
    {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1, 1},
    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1, 1},
    {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15, 37},
    {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15, 23},
    {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 9, 4},
    {"TCP_NOTSENT_LOWAT", IPPROTO_TCP, TCP_NOTSENT_LOWAT, 32 << 10, 12345},
};

int OptionOf(int fd, const InheritedOption& row) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, row.level, row.option, &value, &size) != 0) return -1;
  return value;
}

// Connects a client to `listener` and accepts it the server's way, without
// any call on the accepted socket. Returns the accepted socket, or -1.
int ConnectAndAccept(int listener, int* client) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  *client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*client < 0 || ::connect(*client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  Wakeup none;
  return AcceptConnection(listener, none, nullptr);
}

// The "tr" column of the socket's line in /proc/net/tcp: 2 while its
// keep-alive timer runs. -1 when the line is not found.
int TimerKind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    // sl local rem st queues tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (inode == st.st_ino) return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
  }
  return -1;
}

// Every option a connection needs comes from the server's listener: the
// accepted socket has it before anything is called on it, and its
// keep-alive timer is running.
TEST(SocketTest, AcceptedSocketInheritsTheListenersOptions) {
  uint16_t port = 0;
  const int listener = ListenTcp4("127.0.0.1", 0, &port);
  ASSERT_GE(listener, 0);
  int client = -1;
  const int accepted = ConnectAndAccept(listener, &client);
  ASSERT_GE(accepted, 0);
  for (const InheritedOption& row : kInheritedOptions) EXPECT_EQ(OptionOf(accepted, row), row.ours) << row.name;
  EXPECT_EQ(TimerKind(accepted), 2);
  // Nothing more for ConfigureConnection() to do.
  EXPECT_TRUE(ConfigureConnection(accepted));
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

// What the listener's options rest on: the kernel copies each of them, set
// on a plain listener to a value that is no default, to an accepted socket.
TEST(SocketTest, KernelCopiesEachOptionFromListenerToAcceptedSocket) {
  for (const InheritedOption& row : kInheritedOptions) {
    SCOPED_TRACE(row.name);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::setsockopt(listener, row.level, row.option, &row.probe, sizeof row.probe), 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    int client = -1;
    const int accepted = ConnectAndAccept(listener, &client);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(OptionOf(accepted, row), row.probe);
    if (row.option == SO_KEEPALIVE) {
      EXPECT_EQ(TimerKind(accepted), 2);
    }
    ::close(accepted);
    ::close(client);
    ::close(listener);
  }
}
#endif

TEST(SocketTest, AcceptedConnectionHoldsLittleUnsentOutput) {
#if !defined(__linux__)
  GTEST_SKIP() << "the limit is set on Linux only";
#else
  Accepted c;
  ASSERT_TRUE(c.ok());
  int limit = 0;
  socklen_t size = sizeof limit;
  ASSERT_EQ(::getsockopt(c.server, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, &size), 0);
  EXPECT_EQ(limit, 32 << 10);
#endif
}

// Bytes written with more to follow are held back at most until the next
// write or the close: they always reach the peer, in order.
TEST(SocketTest, BytesWrittenWithMoreToFollowStillArrive) {
  for (const bool then_close : {false, true}) {
    SCOPED_TRACE(then_close ? "then close" : "then write");
    Accepted c;
    ASSERT_TRUE(c.ok());
    char head[] = "head";
    struct iovec iov = {head, 4};
    ASSERT_EQ(WriteNow(c.server, &iov, 1, /*more_follows=*/true), 4);
    std::string want = "head";
    if (then_close) {
      c.CloseServer();
    } else {
      char body[] = "body";
      iov = {body, 4};
      ASSERT_EQ(WriteNow(c.server, &iov, 1), 4);
      want += "body";
    }
    std::string got;
    char buf[64];
    while (got.size() < want.size()) {
      ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, want);
  }
}

// A write, of one piece or of several, reports a socket that takes no
// more as not ready, and one that can no longer send as failed without
// raising SIGPIPE (blocked here, so that one raised stays pending instead
// of ending the test).
TEST(SocketTest, WriteNowReportsAFullOrShutSocketInOnePieceOrSeveral) {
  for (const int pieces : {1, 2}) {
    SCOPED_TRACE(std::to_string(pieces) + " piece(s)");
    Accepted c;
    ASSERT_TRUE(c.ok());
    char bytes[4096] = {};
    const struct iovec iov[2] = {{bytes, 2048}, {bytes + 2048, 2048}};
    const struct iovec* parts = pieces == 1 ? &iov[0] : iov;
    const long asked = pieces == 1 ? 2048 : 4096;
    // The client reads nothing: the socket fills, and then takes nothing.
    long written = 0;
    long n = 0;
    while ((n = WriteNow(c.server, parts, pieces)) > 0 && written < (long{64} << 20)) written += n;
    ASSERT_EQ(n, kNotReady);
    EXPECT_GT(written, asked);

    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_signal, &before), 0);
    ShutdownSend(c.server);
    EXPECT_EQ(WriteNow(c.server, parts, pieces), -1);
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    const bool raised = sigismember(&pending, SIGPIPE) == 1;
    if (raised) {
      const struct timespec now = {0, 0};
      (void)sigtimedwait(&pipe_signal, nullptr, &now);
    }
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    EXPECT_FALSE(raised);
  }
}

}  // namespace
}  // namespace platform
