// A connection's socket as the byte source and sink of its connection loop.
// The socket is non-blocking: reads and writes report "not ready" instead
// of waiting.
#pragma once

#include "http/conn_io.h"
#include "platform/sendfile.h"
#include "platform/socket.h"

namespace http {

class SocketSource : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  IoResult ReadSome(char* buf, size_t cap) override { return TryReadSome(buf, cap); }
  IoResult TryReadSome(char* buf, size_t cap) override {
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
  int fd_;
  bool drained_ = false;
  bool peer_closed_ = false;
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
