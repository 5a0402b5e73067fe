// The ring's byte sink over a real loopback socket: the order of the bytes
// through collection, a send on the ring (played by the test), what it
// left, direct writes and a file transfer.
#include "http/ring_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/loopback.h"

namespace http {
namespace {

long Write(RingSink& sink, const std::string& bytes) {
  struct iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
  return sink.WriteSome(&iov, 1);
}

std::string ReadExactly(int fd, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    const ssize_t r = ::recv(fd, got.data() + have, n - have, 0);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

TEST(RingSinkTest, BytesLeaveInOrderThroughSendUnsentAndDirectWrites) {
  support::LoopbackConnection c;
  ASSERT_TRUE(c.ok());
  RingSink sink(c.server);
  EXPECT_EQ(Write(sink, "first "), 6);
  EXPECT_EQ(Write(sink, "second "), 7);
  ASSERT_TRUE(sink.HasCollected());
  SendBlock* in_flight = sink.TakeForSend();
  ASSERT_NE(in_flight, nullptr);
  EXPECT_EQ(std::string(in_flight->data, in_flight->size), "first second ");
  // While the send is on the ring nothing more is taken.
  EXPECT_EQ(Write(sink, "third"), ByteSink::kNotReady);
  EXPECT_FALSE(sink.HasCollected());
  EXPECT_FALSE(sink.WriteDirectly());
  // The ring's send took 4 bytes only.
  ASSERT_EQ(::send(c.server, in_flight->data, 4, 0), 4);
  sink.Sent(in_flight, 4);
  ASSERT_TRUE(sink.HasUnsent());
  EXPECT_EQ(Write(sink, "third"), ByteSink::kNotReady);
  ASSERT_TRUE(sink.WriteDirectly());
  EXPECT_FALSE(sink.HasUnsent());
  EXPECT_EQ(Write(sink, "third"), 5);
  // None went: all of it waits, then goes directly.
  sink.Sent(sink.TakeForSend(), -EAGAIN);
  ASSERT_TRUE(sink.HasUnsent());
  ASSERT_TRUE(sink.WriteDirectly());
  // All went, and the send freed the block itself.
  EXPECT_EQ(Write(sink, " fourth"), 7);
  SendBlock* last = sink.TakeForSend();
  ASSERT_EQ(::send(c.server, last->data, last->size, 0), 7);
  SendBlock::Free(last);
  sink.Sent(nullptr, 7);
  EXPECT_FALSE(sink.HasUnsent());
  EXPECT_FALSE(sink.HasCollected());
  EXPECT_EQ(ReadExactly(c.client, 25), "first second third fourth");
}

TEST(RingSinkTest, FileTransferFollowsTheCollectedBytes) {
  support::LoopbackConnection c;
  ASSERT_TRUE(c.ok());
  char path[] = "/tmp/ring_sink_testXXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  ASSERT_EQ(::write(file, "body", 4), 4);
  RingSink sink(c.server);
  EXPECT_EQ(Write(sink, "head|"), 5);
  int64_t offset = 0;
  EXPECT_EQ(sink.SendFileSome(file, &offset, 4), 4);
  EXPECT_FALSE(sink.HasCollected());
  EXPECT_EQ(ReadExactly(c.client, 9), "head|body");
  // Not while a send is on the ring: it must complete first.
  EXPECT_EQ(Write(sink, "more"), 4);
  SendBlock* block = sink.TakeForSend();
  offset = 0;
  EXPECT_EQ(sink.SendFileSome(file, &offset, 4), ByteSink::kNotReady);
  SendBlock::Free(block);
  ::close(file);
}

TEST(RingSinkTest, FailedSendFailsEveryLaterWrite) {
  support::LoopbackConnection c;
  ASSERT_TRUE(c.ok());
  RingSink sink(c.server);
  EXPECT_EQ(Write(sink, "reply"), 5);
  sink.Sent(sink.TakeForSend(), -EPIPE);
  EXPECT_TRUE(sink.Failed());
  EXPECT_FALSE(sink.HasUnsent());
  EXPECT_EQ(Write(sink, "more"), -1);
  int64_t offset = 0;
  EXPECT_EQ(sink.SendFileSome(0, &offset, 1), -1);
}

TEST(RingSinkTest, CollectsAtMostItsBound) {
  support::LoopbackConnection c;
  ASSERT_TRUE(c.ok());
  RingSink sink(c.server);
  const std::string big(RingSink::kMostCollected + 100, 'z');
  EXPECT_EQ(Write(sink, big), static_cast<long>(RingSink::kMostCollected));
  EXPECT_EQ(Write(sink, "x"), ByteSink::kNotReady);
  SendBlock* block = sink.TakeForSend();
  EXPECT_EQ(block->size, RingSink::kMostCollected);
  SendBlock::Free(block);
}

}  // namespace
}  // namespace http
