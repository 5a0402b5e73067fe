// A connection's socket as the byte sink of its connection loop when the
// runtime drives its sockets through a ring (platform/io_ring.h): the
// bytes a run writes collect in a block here, and the block leaves as one
// send on the ring, queued when the connection parks and handed to the
// kernel with the worker's next entry, together with the other
// connections' sends. The block in flight belongs to the send, not to the
// sink: a connection parked after its reply holds no bytes.
//
// The bytes of a connection leave in order. One send at a time is on the
// ring, and nothing is collected while it is: writes then answer "not
// ready", and the writer keeps the bytes. What a send did not take comes
// back here and is written directly before anything else, and a file
// transfer (a direct call) first writes what was collected.
//
//   state        the sink holds          next
//   collecting   bytes written, or none  sending (TakeForSend), or empty
//                                        again when written directly
//   sending      nothing                 collecting (Sent: all went), or
//                                        unsent (some did not)
//   unsent       what the send left      collecting, once written directly
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/conn_io.h"
#include "platform/sendfile.h"
#include "platform/socket.h"

namespace http {

// The bytes of one send, in one allocation.
struct SendBlock {
  uint32_t size;
  uint32_t capacity;
  char data[];

  static void Free(SendBlock* block) { std::free(block); }
};

class RingSink : public ByteSink {
 public:
  // The most bytes collected for one send: beyond it, the writer keeps
  // what it has and the connection waits for the socket, as it would for
  // a direct write.
  static constexpr size_t kMostCollected = 64 * 1024;

  explicit RingSink(int fd) : fd_(fd) {}
  ~RingSink() override { SendBlock::Free(block_); }
  RingSink(const RingSink&) = delete;
  RingSink& operator=(const RingSink&) = delete;

  bool WriteV(const struct iovec* iov, int count) override {
    long total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<long>(iov[i].iov_len);
    return WriteSome(iov, count) == total;
  }
  long WriteSome(const struct iovec* iov, int count) override {
    if (failed_) return -1;
    if (state_ != State::kCollecting) return kNotReady;
    long taken = 0;
    for (int i = 0; i < count; ++i) {
      const size_t have = block_ == nullptr ? 0 : block_->size;
      const size_t n = std::min(iov[i].iov_len, kMostCollected - have);
      if (n == 0 || !Reserve(have + n)) break;
      std::memcpy(block_->data + have, iov[i].iov_base, n);
      block_->size += static_cast<uint32_t>(n);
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

  char* CollectWithRoom(const struct iovec* iov, int count, size_t room) override {
    if (failed_ || state_ != State::kCollecting) return nullptr;
    size_t size = block_ == nullptr ? 0 : block_->size;
    size_t want = size + room;
    for (int i = 0; i < count; ++i) want += iov[i].iov_len;
    if (want > kMostCollected || !Reserve(want)) return nullptr;
    for (int i = 0; i < count; ++i) {
      std::memcpy(block_->data + size, iov[i].iov_base, iov[i].iov_len);
      size += iov[i].iov_len;
    }
    block_->size = static_cast<uint32_t>(size);
    return block_->data + size;
  }
  void CommitRoom(size_t n) override { block_->size += static_cast<uint32_t>(n); }

  // For the runtime. HasCollected(): bytes wait for a send on the ring.
  bool HasCollected() const { return state_ == State::kCollecting && block_ != nullptr && block_->size > 0; }
  // TakeForSend() hands the collected bytes over to the send now queued
  // (HasCollected() must be true); they come back with Sent().
  SendBlock* TakeForSend() {
    state_ = State::kSending;
    SendBlock* block = block_;
    block_ = nullptr;
    return block;
  }
  bool Sending() const { return state_ == State::kSending; }
  // Sent() takes the send's result (the count sent, or -errno; -EAGAIN:
  // none went) and its block, or null when the send freed it (all went).
  void Sent(SendBlock* block, int64_t result) {
    state_ = State::kCollecting;
    if (result < 0 && result != -EAGAIN) {
      failed_ = true;
      SendBlock::Free(block);
      return;
    }
    if (block == nullptr) return;
    const size_t went = std::min<size_t>(block->size, result < 0 ? 0 : static_cast<size_t>(result));
    if (went == block->size) {
      SendBlock::Free(block);
      return;
    }
    std::memmove(block->data, block->data + went, block->size - went);
    block->size -= static_cast<uint32_t>(went);
    block_ = block;
    state_ = State::kUnsent;
  }
  bool HasUnsent() const { return state_ == State::kUnsent; }
  bool Failed() const { return failed_; }
  // WriteDirectly() writes what was collected or left unsent with a direct
  // call: true once nothing is left (false while a send is on the ring).
  bool WriteDirectly(bool more_follows = false) {
    if (state_ == State::kSending) return false;
    size_t done = 0;
    while (block_ != nullptr && done < block_->size) {
      struct iovec iov = {block_->data + done, block_->size - done};
      long n = platform::WriteNow(fd_, &iov, 1, more_follows);
      if (n == platform::kNotReady) break;
      if (n < 0) {
        failed_ = true;
        done = block_->size;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (block_ != nullptr && done < block_->size) {
      std::memmove(block_->data, block_->data + done, block_->size - done);
      block_->size -= static_cast<uint32_t>(done);
      return false;
    }
    SendBlock::Free(block_);
    block_ = nullptr;
    state_ = State::kCollecting;
    return !failed_;
  }

 private:
  enum class State : unsigned char { kCollecting, kSending, kUnsent };

  bool Reserve(size_t size) {
    if (block_ != nullptr && size <= block_->capacity) return true;
    size_t capacity = block_ == nullptr ? 512 : block_->capacity;
    while (capacity < size) capacity *= 2;
    capacity = std::min(capacity, kMostCollected);
    auto* grown = static_cast<SendBlock*>(std::realloc(block_, sizeof(SendBlock) + capacity));
    if (grown == nullptr) return false;
    if (block_ == nullptr) grown->size = 0;
    grown->capacity = static_cast<uint32_t>(capacity);
    block_ = grown;
    return true;
  }

  int fd_;
  State state_ = State::kCollecting;
  bool failed_ = false;
  SendBlock* block_ = nullptr;  // collecting or unsent; null when empty
};

}  // namespace http
