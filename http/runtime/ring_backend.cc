#include "http/runtime/ring_backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "http/recv_inbox.h"
#include "http/ring_sink.h"
#include "http/runtime/ring_connection.h"
#include "http/runtime/ring_words.h"
#include "http/runtime/runtime_core.h"
#include "http/runtime/slot_word.h"
#include "platform/io_ring.h"
#include "platform/poller.h"
#include "platform/socket.h"

#if defined(__SANITIZE_THREAD__)
#define ORVANE_RUNTIME_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVANE_RUNTIME_TSAN 1
#endif
#endif

namespace http::runtime {
namespace {

// Requests a ring queues between two entries: a turn's sends and polls.
constexpr unsigned kRingEntries = 256;
// The provided buffers of a ring's receives (platform/io_ring.h): each is
// given back as soon as its completion is reaped, so this needs to cover
// only the receives that complete between two reaps of one ring. A ring
// that runs out ends the receives that find none (-ENOBUFS), which are
// armed again.
constexpr unsigned kRingBuffers = 16;

// A request on a ring carries its connection, seq and kind in its tag
// (RingTag(), http/runtime/ring_words.h). The wake-up tags read as a send
// and a cancellation with seq 255, which no connection's request is: those
// carry seq 0.
static_assert((kWakeTag & 0x3ff) == 0x3ff && (kLookUpTag & 0x3ff) == 0x3fe);
// Completions of cancellations and closes: nothing to do.
constexpr uint64_t kCancelOrCloseTag = static_cast<uint64_t>(RingKind::kCancelOrClose);
static_assert(ConnectionRuntime::kMaxQueues <= 64, "a queue is a bit of a 64-bit word");

// The queues on whose rings this thread has queued requests since its last
// wait, one bit each: a worker runs connections of other queues too (taken
// over, or served for a queue with no free worker), and what it queued on
// their rings goes to the kernel before it waits on its own.
thread_local uint64_t t_rings_queued = 0;
// The rings of the worker this thread is (Worker::rings); null on threads
// that are not workers (the acceptor, in Adopt()).
thread_local std::atomic<uint64_t>* t_rings_owned = nullptr;
// The sends this thread queued since its last wait on the ring of the first
// of them, and that ring's count of reaps before it (PlanRingWait(),
// ring_words.h): its wait there goes past their completions.
struct TurnSends {
  size_t queue = 0;
  unsigned count = 0;
  uint64_t reaps = 0;
};
thread_local TurnSends t_sends;

class RingBackend final : public QueueBackend, public platform::RingCompletionHook {
 public:
  explicit RingBackend(Core& core) : core_(core) {}

  int MakeQueue(Queue& queue) override;
  void CloseQueue(Queue& queue) override { queue.ring.reset(); }
  RecvInbox* InboxOf(Slot& slot) override { return &slot.ring.inbox; }
  bool Watch(Slot& slot, uint32_t index, uint32_t generation, int fd, size_t queue) override;
  // Wait() on a ring first hands over what this thread queued on other
  // rings, arms the queue's requests again if asked to, and turns
  // completions into reports (the results of sends go to the connections'
  // slots).
  int Wait(size_t queue, int timeout_ms, platform::Report* reports, int capacity) override;
  Connection::Outcome Run(Record& record, Slot& slot, uint32_t generation) override {
    return RunOnRing(&record, slot, generation);
  }
  bool Park(Record& record, Slot& slot, uint32_t index, uint32_t generation, Connection::Outcome outcome) override {
    return ParkOnRing(&record, slot, index, generation, outcome == Connection::Outcome::kWaitWritable);
  }
  Ended End(Record& record, Slot& slot, uint32_t generation, bool wait_before_close) override;
  // A move begins here and ends in the connection's runner, once the old
  // receive has ended (ring_words.h): false, the queue is not yet another.
  bool MovesConnections() const override { return true; }
  bool Move(Record& record, uint32_t index, uint32_t generation, size_t to) override;
  void WorkerStarts(Worker& worker) override { t_rings_owned = &worker.rings; }
  // The receives and polls a stuck or ending thread armed report through it
  // only: the next thread that waits on each ring it recorded takes them
  // over (its own queue's, and any other's it served).
  void HandOver(Worker& worker) override {
    MarkOwnedForRearm(StepRingOwner(worker.rings, RingOwnerEvent::kHandOver, 0).rearm);
  }
  // The wake-ups are polls of the queue's own worker, which do not report
  // while it is stuck, and a new connection's receive reaches the kernel
  // only with an entry.
  bool OthersWaitATick() const override { return true; }

  // Completed() is the rings' hook (platform/io_ring.h): under the ring's
  // completion lock, in the kernel's order, it hands a receive's bytes,
  // its end or its failure to the connection's inbox.
  void Completed(const platform::RingCompletion& completion, const char* data) override;

 private:
  // Reports() turns `got` completions of `queue`'s ring into reports.
  int Reports(size_t queue, const platform::RingCompletion* done, int got, platform::Report* reports);
  // RunOnRing() is one run of a connection on a ring: the result of its
  // send first, then what its sink left unsent, then the connection loop;
  // a connection that ends with bytes still to leave waits for them.
  Connection::Outcome RunOnRing(Record* record, Slot& slot, uint32_t generation);
  // ParkOnRing() queues the connection's collected bytes as a send, and a
  // poll for output when it waits for the socket; false when the ring
  // takes no more requests.
  bool ParkOnRing(Record* record, Slot& slot, uint32_t index, uint32_t generation, bool wait_writable);
  // RearmQueue() cancels every request of `queue`'s connections on its ring
  // but their sends, and arms the receives and output polls again, as
  // this thread's.
  void RearmQueue(size_t queue);
  // ArmReceive() queues a connection's receive under `seq`; false when the
  // ring took no more.
  bool ArmReceive(platform::IoRing::Batch& batch, int fd, uint32_t index, uint32_t generation, uint8_t seq);
  // MarkForRearm() has `queue`'s next waiter arm its connections' requests
  // again (a request the watch word counts on could not be queued), and
  // wakes its worker.
  void MarkForRearm(size_t queue);
  // RingOf() is `queue`'s ring, for a request or an entry: every Batch and
  // every Enter() of the runtime takes its ring from here (but MakeQueue()'s,
  // which queues before any worker runs), and a worker is
  // recorded on the ring before it can hand the kernel anything (a Batch
  // may submit when the queue is full). So whatever a thread owns on a
  // ring, the ring is in its record.
  platform::IoRing& RingOf(size_t queue);
  // MarkOwnedForRearm() marks for re-arming each queue of a ring-owner word
  // that was handed over (MarkForRearm()).
  void MarkOwnedForRearm(uint64_t rings);
  // MoveIn() arms the receive of a connection whose old one has ended for
  // a move (ring_words.h) on its new queue's ring, or on its own when it
  // is polled for output there, and moves its record's queue with it.
  void MoveIn(Record* record, Slot& slot, uint32_t index, uint32_t generation);
  // ResumeInput() arms the receive of a paused connection again once it
  // has read its bytes down (ring_words.h); under `batch`.
  void ResumeInput(platform::IoRing::Batch& batch, Slot& slot, int fd, uint32_t index, uint32_t generation);
  // Refused() is the test seam's answer for a request about to be queued.
  bool Refused(RuntimeOptions::RingRequest request) const {
    return core_.refuse_ring_request_ && core_.refuse_ring_request_(request);
  }

  Core& core_;
};

int RingBackend::MakeQueue(Queue& queue) {
  queue.ring = std::make_unique<platform::IoRing>();
  if (int err = queue.ring->Setup(kRingEntries); err != 0) return -err;
  if (int err = queue.ring->SetupBuffers(kRingBuffers); err != 0) return -err;
  queue.ring->SetHook(this);
  // Handed to the kernel by the queue's worker, whose requests they
  // become.
  platform::IoRing::Batch batch(*queue.ring);
  if (!batch.PollWakeup(core_.wakeup_.read_fd, kWakeTag) ||
      !batch.PollWakeup(queue.look_up_wakeup.read_fd, kLookUpTag)) {
    return ENOMEM;
  }
  return 0;
}

bool RingBackend::Watch(Slot& slot, uint32_t index, uint32_t generation, int fd, size_t queue) {
  // The queue's worker hands the receive to the kernel at its next
  // entry, which makes it that worker's.
  bool armed = false;
  slot.ring.inbox.Open(generation);
  {
    platform::IoRing::Batch batch(RingOf(queue));
    slot.ring.gen_fd.store(GenFd::Pack(generation, fd), std::memory_order_release);
    const WatchStep step = StepWatch(slot.ring.watch, WatchEvent::kAdopt, generation, static_cast<uint8_t>(queue));
    armed = !Refused(RuntimeOptions::RingRequest::kReceive) &&
            batch.Receive(fd, RingTag(index, generation, RingKind::kInput, step.word.in_seq));
  }
  if (!armed) return false;
  platform::Wake(core_.queues_[queue].look_up_wakeup);
  return true;
}

QueueBackend::Ended RingBackend::End(Record& record, Slot& slot, uint32_t generation, bool wait_before_close) {
  const int fd = record.fd;
  Ended ended;
  // The receive and the polls end before the socket closes (they hold
  // it open), and after any a taker queued before (ring_words.h). The
  // close goes on the ring too, so that the descriptor is not reused
  // before the kernel has seen the requests queued for it.
  platform::IoRing::Batch batch(RingOf(record.queue));
  t_rings_queued |= uint64_t{1} << record.queue;
  (void)StepWatch(slot.ring.watch, WatchEvent::kEnd, generation, 0);
  // Bytes still on their way are dropped from here on.
  slot.ring.inbox.Close(generation);
  const bool cancelled = batch.CancelAll(fd, kCancelOrCloseTag);
#if defined(ORVANE_RUNTIME_TSAN)
  // ThreadSanitizer follows descriptors through close() and does not see
  // a close on the ring: it would take the next socket with the same
  // number for the old one. So it is closed directly here.
  const bool on_ring = false;
#else
  const bool on_ring = !wait_before_close;
#endif
  // A request the kernel has not completed holds the socket open past
  // its close: a receive cancelled by a takeover does until the thread
  // that armed it runs again, which may be never. The end of stream
  // leaves now all the same; with a send still on the ring, once the
  // send is done (a shutdown now would fail it), when its completion
  // lets the socket go.
  const SendStep send = StepSend(slot.ring.send, SendEvent::kEnd, generation, 0);
  if (send.action == SendAction::kFreeBytes) {
    SendBlock::Free(slot.ring.send_block.exchange(nullptr, std::memory_order_acquire));
  }
  // Its send still on the ring: the send's completion frees its bytes and
  // the slot (ring_words.h).
  ended.slot_held = SendHoldsSlot(send);
  if (!wait_before_close && !ended.slot_held) platform::ShutdownSend(fd);
  if (cancelled && on_ring) ended.closed = batch.Close(fd, kCancelOrCloseTag);
  // Closed directly (by the core, or by the monitor after its wait): the
  // kernel takes the cancellation, and what was queued before it, first.
  if (!ended.closed) (void)batch.Submit();
  return ended;
}

bool RingBackend::Move(Record& record, uint32_t index, uint32_t generation, size_t to) {
  // The monitor holds the connection (its claim in the slot word) and, as
  // the acceptor, has no ring-owner word: the cancellation goes to the
  // kernel with the next entry of the ring's worker, which also reaps the
  // old receive's last completion (MovedOut, in Wait()).
  Slot& slot = core_.SlotAt(index);
  platform::IoRing::Batch batch(RingOf(record.queue));
  const WatchStep step = StepWatch(slot.ring.watch, WatchEvent::kMoveOut, generation, 0);
  if (!step.changed) return false;
  record.move_to = to;
  // Not queued: the queue's re-arm gives the move up and arms it again.
  if (!batch.Cancel(RingTag(index, generation, RingKind::kInput, step.word.in_seq), kCancelOrCloseTag)) {
    MarkForRearm(record.queue);
  }
  return false;
}

void RingBackend::MoveIn(Record* record, Slot& slot, uint32_t index, uint32_t generation) {
  // Only the runner sets `out`, so what it reads of it stays true.
  const WatchWord seen = WatchWord::Unpack(slot.ring.watch.load(std::memory_order_acquire));
  const size_t queue = seen.out ? record->queue : record->move_to;
  {
    platform::IoRing::Batch batch(RingOf(queue));
    const WatchStep step = StepWatch(slot.ring.watch, WatchEvent::kMoveIn, generation, static_cast<uint8_t>(queue));
    // A takeover armed it again on its own ring first.
    if (!step.changed) return;
    if (step.arm_input && !ArmReceive(batch, record->fd, index, generation, step.word.in_seq)) MarkForRearm(queue);
  }
  if (queue == record->queue) {
    t_rings_queued |= uint64_t{1} << queue;
    return;
  }
  // Not handed to the kernel by this thread, as the adopter's receive is
  // not: the new queue's worker does so at its next entry, which makes
  // the receive its own, so that its bytes come through the thread on the
  // CPU that they now arrive on. (A ring whose queue fills meanwhile takes
  // it from this thread, which RingOf() recorded.)
  platform::Wake(core_.queues_[queue].look_up_wakeup);
  core_.queues_[record->queue].connections.fetch_sub(1, std::memory_order_relaxed);
  core_.queues_[queue].connections.fetch_add(1, std::memory_order_relaxed);
  record->queue = queue;
}

Connection::Outcome RingBackend::RunOnRing(Record* record, Slot& slot, uint32_t generation) {
  RingSink& sink = record->ring_sink;
  if (sink.Sending()) {
    const SendStep taken = StepSend(slot.ring.send, SendEvent::kTake, generation, 0);
    if (taken.changed) sink.Sent(slot.ring.send_block.exchange(nullptr, std::memory_order_acquire), taken.value);
  }
  // What a send left goes before anything new.
  if (sink.HasUnsent() && !sink.WriteDirectly()) {
    return sink.Failed() ? Connection::Outcome::kClose : Connection::Outcome::kWaitWritable;
  }
  if (!record->closing) {
    const Connection::Outcome outcome = record->connection.Run();
    if (outcome != Connection::Outcome::kClose && outcome != Connection::Outcome::kCloseAfterWait) return outcome;
    record->closing = outcome;
  }
  // Ended: its last bytes leave directly, or it waits until its send on
  // the ring has completed (an output poll reports at once after it).
  if (sink.Failed() || (!sink.Sending() && sink.WriteDirectly())) return *record->closing;
  return Connection::Outcome::kWaitWritable;
}

bool RingBackend::ParkOnRing(Record* record, Slot& slot, uint32_t index, uint32_t generation,
                                         bool wait_writable) {
  RingSink& sink = record->ring_sink;
  const bool send = sink.HasCollected();
  // A receive paused at the bound is armed again once the connection has
  // read the bytes down.
  const RecvState recv = WatchWord::Unpack(slot.ring.watch.load(std::memory_order_acquire)).recv;
  const bool resume = recv == RecvState::kPaused && slot.ring.inbox.Held() <= kResumeHeld;
  // Moved out of its old ring: armed on the new one before anything else
  // of this park is queued, so that it goes on the ring End will use.
  if (recv == RecvState::kMoved) MoveIn(record, slot, index, generation);
  if (!send && !wait_writable && !resume) return true;
  platform::IoRing& ring = RingOf(record->queue);
  platform::IoRing::Batch batch(ring);
  t_rings_queued |= uint64_t{1} << record->queue;
  if (resume) ResumeInput(batch, slot, record->fd, index, generation);
  if (send) {
    SendBlock* block = sink.TakeForSend();
    // Read before the send word is stored: from then on, the completion
    // may free the block (the kernel orders the two, which the release
    // and acquire of the word show to a race detector).
    const char* data = block->data;
    const uint32_t size = block->size;
    slot.ring.send_block.store(block, std::memory_order_relaxed);
    (void)StepSend(slot.ring.send, SendEvent::kQueue, generation, size);
    // The ring's reaps as of before the send can complete.
    if (t_sends.count == 0) t_sends = {record->queue, 0, ring.Reaps()};
    if (Refused(RuntimeOptions::RingRequest::kSend) ||
        !batch.Send(record->fd, data, size, RingTag(index, generation, RingKind::kSend), kCancelOrCloseTag)) {
      (void)StepSend(slot.ring.send, SendEvent::kNotQueued, generation, 0);
      sink.Sent(slot.ring.send_block.exchange(nullptr, std::memory_order_relaxed), -EAGAIN);
      return false;
    }
    if (t_sends.queue == record->queue) ++t_sends.count;
  }
  if (!wait_writable) return true;
  const WatchStep step = StepWatch(slot.ring.watch, WatchEvent::kArmOutput, generation, 0);
  if (!step.arm_output) return true;
  return !Refused(RuntimeOptions::RingRequest::kPollOutput) &&
         batch.PollOutput(record->fd, RingTag(index, generation, RingKind::kOutput, step.word.out_seq));
}

void RingBackend::RearmQueue(size_t queue) {
  platform::IoRing& ring = RingOf(queue);
  const uint32_t slots = core_.SlotCount();
  for (uint32_t index = 0; index < slots; ++index) {
    Slot& slot = core_.SlotAt(index);
    const WatchWord seen = WatchWord::Unpack(slot.ring.watch.load(std::memory_order_acquire));
    if (!seen.watched || seen.queue != queue) continue;
    platform::IoRing::Batch batch(ring);
    // Looked at again under the lock: End and the other takers change it
    // only under it.
    const GenFd socket = GenFd::Unpack(slot.ring.gen_fd.load(std::memory_order_acquire));
    if (socket.gen != seen.gen) continue;
    const WatchWord now = WatchWord::Unpack(slot.ring.watch.load(std::memory_order_acquire));
    if (now.gen != seen.gen || now.queue != queue) continue;
    const WatchStep step = StepWatch(slot.ring.watch, WatchEvent::kRearm, seen.gen, static_cast<uint8_t>(queue));
    if (!step.changed) continue;
    const int fd = socket.fd;
    // The old receive and poll complete with -ECANCELED whenever their
    // thread runs again; their seq is stale by then. Bytes the old receive
    // took before the cancellation was seen complete before it, and so
    // before anything of the new one (see the note in runtime.h).
    // A request that could not be queued leaves the word ahead of the
    // ring: the queue is re-armed again at its next wait, under new seqs.
    bool queued = batch.CancelAll(fd, kCancelOrCloseTag);
    if (queued && step.arm_input) queued = ArmReceive(batch, fd, index, seen.gen, step.word.in_seq);
    if (queued && step.arm_output) {
      queued = !Refused(RuntimeOptions::RingRequest::kPollOutput) &&
               batch.PollOutput(fd, RingTag(index, seen.gen, RingKind::kOutput, step.word.out_seq));
    }
    if (!queued) {
      MarkForRearm(queue);
      return;
    }
  }
}

bool RingBackend::ArmReceive(platform::IoRing::Batch& batch, int fd, uint32_t index, uint32_t generation,
                                         uint8_t seq) {
  return !Refused(RuntimeOptions::RingRequest::kReceive) &&
         batch.Receive(fd, RingTag(index, generation, RingKind::kInput, seq));
}

void RingBackend::MarkForRearm(size_t queue) {
  core_.queues_[queue].rearm_wanted.store(true);
  platform::Wake(core_.queues_[queue].look_up_wakeup);
}

int RingBackend::Wait(size_t queue, int timeout_ms, platform::Report* reports, int capacity) {
  platform::IoRing& ring = RingOf(queue);
  for (uint64_t others = t_rings_queued & ~(uint64_t{1} << queue); others != 0; others &= others - 1) {
    platform::IoRing::Batch batch(RingOf(static_cast<size_t>(__builtin_ctzll(others))));
    (void)batch.Submit();
  }
  t_rings_queued = 0;
  Queue& q = core_.queues_[queue];
  if (q.rearm_wanted.exchange(false)) RearmQueue(queue);
  if (unsigned missing = q.wakeups_missing.exchange(0); missing != 0) {
    platform::IoRing::Batch batch(ring);
    if ((missing & 1) != 0 && !batch.PollWakeup(core_.wakeup_.read_fd, kWakeTag)) q.wakeups_missing.fetch_or(1);
    if ((missing & 2) != 0 && !batch.PollWakeup(q.look_up_wakeup.read_fd, kLookUpTag)) q.wakeups_missing.fetch_or(2);
  }
  // What could not be queued is tried again at the next wait, a tick from
  // now at most.
  if ((q.rearm_wanted.load() || q.wakeups_missing.load() != 0) && (timeout_ms < 0 || timeout_ms > kTickMs)) {
    timeout_ms = kTickMs;
  }
  // The entry goes past the completions of this turn's sends on the ring.
  const TurnSends sends = t_sends;
  t_sends = {};
  RingWaitPlan plan = PlanRingWait(timeout_ms, sends.queue == queue ? sends.count : 0, ring.Reaps() != sends.reaps,
                                   core_.ring_sends_wait_ms_ > 0 ? core_.ring_sends_wait_ms_ : kSendsWaitMs);
  platform::RingCompletion done[platform::kMaxReports];
  for (;;) {
    const int got = ring.Enter(plan.timeout_ms, done, std::clamp(capacity, 1, platform::kMaxReports), plan.wait_for);
    if (got < 0) return got;
    const int count = Reports(queue, done, got, reports);
    if (count > 0 || !plan.then_wait) return count;
    plan = PlanRingWait(plan.then_ms, 0, false);
  }
}

int RingBackend::Reports(size_t queue, const platform::RingCompletion* done, int got, platform::Report* reports) {
  platform::IoRing& ring = RingOf(queue);
  Queue& q = core_.queues_[queue];
  int count = 0;
  for (int i = 0; i < got; ++i) {
    const uint64_t tag = done[i].tag;
    if (tag == kWakeTag || tag == kLookUpTag) {
      if (!done[i].more) {
        platform::IoRing::Batch batch(ring);
        if (!batch.PollWakeup(tag == kWakeTag ? core_.wakeup_.read_fd : q.look_up_wakeup.read_fd, tag)) {
          q.wakeups_missing.fetch_or(tag == kWakeTag ? 1u : 2u);
        }
      }
      reports[count++] = {tag, false};
      continue;
    }
    const RingTagFields fields = ParseRingTag(tag);
    const RingKind kind = fields.kind;
    const uint8_t seq = fields.seq;
    const uint32_t index = fields.index;
    const uint32_t generation = fields.generation;
    const int32_t result = done[i].result;
    if (kind == RingKind::kCancelOrClose) continue;
    Slot& slot = core_.SlotAt(index);
    switch (kind) {
      case RingKind::kInput: {
        // Its bytes, end or failure are in the inbox already (Completed()).
        if (ReceiveFinishesInput(result)) {
          (void)StepWatch(slot.ring.watch, WatchEvent::kInputFinished, generation, seq);
          reports[count++] = {Tag(index, generation), true};
          break;
        }
        if (result > 0) reports[count++] = {Tag(index, generation), false};
        const bool full = done[i].more && slot.ring.inbox.Held() >= kMostHeld;
        if (done[i].more && !full) break;
        const WatchWord seen = WatchWord::Unpack(slot.ring.watch.load(std::memory_order_acquire));
        if (!done[i].more && seen.recv == RecvState::kMoving) {
          // A move's receive has ended: all its bytes are in the inbox. Its
          // runner arms it on the new ring.
          if (StepWatch(slot.ring.watch, WatchEvent::kMovedOut, generation, seq).report) {
            reports[count++] = {Tag(index, generation), false};
          }
          break;
        }
        if (!seen.watched || seen.gen != generation || seen.in_seq != seq || seen.recv != RecvState::kArmed) break;
        const GenFd socket = GenFd::Unpack(slot.ring.gen_fd.load(std::memory_order_acquire));
        if (socket.gen != generation) break;
        platform::IoRing::Batch batch(ring);
        if (full) {
          // Stopped until the connection has read its bytes down. (The
          // report the table asks for is the one of these bytes, above: it
          // follows the pause.)
          const WatchStep step = StepWatch(slot.ring.watch, WatchEvent::kPause, generation, seq);
          // Not cancelled: the queue's re-arm cancels it.
          if (step.cancel_input && !batch.Cancel(tag, kCancelOrCloseTag)) MarkForRearm(queue);
          break;
        }
        // The receive has ended without being asked to (no buffer was
        // left, or its thread ended): armed again, as this thread's.
        const WatchStep step = StepWatch(slot.ring.watch, WatchEvent::kInputEnded, generation, seq);
        if (step.arm_input &&
            !ArmReceive(batch, socket.fd, index, generation, step.word.in_seq)) {
          MarkForRearm(queue);
        }
        break;
      }
      case RingKind::kOutput: {
        uint64_t word = slot.ring.watch.load(std::memory_order_acquire);
        WatchStep step;
        do {
          step = ApplyWatchEvent(WatchWord::Unpack(word), WatchEvent::kOutputReported, generation, seq);
        } while (step.changed &&
                 !slot.ring.watch.compare_exchange_weak(word, step.word.Pack(), std::memory_order_acq_rel));
        if (step.report) reports[count++] = {Tag(index, generation), false};
        break;
      }
      case RingKind::kSend: {
        // A send that sent everything frees its bytes and needs nothing
        // more; one that left bytes behind (or failed) hands them back, and
        // its connection runs to write them; one whose connection ended
        // frees its bytes and its slot (ring_words.h). Bytes that are
        // freed are taken out before the word moves on: from then on its
        // runner may queue the next send's.
        const uint64_t word = slot.ring.send.load(std::memory_order_acquire);
        const bool current = SendGen(word) == generation;
        SendBlock* held = nullptr;
        if (current && SendStateOf(word) == SendState::kInFlight && result == SendValue(word)) {
          held = slot.ring.send_block.exchange(nullptr, std::memory_order_acquire);
        }
        const SendStep step = StepSend(slot.ring.send, SendEvent::kComplete, generation, result);
        switch (step.action) {
          case SendAction::kFreeBytes:
            SendBlock::Free(held);
            break;
          case SendAction::kFreeSlot: {
            SendBlock::Free(held != nullptr ? held : slot.ring.send_block.exchange(nullptr, std::memory_order_acquire));
            core_.FreeSlot(index);
            break;
          }
          case SendAction::kReport:
          case SendAction::kNone:
            if (held != nullptr) slot.ring.send_block.store(held, std::memory_order_relaxed);
            if (step.action == SendAction::kReport) reports[count++] = {Tag(index, generation), false};
            break;
        }
        break;
      }
      case RingKind::kCancelOrClose:
        break;
    }
  }
  return count;
}

void RingBackend::Completed(const platform::RingCompletion& completion, const char* data) {
  const uint64_t tag = completion.tag;
  const RingTagFields fields = ParseRingTag(tag);
  if (fields.kind != RingKind::kInput) return;
  const uint32_t index = fields.index;
  const uint32_t generation = fields.generation;
  RecvInbox& inbox = core_.SlotAt(index).ring.inbox;
  const int32_t result = completion.result;
  if (result > 0 && data != nullptr) {
    (void)inbox.Deliver(generation, data, static_cast<size_t>(result));
  } else if (result == 0) {
    inbox.End(generation);
  } else if (ReceiveFinishesInput(result)) {
    inbox.Fail(generation);
  }
}

platform::IoRing& RingBackend::RingOf(size_t queue) {
  if (t_rings_owned != nullptr) (void)StepRingOwner(*t_rings_owned, RingOwnerEvent::kSubmit, queue);
  return *core_.queues_[queue].ring;
}

void RingBackend::MarkOwnedForRearm(uint64_t rings) {
  for (; rings != 0; rings &= rings - 1) MarkForRearm(static_cast<size_t>(__builtin_ctzll(rings)));
}

void RingBackend::ResumeInput(platform::IoRing::Batch& batch, Slot& slot, int fd, uint32_t index,
                                          uint32_t generation) {
  const WatchStep step = StepWatch(slot.ring.watch, WatchEvent::kResume, generation, 0);
  if (step.arm_input && !ArmReceive(batch, fd, index, generation, step.word.in_seq)) {
    MarkForRearm(slot.record->queue);
  }
}
}  // namespace

std::unique_ptr<QueueBackend> MakeRingBackend(Core& core) { return std::make_unique<RingBackend>(core); }

}  // namespace http::runtime
