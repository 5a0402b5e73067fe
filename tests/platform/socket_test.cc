// What an accepted connection inherits from the server's listener.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace platform
