// The ring on Linux: io_uring through its system calls and the kernel's
// own header.
#include "platform/io_ring.h"

#if defined(__linux__)

#include <linux/io_uring.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/signal_wait.h"

namespace platform {
namespace {

int SetupRing(unsigned entries, io_uring_params* params) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, params));
}

int EnterRing(int fd, unsigned to_submit, unsigned min_complete, unsigned flags, const void* arg, size_t size) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, arg, size));
}

// Completion work runs when the thread that submitted a request next
// enters the kernel, not by interrupting it: the workers enter the ring
// once per turn anyway. No single issuer and no deferred work, so that
// another thread may take over (see io_ring.h).
constexpr unsigned kSetupFlags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE;
// Completions have room for many more requests than the submission queue
// holds at once: every parked connection has a poll outstanding.
constexpr unsigned kCompletionsPerEntry = 16;

template <typename T>
T* At(void* base, uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

// The provided-buffer group of every ring's receives.
constexpr uint16_t kBufferGroup = 0;

// An entry of the provided-buffer ring as the kernel reads it. (Not the
// header's struct io_uring_buf_ring: in C++ its empty leading struct gives
// `bufs` an offset of 8, while the kernel reads entry 0 at the base.)
struct BufferEntry {
  uint64_t addr;
  uint32_t len;
  uint16_t bid;
  uint16_t resv;  // entry 0's: the ring's tail
};
static_assert(sizeof(BufferEntry) == sizeof(io_uring_buf));
constexpr size_t kBufferTailOffset = 14;

bool ProbeOps() {
  io_uring_params params{};
  params.flags = kSetupFlags;
  params.cq_entries = 64;
  const int fd = SetupRing(8, &params);
  if (fd < 0) return false;
  const unsigned needed = IORING_FEAT_NODROP | IORING_FEAT_EXT_ARG | IORING_FEAT_SINGLE_MMAP | IORING_FEAT_CQE_SKIP;
  bool ok = (params.features & needed) == needed;
  if (ok) {
    constexpr int kOps = 64;
    const size_t size = sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op);
    alignas(io_uring_probe) unsigned char storage[sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op)] = {};
    auto* probe = reinterpret_cast<io_uring_probe*>(storage);
    ok = ::syscall(__NR_io_uring_register, fd, IORING_REGISTER_PROBE, probe, kOps) == 0;
    for (int op : {IORING_OP_NOP, IORING_OP_POLL_ADD, IORING_OP_SEND, IORING_OP_RECV, IORING_OP_ASYNC_CANCEL,
                   IORING_OP_CLOSE}) {
      ok = ok && op < probe->ops_len && (probe->ops[op].flags & IO_URING_OP_SUPPORTED) != 0;
    }
    (void)size;
  }
  ::close(fd);
  return ok;
}

// The operations, then a multishot receive into provided buffers, tried on
// a socket pair: a kernel that registers the buffers but does not know the
// multishot flag answers with an error, not a byte. Then a send that is
// short, which must complete with the count it sent and end the request
// linked to it (Batch::Send()).
bool Probe() {
  if (!ProbeOps()) return false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return false;
  bool ok = false;
  {
    IoRing ring;
    if (ring.Setup(8) == 0 && ring.SetupBuffers(2) == 0 && ::write(pair[1], "x", 1) == 1) {
      bool queued = false;
      {
        IoRing::Batch batch(ring);
        queued = batch.Receive(pair[0], 1);
      }
      RingCompletion done[4];
      const int n = queued ? ring.Enter(1000, done, 4) : 0;
      ok = n == 1 && done[0].tag == 1 && done[0].result == 1 && done[0].more;
    }
    const int small = 4096;
    // From the end whose receive is armed, which the bytes do not reach.
    ok = ok && ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
    if (ok) {
      constexpr size_t kMore = 1 << 20;  // more than any socket buffer takes at once
      char* bytes = static_cast<char*>(::mmap(nullptr, kMore, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      ok = bytes != MAP_FAILED;
      if (ok) {
        {
          IoRing::Batch batch(ring);
          ok = batch.Send(pair[0], bytes, kMore, 2, 3);
        }
        RingCompletion done[4];
        const int n = ok ? ring.Enter(1000, done, 4, 2) : 0;
        int32_t sent = 0;
        int32_t linked = 0;
        for (int i = 0; i < n; ++i) (done[i].tag == 2 ? sent : linked) = done[i].result;
        ok = n == 2 && sent > 0 && static_cast<size_t>(sent) < kMore && linked == -ECANCELED;
        ::munmap(bytes, kMore);
      }
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return ok;
}

}  // namespace

bool IoRing::Available() {
  static const bool available = Probe();
  return available;
}

IoRing::~IoRing() {
  if (buffers_ != nullptr) ::munmap(buffers_, buffers_size_);
  if (buf_ring_ != nullptr) ::munmap(buf_ring_, buf_ring_size_);
  if (sqes_ != nullptr) ::munmap(sqes_, sqes_size_);
  if (sq_map_ != nullptr) ::munmap(sq_map_, sq_map_size_);
  if (fd_ >= 0) ::close(fd_);
}

int IoRing::Setup(unsigned entries) {
  io_uring_params params{};
  params.flags = kSetupFlags;
  params.cq_entries = entries * kCompletionsPerEntry;
  fd_ = SetupRing(entries, &params);
  if (fd_ < 0) return -errno;
  sq_map_size_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  cq_map_size_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  // One mapping serves both queues (a feature Available() asks for).
  sq_map_size_ = std::max(sq_map_size_, cq_map_size_);
  sq_map_ = ::mmap(nullptr, sq_map_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
  if (sq_map_ == MAP_FAILED) {
    sq_map_ = nullptr;
    return -errno;
  }
  cq_map_ = sq_map_;
  sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
  void* sqes = ::mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return -errno;
  sqes_ = static_cast<io_uring_sqe*>(sqes);
  sq_head_ = At<unsigned>(sq_map_, params.sq_off.head);
  sq_tail_ = At<unsigned>(sq_map_, params.sq_off.tail);
  sq_mask_ = *At<unsigned>(sq_map_, params.sq_off.ring_mask);
  sq_entries_ = *At<unsigned>(sq_map_, params.sq_off.ring_entries);
  sq_array_ = At<unsigned>(sq_map_, params.sq_off.array);
  cq_head_ = At<unsigned>(cq_map_, params.cq_off.head);
  cq_tail_ = At<unsigned>(cq_map_, params.cq_off.tail);
  cq_mask_ = *At<unsigned>(cq_map_, params.cq_off.ring_mask);
  cqes_ = At<void>(cq_map_, params.cq_off.cqes);
  return 0;
}

int IoRing::SetupBuffers(unsigned count) {
  if (count == 0 || (count & (count - 1)) != 0 || count > 32768) return -EINVAL;
  buf_ring_size_ = count * sizeof(BufferEntry);
  void* entries = ::mmap(nullptr, buf_ring_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (entries == MAP_FAILED) return -errno;
  buf_ring_ = entries;
  buffers_size_ = count * kBufferSize;
  void* buffers = ::mmap(nullptr, buffers_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffers == MAP_FAILED) return -errno;
  buffers_ = static_cast<char*>(buffers);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uintptr_t>(buf_ring_);
  reg.ring_entries = count;
  reg.bgid = kBufferGroup;
  if (::syscall(__NR_io_uring_register, fd_, IORING_REGISTER_PBUF_RING, &reg, 1) != 0) return -errno;
  buf_mask_ = count - 1;
  std::lock_guard<std::mutex> lock(cq_mu_);
  for (unsigned i = 0; i < count; ++i) GiveBackLocked(static_cast<uint16_t>(i));
  std::atomic_ref<uint16_t>(*At<uint16_t>(buf_ring_, kBufferTailOffset)).store(buf_tail_, std::memory_order_release);
  return 0;
}

// Writes the entry at our tail; the kernel sees it once the tail is stored.
// Entry 0's last two bytes are the tail: not written here.
void IoRing::GiveBackLocked(uint16_t buffer) {
  auto* entry = static_cast<BufferEntry*>(buf_ring_) + (buf_tail_ & buf_mask_);
  entry->addr = reinterpret_cast<uintptr_t>(buffers_ + static_cast<size_t>(buffer) * kBufferSize);
  entry->len = kBufferSize;
  entry->bid = buffer;
  ++buf_tail_;
}

// Every request queued (its tail stored) and not yet taken by the kernel.
// The count given to the kernel is only an upper bound: it takes what is
// there when it gets to the queue, from the head, whoever queued it.
unsigned IoRing::Unsubmitted() const {
  return std::atomic_ref<unsigned>(*sq_tail_).load(std::memory_order_acquire) -
         std::atomic_ref<unsigned>(*sq_head_).load(std::memory_order_acquire);
}

// Hands the kernel everything queued so far, the caller's requests last:
// a thread entering at the same time may take some of them first, and the
// kernel takes requests from the head of the queue, so a count of the
// caller's own would hand over the other thread's and leave the caller's
// queued. Submitting until the queue is empty (or the kernel takes none)
// means that once this returns, the kernel has seen every request queued
// before the call, whichever thread's entry took it.
int IoRing::SubmitLocked() {
  for (unsigned left = Unsubmitted(); left > 0; left = Unsubmitted()) {
    const int n = EnterRing(fd_, left, 0, 0, nullptr, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
  }
  return 0;
}

// The entry `ahead` places past the tail, cleared, once the queue has room
// for `ahead` + 1 (handing what is queued to the kernel when it has not).
io_uring_sqe* IoRing::NextSqeLocked(unsigned ahead) {
  const unsigned tail = *sq_tail_ + ahead;
  if (tail - std::atomic_ref<unsigned>(*sq_head_).load(std::memory_order_acquire) >= sq_entries_) {
    // Full: hand what is queued to the kernel now.
    if (SubmitLocked() != 0) return nullptr;
    if (tail - std::atomic_ref<unsigned>(*sq_head_).load(std::memory_order_acquire) >= sq_entries_) return nullptr;
  }
  io_uring_sqe* sqe = &sqes_[tail & sq_mask_];
  std::memset(sqe, 0, sizeof *sqe);
  sq_array_[tail & sq_mask_] = tail & sq_mask_;
  return sqe;
}

template <typename Fill>
bool IoRing::Batch::Queue(Fill fill) {
  io_uring_sqe* sqe = ring_.NextSqeLocked(0);
  if (sqe == nullptr) return false;
  fill(sqe);
  std::atomic_ref<unsigned>(*ring_.sq_tail_).store(*ring_.sq_tail_ + 1, std::memory_order_release);
  return true;
}

bool IoRing::Batch::PollInput(int fd, uint64_t tag) {
  return Queue([&](io_uring_sqe* sqe) {
    sqe->opcode = IORING_OP_POLL_ADD;
    sqe->fd = fd;
    sqe->poll32_events = POLLIN | POLLRDHUP;
    sqe->len = IORING_POLL_ADD_MULTI;
    sqe->user_data = tag;
  });
}

bool IoRing::Batch::PollOutput(int fd, uint64_t tag) {
  return Queue([&](io_uring_sqe* sqe) {
    sqe->opcode = IORING_OP_POLL_ADD;
    sqe->fd = fd;
    sqe->poll32_events = POLLOUT;
    sqe->user_data = tag;
  });
}

bool IoRing::Batch::PollWakeup(int fd, uint64_t tag) {
  return Queue([&](io_uring_sqe* sqe) {
    sqe->opcode = IORING_OP_POLL_ADD;
    sqe->fd = fd;
    sqe->poll32_events = POLLIN;
    sqe->len = IORING_POLL_ADD_MULTI;
    sqe->user_data = tag;
  });
}

bool IoRing::Batch::Receive(int fd, uint64_t tag) {
  return Queue([&](io_uring_sqe* sqe) {
    sqe->opcode = IORING_OP_RECV;
    sqe->fd = fd;
    sqe->ioprio = IORING_RECV_MULTISHOT;
    sqe->flags = IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
    sqe->user_data = tag;
  });
}

bool IoRing::Batch::Send(int fd, const void* data, size_t len, uint64_t tag, uint64_t short_tag) {
  // Room for both first (the send may be handed over alone, the queue
  // full, only if the two are queued apart); the tail moves past both at
  // once, so that no entry of another thread takes the send without the
  // request linked to it.
  io_uring_sqe* sqe = ring_.NextSqeLocked(1) != nullptr ? ring_.NextSqeLocked(0) : nullptr;
  if (sqe == nullptr) return false;
  sqe->opcode = IORING_OP_SEND;
  sqe->fd = fd;
  sqe->addr = reinterpret_cast<uintptr_t>(data);
  sqe->len = static_cast<uint32_t>(len);
  // Never parked in the kernel: a send that finds no room completes at
  // once with what went (MSG_DONTWAIT), and the connection waits for room
  // itself. With MSG_WAITALL, a send that took less than all of it counts
  // as failed (its result is still the count that went): that ends the
  // request linked to it, a no-op whose completion shows only then.
  sqe->msg_flags = MSG_DONTWAIT | MSG_WAITALL | MSG_NOSIGNAL;
  sqe->flags = IOSQE_IO_LINK;
  sqe->user_data = tag;
  io_uring_sqe* linked = ring_.NextSqeLocked(1);
  linked->opcode = IORING_OP_NOP;
  linked->flags = IOSQE_CQE_SKIP_SUCCESS;
  linked->user_data = short_tag;
  std::atomic_ref<unsigned>(*ring_.sq_tail_).store(*ring_.sq_tail_ + 2, std::memory_order_release);
  return true;
}

bool IoRing::Batch::CancelAll(int fd, uint64_t tag) {
  return Queue([&](io_uring_sqe* sqe) {
    sqe->opcode = IORING_OP_ASYNC_CANCEL;
    sqe->fd = fd;
    sqe->cancel_flags = IORING_ASYNC_CANCEL_FD | IORING_ASYNC_CANCEL_ALL;
    sqe->user_data = tag;
  });
}

bool IoRing::Batch::Cancel(uint64_t target, uint64_t tag) {
  return Queue([&](io_uring_sqe* sqe) {
    sqe->opcode = IORING_OP_ASYNC_CANCEL;
    sqe->addr = target;
    sqe->user_data = tag;
  });
}

bool IoRing::Batch::Close(int fd, uint64_t tag) {
  return Queue([&](io_uring_sqe* sqe) {
    sqe->opcode = IORING_OP_CLOSE;
    sqe->fd = fd;
    sqe->user_data = tag;
  });
}

int IoRing::Batch::Submit() { return ring_.SubmitLocked(); }

int IoRing::Enter(int timeout_ms, RingCompletion* out, int capacity, unsigned wait_for) {
  // No lock: the kernel takes whatever is queued when it gets there (and
  // a Batch still queueing has stored the tail only past whole requests).
  const int waited = WaitThroughSignals(timeout_ms, [&](int ms) {
    __kernel_timespec ts{};
    io_uring_getevents_arg arg{};
    if (ms > 0) {
      ts.tv_sec = ms / 1000;
      ts.tv_nsec = static_cast<long long>(ms % 1000) * 1000000;
      arg.ts = reinterpret_cast<uintptr_t>(&ts);
    }
    const unsigned flags = (ms != 0 ? IORING_ENTER_GETEVENTS : 0) | IORING_ENTER_EXT_ARG;
    if (EnterRing(fd_, Unsubmitted(), ms != 0 ? std::max(wait_for, 1u) : 0, flags, &arg, sizeof arg) >= 0) return 0;
    // Time running out is not a failure.
    if (errno == ETIME) return 0;
    return -1;
  });
  // What the kernel did not take (the completion queue was full) is still
  // queued: the next entry of any thread hands it over.
  if (waited < 0 && waited != -EBUSY && waited != -EAGAIN) return waited;
  return Reap(out, capacity);
}

int IoRing::Reap(RingCompletion* out, int capacity) {
  std::lock_guard<std::mutex> lock(cq_mu_);
  const unsigned head = *cq_head_;
  const unsigned tail = std::atomic_ref<unsigned>(*cq_tail_).load(std::memory_order_acquire);
  const unsigned count = std::min(tail - head, static_cast<unsigned>(std::max(capacity, 0)));
  const auto* cqes = static_cast<const io_uring_cqe*>(cqes_);
  const uint16_t buf_tail = buf_tail_;
  for (unsigned i = 0; i < count; ++i) {
    const io_uring_cqe& cqe = cqes[(head + i) & cq_mask_];
    out[i] = {cqe.user_data, cqe.res, (cqe.flags & IORING_CQE_F_MORE) != 0};
    const char* data = nullptr;
    if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
      const auto buffer = static_cast<uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
      data = buffers_ + static_cast<size_t>(buffer) * kBufferSize;
      if (hook_ != nullptr) hook_->Completed(out[i], data);
      GiveBackLocked(buffer);
    } else if (hook_ != nullptr) {
      hook_->Completed(out[i], nullptr);
    }
  }
  std::atomic_ref<unsigned>(*cq_head_).store(head + count, std::memory_order_release);
  if (count > 0) reaps_.store(reaps_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  if (buf_tail_ != buf_tail) {
    std::atomic_ref<uint16_t>(*At<uint16_t>(buf_ring_, kBufferTailOffset)).store(buf_tail_, std::memory_order_release);
  }
  return static_cast<int>(count);
}

bool IoRing::PeerClosed(int32_t poll_mask) { return poll_mask < 0 || (poll_mask & (POLLRDHUP | POLLHUP | POLLERR)) != 0; }

}  // namespace platform

#else  // no ring here

namespace platform {

bool IoRing::Available() { return false; }
IoRing::~IoRing() = default;
int IoRing::Setup(unsigned) { return -38; }
bool IoRing::Batch::PollInput(int, uint64_t) { return false; }
bool IoRing::Batch::PollOutput(int, uint64_t) { return false; }
bool IoRing::Batch::PollWakeup(int, uint64_t) { return false; }
bool IoRing::Batch::Receive(int, uint64_t) { return false; }
bool IoRing::Batch::Cancel(uint64_t, uint64_t) { return false; }
int IoRing::SetupBuffers(unsigned) { return -38; }
bool IoRing::Batch::Send(int, const void*, size_t, uint64_t, uint64_t) { return false; }
bool IoRing::Batch::CancelAll(int, uint64_t) { return false; }
bool IoRing::Batch::Close(int, uint64_t) { return false; }
int IoRing::Batch::Submit() { return -38; }
int IoRing::Enter(int, RingCompletion*, int, unsigned) { return -38; }
int IoRing::Reap(RingCompletion*, int) { return 0; }
bool IoRing::PeerClosed(int32_t) { return true; }

}  // namespace platform

#endif
