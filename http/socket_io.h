// A connection's socket as the byte source and sink of its connection loop.
// The socket is non-blocking: reads and writes report "not ready" instead
// of waiting. On a ring, the source reads what the connection's receive
// brought (http/recv_inbox.h) instead of the socket.
#pragma once

#include "http/conn_io.h"
#include "http/recv_inbox.h"
#include "platform/sendfile.h"
#include "platform/socket.h"

namespace http {

class SocketSource : public ByteSource {
 public:
  // With an inbox, the socket is never read here: the receive on the ring
  // reads it, and a read beside it could take bytes out of their order.
  explicit SocketSource(int fd, RecvInbox* inbox = nullptr) : fd_(fd), inbox_(inbox) {}
  IoResult ReadSome(char* buf, size_t cap) override { return TryReadSome(buf, cap); }
  IoResult TryReadSome(char* buf, size_t cap) override {
    if (inbox_ != nullptr) return FromInbox(buf, cap);
    long n = platform::ReadNow(fd_, buf, cap);
    if (n == platform::kNotReady) {
      drained_ = true;
      return {IoStatus::kNotReady, 0};
    }
    // A stream read that returns fewer bytes than asked has taken
    // everything the socket had.
    drained_ = n > 0 && static_cast<size_t>(n) < cap;
    if (n > 0) return {IoStatus::kBytes, n};
    return {n == 0 ? IoStatus::kEnd : IoStatus::kFailed, 0};
  }
  // Once the peer has ended its side, the end of input may wait behind
  // the bytes a short read took, unannounced: then nothing counts as
  // drained, and the connection loop reads on until it sees the end.
  bool Drained() const override { return drained_ && !peer_closed_; }
  void NotePeerClosed() { peer_closed_ = true; }

 private:
  IoResult FromInbox(char* buf, size_t cap) {
    const RecvInbox::Taken taken = inbox_->Take(buf, cap);
    // Fewer bytes than asked: everything there was. Later bytes come with
    // a completion, which reports the connection.
    drained_ = taken.bytes < cap;
    if (taken.bytes > 0) return {IoStatus::kBytes, static_cast<int64_t>(taken.bytes)};
    switch (taken.mark) {
      case RecvInbox::Mark::kEnded:
        return {IoStatus::kEnd, 0};
      case RecvInbox::Mark::kFailed:
        return {IoStatus::kFailed, 0};
      case RecvInbox::Mark::kNone:
        break;
    }
    return {IoStatus::kNotReady, 0};
  }

  int fd_;
  bool drained_ = false;
  bool peer_closed_ = false;
  RecvInbox* inbox_;
};

class SocketSink : public ByteSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  // Every byte or failure; a socket that takes no more counts as failed.
  bool WriteV(const struct iovec* iov, int count) override {
    long total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<long>(iov[i].iov_len);
    return WriteSome(iov, count) == total;
  }
  long WriteSome(const struct iovec* iov, int count) override {
    long n = platform::WriteNow(fd_, iov, count);
    return n == platform::kNotReady ? kNotReady : n;
  }
  long WriteSomeBeforeFile(const struct iovec* iov, int count) override {
    long n = platform::WriteNow(fd_, iov, count, /*more_follows=*/true);
    return n == platform::kNotReady ? kNotReady : n;
  }
  int64_t SendFileSome(int fd, int64_t* offset, int64_t count) override {
    int64_t n = platform::SendFileNow(fd_, fd, offset, count);
    return n == platform::kTransferNotReady ? kNotReady : n;
  }

 private:
  int fd_;
};

}  // namespace http
