// The bytes a connection's receive on a ring (platform/io_ring.h) has
// brought and the connection has not read yet; its byte source
// (http/socket_io.h) reads them from here.
//
// A receive's bytes arrive in one of the ring's provided buffers. The
// thread that reaps the completion copies them here at once, while it
// holds the ring's completion lock (the hook, platform::RingCompletionHook),
// and the buffer goes back to the kernel as the hook returns. Two threads
// that reap one ring do so one after the other under that lock, so the
// bytes of a connection are appended in the order the kernel completed its
// receives. The connection's runner takes them out into its reader's
// buffer (http/conn_io.h); the block here is freed as soon as it is
// emptied, so a connection parked with nothing unread holds none, and one
// parked in the middle of a head holds only the bytes it has not read.
//
//   state         event (who)                    to
//   closed        Open(g) (adopter)              open(g), empty, no mark
//   closed, or    Deliver / End / Fail under     unchanged: dropped (a
//     open(h!=g)    generation g (reaper)          connection that ended)
//   open(g), not  Deliver(g, bytes) (reaper)     bytes appended; held +n
//     failed
//   open(g), not  Deliver(g, bytes) finding no   marked failed; the bytes
//     failed        memory (reaper)                dropped
//   open(g),      Deliver(g, bytes) (reaper)     refused: dropped
//     failed
//   open(g)       End(g) (reaper)                marked ended (kept)
//   open(g)       Fail(g) (reaper)               marked failed (kept)
//   open(g)       Take(cap) (runner)             up to cap bytes out (the
//                                                block freed once empty);
//                                                with none: the mark, or
//                                                "not yet"
//   open(g)       Close(g) (runner, as it ends)  closed, block freed
//
// A mark comes after every byte delivered before it: Take gives the bytes
// first. A failure is a gap in the stream, so nothing is appended after it:
// the connection reads every byte from before the gap, then the failure,
// and never bytes from both sides of it joined as one. Held() is how many
// bytes wait: the runtime stops the receive when they reach a bound
// (ring_words.h) and arms it again once the connection has read them, so a
// peer that sends without reading its replies cannot make a connection
// hold more than about that bound.
//
// The state is guarded by a small spin lock: both sides hold it only to
// copy at most a buffer's worth of bytes. Blocks come from `Memory`
// (Allocate/Free, the C heap for RecvInbox), which tests replace with one
// that runs out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace http {

struct HeapMemory {
  static void* Allocate(size_t n) { return std::malloc(n); }
  static void Free(void* p) { std::free(p); }
};

template <typename Memory>
class BasicRecvInbox {
 public:
  enum class Mark : uint8_t { kNone, kEnded, kFailed };
  struct Taken {
    size_t bytes;  // > 0: bytes copied out; 0: none, and then `mark`
    Mark mark;
  };

  BasicRecvInbox() = default;
  ~BasicRecvInbox() { Memory::Free(block_); }
  BasicRecvInbox(const BasicRecvInbox&) = delete;
  BasicRecvInbox& operator=(const BasicRecvInbox&) = delete;

  void Open(uint32_t generation) {
    Locked lock(*this);
    Reset();
    open_ = true;
    generation_ = generation;
  }
  void Close(uint32_t generation) {
    Locked lock(*this);
    if (open_ && generation_ == generation) Reset();
  }

  // Deliver() appends the bytes of a receive; false when they were dropped
  // (no such connection here, or it has failed already) or no memory could
  // hold them (the connection is then marked failed).
  bool Deliver(uint32_t generation, const char* data, size_t n) {
    Locked lock(*this);
    if (!open_ || generation_ != generation || mark_ == Mark::kFailed) return false;
    if (!Reserve(n)) {
      mark_ = Mark::kFailed;
      return false;
    }
    std::memcpy(block_->data + block_->end, data, n);
    block_->end += static_cast<uint32_t>(n);
    return true;
  }
  void End(uint32_t generation) { SetMark(generation, Mark::kEnded); }
  void Fail(uint32_t generation) { SetMark(generation, Mark::kFailed); }

  Taken Take(char* dst, size_t cap) {
    Locked lock(*this);
    if (block_ == nullptr || cap == 0) return {0, mark_};
    const size_t n = std::min<size_t>(cap, block_->end - block_->start);
    std::memcpy(dst, block_->data + block_->start, n);
    block_->start += static_cast<uint32_t>(n);
    if (block_->start == block_->end) {
      Memory::Free(block_);
      block_ = nullptr;
    }
    return {n, Mark::kNone};
  }

  // The bytes waiting (a snapshot: either side may change it next).
  size_t Held() const {
    Locked lock(*this);
    return block_ == nullptr ? 0 : block_->end - block_->start;
  }
  // Whether a block is held.
  bool HoldsBlock() const {
    Locked lock(*this);
    return block_ != nullptr;
  }

 private:
  struct Block {
    uint32_t start;
    uint32_t end;
    uint32_t capacity;
    char data[];
  };
  // The smallest block: a typical request head fits.
  static constexpr size_t kFirstCapacity = 512;

  class Locked {
   public:
    explicit Locked(const BasicRecvInbox& inbox) : inbox_(inbox) {
      for (int spins = 0; inbox_.lock_.exchange(true, std::memory_order_acquire); ++spins) {
        if (spins > 64) std::this_thread::yield();
      }
    }
    ~Locked() { inbox_.lock_.store(false, std::memory_order_release); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    const BasicRecvInbox& inbox_;
  };

  void SetMark(uint32_t generation, Mark mark) {
    Locked lock(*this);
    if (open_ && generation_ == generation && mark_ != Mark::kFailed) mark_ = mark;
  }
  void Reset() {
    Memory::Free(block_);
    block_ = nullptr;
    mark_ = Mark::kNone;
    open_ = false;
  }
  // Room for `n` more bytes at the end, moving the unread ones to the front
  // or growing the block.
  bool Reserve(size_t n) {
    if (block_ != nullptr && block_->end + n <= block_->capacity) return true;
    const size_t unread = block_ == nullptr ? 0 : block_->end - block_->start;
    if (block_ != nullptr && unread + n <= block_->capacity) {
      std::memmove(block_->data, block_->data + block_->start, unread);
      block_->start = 0;
      block_->end = static_cast<uint32_t>(unread);
      return true;
    }
    size_t capacity = block_ == nullptr ? kFirstCapacity : block_->capacity;
    while (capacity < unread + n) capacity *= 2;
    auto* grown = static_cast<Block*>(Memory::Allocate(sizeof(Block) + capacity));
    if (grown == nullptr) return false;
    if (block_ != nullptr) std::memcpy(grown->data, block_->data + block_->start, unread);
    Memory::Free(block_);
    grown->start = 0;
    grown->end = static_cast<uint32_t>(unread);
    grown->capacity = static_cast<uint32_t>(capacity);
    block_ = grown;
    return true;
  }

  // 16 bytes in all: one lives in every connection slot.
  mutable std::atomic<bool> lock_{false};
  bool open_ = false;
  Mark mark_ = Mark::kNone;
  uint32_t generation_ = 0;
  Block* block_ = nullptr;
};

using RecvInbox = BasicRecvInbox<HeapMemory>;

static_assert(sizeof(RecvInbox) <= 16, "an inbox lives in every connection slot");

}  // namespace http
