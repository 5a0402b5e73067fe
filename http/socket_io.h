// A connection's socket as the byte source and sink of its connection loop.
#pragma once

#include "http/conn_io.h"
#include "platform/sendfile.h"
#include "platform/socket.h"

namespace http {

class SocketSource : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  long ReadSome(char* buf, size_t cap) override { return Noted(platform::Read(fd_, buf, cap), cap); }
  long TryReadSome(char* buf, size_t cap) override {
    long n = platform::ReadNow(fd_, buf, cap);
    if (n == platform::kNotReady) {
      drained_ = true;
      return kNotReady;
    }
    return Noted(n, cap);
  }
  // Once the peer has ended its side, the end of input may wait behind
  // the bytes a short read took, unannounced: then nothing counts as
  // drained, and the connection loop reads on until it sees the end.
  bool Drained() const override { return drained_ && !peer_closed_; }
  void NotePeerClosed() { peer_closed_ = true; }

 private:
  // A stream read that returns fewer bytes than asked has taken everything
  // the socket had.
  long Noted(long n, size_t cap) {
    drained_ = n > 0 && static_cast<size_t>(n) < cap;
    return n;
  }

  int fd_;
  bool drained_ = false;
  bool peer_closed_ = false;
};

class SocketSink : public ByteSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool WriteV(const struct iovec* iov, int count) override { return platform::WriteAll(fd_, iov, count); }
  int64_t SendFile(int fd, int64_t count) override { return platform::SendFileToSocket(fd_, fd, count); }

 private:
  int fd_;
};

}  // namespace http
