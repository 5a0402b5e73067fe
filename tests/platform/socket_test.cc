// What an accepted connection inherits from the server's listener.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

TEST(SocketTest, AcceptedConnectionHoldsLittleUnsentOutput) {
#if !defined(__linux__)
  GTEST_SKIP() << "the limit is set on Linux only";
#else
  uint16_t port = 0;
  const int listener = ListenTcp4("127.0.0.1", 0, &port);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Wakeup none;
  const int server = AcceptConnection(listener, none, nullptr);
  ASSERT_GE(server, 0);
  ASSERT_TRUE(ConfigureConnection(server));

  int limit = 0;
  socklen_t size = sizeof limit;
  ASSERT_EQ(::getsockopt(server, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, &size), 0);
  EXPECT_EQ(limit, 32 << 10);
  ::close(server);
  ::close(client);
  ::close(listener);
#endif
}

// Bytes written with more to follow are held back at most until the next
// write or the close: they always reach the peer, in order.
TEST(SocketTest, BytesWrittenWithMoreToFollowStillArrive) {
  for (const bool then_close : {false, true}) {
    SCOPED_TRACE(then_close ? "then close" : "then write");
    uint16_t port = 0;
    const int listener = ListenTcp4("127.0.0.1", 0, &port);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Wakeup none;
    const int server = AcceptConnection(listener, none, nullptr);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(ConfigureConnection(server));

    char head[] = "head";
    struct iovec iov = {head, 4};
    ASSERT_EQ(WriteNow(server, &iov, 1, /*more_follows=*/true), 4);
    std::string want = "head";
    if (then_close) {
      Close(server);
    } else {
      char body[] = "body";
      iov = {body, 4};
      ASSERT_EQ(WriteNow(server, &iov, 1), 4);
      want += "body";
    }
    std::string got;
    char buf[64];
    while (got.size() < want.size()) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, want);
    if (!then_close) Close(server);
    ::close(client);
    ::close(listener);
  }
}

}  // namespace
}  // namespace platform
