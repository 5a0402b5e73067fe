// A connection's socket as the byte sink of its connection loop when the
// runtime drives its sockets through a ring (platform/io_ring.h): the
// bytes a run writes collect here, and leave as one send on the ring,
// queued when the connection parks and handed to the kernel with the
// worker's next entry, together with the other connections' sends.
//
// The bytes of a connection leave in order. One send at a time is on the
// ring, and nothing is collected while it is: writes then answer "not
// ready", and the writer keeps the bytes. What a send did not take is
// written directly before anything else, and a file transfer (a direct
// call) first writes what was collected.
//
//   state        holds                  next
//   collecting   bytes written (maybe   sending (StartSend), or empty
//                none)                  again when written directly
//   sending      the bytes of the send  collecting (Sent: all went), or
//                on the ring            unsent (some did not)
//   unsent       what the send left     collecting, once written directly
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "http/conn_io.h"
#include "platform/sendfile.h"
#include "platform/socket.h"

namespace http {

class RingSink : public ByteSink {
 public:
  // The most bytes collected for one send: beyond it, the writer keeps
  // what it has and the connection waits for the socket, as it would for
  // a direct write.
  static constexpr size_t kMostCollected = 64 * 1024;

  explicit RingSink(int fd) : fd_(fd) {}

  bool WriteV(const struct iovec* iov, int count) override {
    long total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<long>(iov[i].iov_len);
    return WriteSome(iov, count) == total;
  }
  long WriteSome(const struct iovec* iov, int count) override {
    if (failed_) return -1;
    if (state_ != State::kCollecting) return kNotReady;
    long taken = 0;
    for (int i = 0; i < count && bytes_.size() < kMostCollected; ++i) {
      const size_t n = std::min(iov[i].iov_len, kMostCollected - bytes_.size());
      bytes_.append(static_cast<const char*>(iov[i].iov_base), n);
      taken += static_cast<long>(n);
      if (n < iov[i].iov_len) break;
    }
    return taken > 0 ? taken : kNotReady;
  }
  int64_t SendFileSome(int fd, int64_t* offset, int64_t count) override {
    if (failed_) return -1;
    if (!WriteDirectly(/*more_follows=*/true)) return failed_ ? -1 : kNotReady;
    int64_t n = platform::SendFileNow(fd_, fd, offset, count);
    return n == platform::kTransferNotReady ? kNotReady : n;
  }

  // For the runtime. HasCollected(): bytes wait for a send on the ring.
  bool HasCollected() const { return state_ == State::kCollecting && !bytes_.empty(); }
  // StartSend() gives the bytes of the send now queued; they stay here,
  // unchanged, until Sent().
  std::string_view StartSend() {
    state_ = State::kSending;
    return bytes_;
  }
  bool Sending() const { return state_ == State::kSending; }
  // Sent() takes the send's result: the count sent, or -errno (-EAGAIN:
  // none went).
  void Sent(int64_t result) {
    if (result < 0 && result != -EAGAIN) {
      failed_ = true;
      bytes_.clear();
    } else if (result > 0) {
      bytes_.erase(0, std::min(bytes_.size(), static_cast<size_t>(result)));
    }
    state_ = bytes_.empty() ? State::kCollecting : State::kUnsent;
    Trim();
  }
  bool HasUnsent() const { return state_ == State::kUnsent; }
  bool Failed() const { return failed_; }
  // WriteDirectly() writes what was collected or left unsent with a direct
  // call: true once nothing is left (false while a send is on the ring).
  bool WriteDirectly(bool more_follows = false) {
    if (state_ == State::kSending) return false;
    while (!bytes_.empty()) {
      struct iovec iov = {bytes_.data(), bytes_.size()};
      long n = platform::WriteNow(fd_, &iov, 1, more_follows);
      if (n == platform::kNotReady) return false;
      if (n < 0) {
        failed_ = true;
        bytes_.clear();
        break;
      }
      bytes_.erase(0, static_cast<size_t>(n));
    }
    state_ = State::kCollecting;
    Trim();
    return !failed_;
  }

 private:
  enum class State : unsigned char { kCollecting, kSending, kUnsent };
  // An empty sink keeps no storage.
  void Trim() {
    if (bytes_.empty() && bytes_.capacity() > 0) std::string().swap(bytes_);
  }

  int fd_;
  State state_ = State::kCollecting;
  bool failed_ = false;
  std::string bytes_;
};

}  // namespace http
