// Accepted connections as the server configures them: what they inherit
// from the listener, and how they write.
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "tests/support/loopback.h"

namespace platform {
namespace {

using Accepted = support::LoopbackConnection;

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

}  // namespace
}  // namespace platform
