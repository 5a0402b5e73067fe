// A kernel submission and completion ring (io_uring on Linux), through its
// raw system calls: requests are written to a shared queue and handed to
// the kernel together, in one entry that also waits for completions.
//
// Requests are submitted by whichever thread enters the ring with them, and
// a request that has to wait (a poll, a send to a full socket) completes
// through that thread: a thread that blocks elsewhere holds back the
// completions of what it submitted. The ring is therefore set up so that
// other threads may enter it too (no single issuer, no deferred work): a
// free thread can cancel such requests and submit them again as its own.
//
// Receives fill the ring's provided buffers (SetupBuffers()); the bytes of
// each completion are shown to a hook while the completion lock is held,
// in completion order, and the buffer goes back to the kernel right after.
//
// Elsewhere (macOS) there is no ring: Available() is false.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct io_uring_sqe;

namespace platform {

// One completion: the request's tag, its result (a count, or -errno), and
// whether the request goes on (a multishot poll or receive) or has ended.
struct RingCompletion {
  uint64_t tag;
  int32_t result;
  bool more;
};

// What sees each completion while the ring's completion lock is held, in
// the order the kernel completed them, with the bytes of a receive (null
// for other completions): it must take what it needs of them at once,
// since the buffer goes back to the kernel as soon as it returns.
class RingCompletionHook {
 public:
  virtual void Completed(const RingCompletion& completion, const char* data) = 0;

 protected:
  ~RingCompletionHook() = default;
};

class IoRing {
 public:
  // Whether rings can be had here, with every operation used below: asked
  // of the kernel once per process (an old kernel, a ring refused by
  // kernel.io_uring_disabled or by a seccomp filter answer no).
  static bool Available();

  IoRing() = default;
  ~IoRing();
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;

  // Setup() creates the ring with room for `entries` queued requests.
  // Returns 0 or -errno.
  int Setup(unsigned entries);

  // The buffers the kernel fills for receives: a ring of `count` (a power
  // of two) buffers of kBufferSize bytes, registered with the kernel
  // (provided buffers). A receive takes one per completion; each is given
  // back once the completion has been seen (by the hook, under the
  // completion lock), so the kernel runs short only when more receives
  // complete between two reaps than there are buffers. Returns 0 or
  // -errno.
  static constexpr size_t kBufferSize = 4096;
  int SetupBuffers(unsigned count);
  // SetHook() installs the hook before the ring is used by more than one
  // thread.
  void SetHook(RingCompletionHook* hook) { hook_ = hook; }

  // Requests are queued through a Batch, which holds the ring's queue lock
  // while it lives: what one Batch queues is queued together, in order,
  // and before whatever another Batch queues later. Queued requests go to
  // the kernel with the next Enter() of any thread (or Submit()). Each
  // request returns false when the queue is full even after handing it to
  // the kernel.
  class Batch {
   public:
    explicit Batch(IoRing& ring) : ring_(ring), lock_(ring.sq_mu_) {}
    // PollInput(): reported each time `fd` becomes readable (or its peer
    // ends), until cancelled; results are poll masks. PollOutput(): once,
    // when `fd` can take output. PollWakeup(): `fd` readable, until
    // cancelled.
    bool PollInput(int fd, uint64_t tag);
    bool PollOutput(int fd, uint64_t tag);
    bool PollWakeup(int fd, uint64_t tag);
    // Receive(): reported each time bytes arrive on `fd`, with them in one
    // of the ring's buffers (SetupBuffers()), until cancelled or ended:
    // results are byte counts, 0 at the peer's end of input, -ENOBUFS when
    // the buffers ran out (the receive has ended then), or -errno.
    bool Receive(int fd, uint64_t tag);
    // Send(): `len` bytes from `data` (valid until its completion) without
    // waiting for room: the result is the count sent, or -errno (-EAGAIN:
    // none went). It completes as it is submitted, in the entry that hands
    // it over. A send that did not take all `len` bytes (short, none, or
    // failed) completes a second request too, tagged `short_tag` (result
    // -ECANCELED): so a wait for one completion past those of the sends
    // just handed over (Enter()'s `wait_for`) still ends at a short one.
    bool Send(int fd, const void* data, size_t len, uint64_t tag, uint64_t short_tag);
    // CancelAll(): ends every request on `fd` (each completes with
    // -ECANCELED, once the thread that submitted it can run).
    bool CancelAll(int fd, uint64_t tag);
    // Cancel(): ends the request tagged `target`.
    bool Cancel(uint64_t target, uint64_t tag);
    // Close(): closes `fd` after the requests queued before it.
    bool Close(int fd, uint64_t tag);
    // Submit() hands what is queued to the kernel now: this Batch's
    // requests and everything queued before them, even while another
    // thread enters the ring at the same time; once it returns, the kernel
    // has seen them all. Returns 0 or -errno.
    int Submit();

   private:
    template <typename Fill>
    bool Queue(Fill fill);
    IoRing& ring_;
    std::lock_guard<std::mutex> lock_;
  };

  // Enter() hands every queued request to the kernel and waits up to
  // `timeout_ms` (-1: without limit, 0: not at all) until the completion
  // queue holds `wait_for` (at least 1) completions not yet taken, counting
  // those already there and those the submission itself posts; then takes
  // up to `capacity` completions. Returns how many (>= 0; 0 when the time
  // ran out), or -errno when the ring failed. A signal does not end the
  // wait early.
  int Enter(int timeout_ms, RingCompletion* out, int capacity, unsigned wait_for = 1);
  // Reap() takes up to `capacity` completions there are, without entering
  // the kernel.
  int Reap(RingCompletion* out, int capacity);
  // Reaps() counts the reaps that took completions, by any thread: a
  // caller that knows how many completions its own requests have posted
  // knows they are all still queued while this has not moved.
  uint64_t Reaps() const { return reaps_.load(std::memory_order_acquire); }

  // Whether a poll's result says the peer has ended its side or failed.
  static bool PeerClosed(int32_t poll_mask);

 private:
  io_uring_sqe* NextSqeLocked(unsigned ahead);
  unsigned Unsubmitted() const;
  int SubmitLocked();
  void GiveBackLocked(uint16_t buffer);

  int fd_ = -1;
  // The mapped queues; the layout comes from the kernel at set-up.
  void* sq_map_ = nullptr;
  size_t sq_map_size_ = 0;
  void* cq_map_ = nullptr;
  size_t cq_map_size_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  size_t sqes_size_ = 0;
  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned sq_entries_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  void* cqes_ = nullptr;
  // The provided buffers: their ring of entries (the kernel reads entry 0
  // at the base; the tail overlays its last two bytes), our tail, and the
  // buffers themselves.
  void* buf_ring_ = nullptr;
  size_t buf_ring_size_ = 0;
  char* buffers_ = nullptr;
  size_t buffers_size_ = 0;
  unsigned buf_mask_ = 0;
  uint16_t buf_tail_ = 0;
  RingCompletionHook* hook_ = nullptr;
  // Queueing and taking completions: any thread may, one at a time.
  std::mutex sq_mu_;
  std::mutex cq_mu_;
  // Raised under cq_mu_ by each Reap() that took completions; it only
  // grows (64 bits do not wrap).
  std::atomic<uint64_t> reaps_{0};
};

}  // namespace platform
