// What a connection's slot records about its requests on a ring, in two
// atomic words that carry the connection's generation, so that a
// completion about a connection that has ended (or a request that has
// been replaced) is recognised and dropped.
//
// The watch word: the connection's receive and its poll for output on
// its queue's ring.
//
//   field     bits   meaning
//   gen       63-32  the connection's generation
//   watched   31     the connection is on the ring (from Adopt until End)
//   out       30     a poll for output is armed and has not reported
//   in_seq    27-20  which receive is the current one
//   out_seq   19-12  which output poll is the current one
//   recv      10-8   its receive: armed, paused (its bytes reached the
//                    bound and it is being cancelled; the runner arms it
//                    again), done (input ended or failed: none again),
//                    moving (being cancelled, to be armed on another
//                    ring once it has ended) or moved (it has ended: the
//                    runner arms it on the other ring)
//   queue     7-0    the queue (ring) the requests are on
//
// The seqs count modulo 256 (kSeqBits), as wide as the request tags carry
// them (RingTag() below): a completion held back by a thread that hangs
// arrives after however many re-arms were made meanwhile, and is taken for
// the current request's only when that count is a multiple of 256, where
// four bits made it one of 16.
//
//   event (who)                            from                  to
//   Adopt (adopter, ring locked)           any                   gen, watched, armed, seqs 0, queue
//   ArmOutput (runner, ring locked)        watched, !out         out, out_seq + 1
//   ArmOutput                              watched, out          unchanged (one is armed)
//   OutputReported (reaper)                out, out_seq          !out (stale out_seq: unchanged)
//   InputEnded (reaper, ring locked):      armed, in_seq         in_seq + 1, armed again
//     the receive ended, the input not
//     (no buffer left, or its thread ended)
//   InputFinished (reaper): end of input   in_seq, not done      done
//     or a failure
//   Pause (reaper, ring locked): its       armed, in_seq         paused; cancel that receive, and
//     bytes held reached kMostHeld                               report the connection
//   Resume (runner, ring locked): it has   paused                armed, in_seq + 1
//     read them down to kResumeHeld
//   Rearm(q) (taker, ring q locked)        watched, queue q      in_seq + 1 (the receive armed again
//                                                                if armed), out_seq + 1 if out; moving
//                                                                or moved: armed again (on q)
//   MoveOut (monitor holding S, ring       armed, !out           moving; cancel that receive
//     locked)
//   MovedOut (reaper): the receive of      moving, in_seq        moved; report the connection
//     in_seq ended, the input not
//   MoveIn(q) (runner, ring q locked)      moved, !out or        armed on q: queue q, in_seq + 1
//                                          q == queue
//   End (runner, ring locked)              watched               0
//
// Rows not listed leave the word as it is. Every change that also queues
// a request is made under the ring's queue lock (platform::IoRing::Batch),
// so that it is queued before the cancellation and the close that End
// queues: a socket is never used on the ring after it closed; and every
// change is one compare-exchange, since OutputReported takes no lock. A
// completion's tag carries gen, kind and the seq it was armed with; a
// completion whose seq is not the current one is stale for the word. (Its
// bytes are not: a receive's bytes are handed over whatever its seq, in
// the order of the completions, http/recv_inbox.h.)
//
// Pause reports the connection so that a runner that read everything and
// parked just before it still comes to arm the receive again.
//
// A move to another ring (the monitor's placement, queue_choice.h) waits
// for the old receive's last completion (MovedOut) before the new one is
// armed: the two rings' completions are reaped under two locks, so only
// then are all of the old one's bytes in the inbox before any of the new
// one's. MovedOut reports the connection, and its runner arms the receive
// on the new ring (MoveIn), as it resumes a paused one; it moves its
// record's queue with it, so that the word's queue and the ring End and
// the runner's requests use stay one. A connection polled for output
// stays (the poll is on its ring): MoveIn then arms on its own. When the
// old receive's thread is stuck, its last completion may never come: the
// takeover's Rearm arms the receive again on the old ring, and the move is
// given up. Rearm(q) leaves a word that names another queue alone: its
// taker holds another ring's lock than the one MoveIn holds.
//
// The send word: the one send a connection may have on the ring, and who
// frees its bytes (the slot's send block).
//
//   event (who)                        from              to, and what follows
//   Queue(len) (runner, ring locked)   idle              in flight(len)
//   NotQueued (runner, ring locked)    in flight         idle; the runner keeps the bytes
//   Complete(r) (reaper)               in flight(len)    done(r); r == len: the reaper
//                                                        frees the bytes, else the
//                                                        connection is reported and its
//                                                        runner takes them back
//   Complete(r) (reaper)               ended             idle; the reaper frees the bytes
//                                                        and the slot
//   Take (runner, before it writes)    done(r)           idle; the runner takes r and
//                                                        the bytes (if any are left)
//   End (runner, ring locked)          in flight(len)    ended: the completion frees
//                                                        the bytes and the slot
//   End                                done(r)           idle; the ender frees the bytes
//                                                        left
//
// Rows not listed (another generation, a state not named) leave the word
// as it is. Only the runner queues a send, and not while one is in flight;
// a slot whose connection ended with its send in flight is not given to
// another connection until that send has completed, so its block is never
// overwritten.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace http {

// The bytes a connection may hold unread before its receive is stopped,
// and down to which it must read them before the receive is armed again.
// What it holds beyond the bound is what the receive took before its
// cancellation was seen: a receive whose socket has bytes waiting goes on
// filling buffers until they run out (-ENOBUFS ends it then), so at most
// the ring's provided buffers (16 x 4 KiB, ring_backend.cc): a connection holds
// at most about 80 KiB unread, however much its peer sends.
inline constexpr size_t kMostHeld = 16 * 1024;
inline constexpr size_t kResumeHeld = kMostHeld / 2;

enum class RecvState : uint8_t { kArmed = 0, kPaused = 1, kDone = 2, kMoving = 3, kMoved = 4 };

// A connection's request on a ring carries in its tag the connection's
// generation (bits 63-32), its slot index (31-10), the seq of the receive
// or poll (9-2: all of a seq of the watch word) and what it is about (1-0).
// Sends and cancellations carry seq 0, so a tag whose low ten bits are all
// ones is never a connection's: the runtime's wake-up tags are such.
inline constexpr unsigned kSeqBits = 8;
inline constexpr uint32_t kMostRingSlots = uint32_t{1} << 22;
enum class RingKind : uint64_t { kInput = 0, kOutput = 1, kSend = 2, kCancelOrClose = 3 };

inline uint64_t RingTag(uint32_t index, uint32_t generation, RingKind kind, uint8_t seq = 0) {
  return (static_cast<uint64_t>(generation) << 32) | (static_cast<uint64_t>(index & (kMostRingSlots - 1)) << 10) |
         (static_cast<uint64_t>(seq) << 2) | static_cast<uint64_t>(kind);
}
struct RingTagFields {
  uint32_t index;
  uint32_t generation;
  RingKind kind;
  uint8_t seq;
  bool operator==(const RingTagFields&) const = default;
};
inline RingTagFields ParseRingTag(uint64_t tag) {
  return {static_cast<uint32_t>((tag >> 10) & (kMostRingSlots - 1)), static_cast<uint32_t>(tag >> 32),
          static_cast<RingKind>(tag & 3), static_cast<uint8_t>((tag >> 2) & 0xff)};
}

struct WatchWord {
  uint32_t gen = 0;
  bool watched = false;
  bool out = false;
  uint8_t in_seq = 0;
  uint8_t out_seq = 0;
  uint8_t queue = 0;
  RecvState recv = RecvState::kArmed;

  uint64_t Pack() const {
    return (static_cast<uint64_t>(gen) << 32) | (static_cast<uint64_t>(watched) << 31) |
           (static_cast<uint64_t>(out) << 30) | (static_cast<uint64_t>(in_seq) << 20) |
           (static_cast<uint64_t>(out_seq) << 12) | (static_cast<uint64_t>(recv) << 8) | queue;
  }
  static WatchWord Unpack(uint64_t word) {
    WatchWord w;
    w.gen = static_cast<uint32_t>(word >> 32);
    w.watched = ((word >> 31) & 1) != 0;
    w.out = ((word >> 30) & 1) != 0;
    w.recv = static_cast<RecvState>((word >> 8) & 7);
    w.in_seq = static_cast<uint8_t>((word >> 20) & 0xff);
    w.out_seq = static_cast<uint8_t>((word >> 12) & 0xff);
    w.queue = static_cast<uint8_t>(word & 0xff);
    return w;
  }
  bool operator==(const WatchWord&) const = default;
};

enum class WatchEvent {
  kAdopt,
  kArmOutput,
  kOutputReported,
  kInputEnded,
  kInputFinished,
  kPause,
  kResume,
  kRearm,
  kMoveOut,
  kMovedOut,
  kMoveIn,
  kEnd
};

// What a watch event does: the new word, and which requests to queue.
struct WatchStep {
  WatchWord word;
  bool changed = false;       // the word is to be stored
  bool arm_input = false;     // queue a receive (under word.in_seq)
  bool arm_output = false;    // queue a poll for output (under word.out_seq)
  bool cancel_input = false;  // cancel the receive of the event's seq
  bool report = false;        // report the connection
};

// The transition function of the watch word's table. `gen` and `seq` are
// the event's (for completions: the generation and seq in their tag; for
// Adopt, Rearm and MoveIn: the new generation and the queue in `seq`).
inline WatchStep ApplyWatchEvent(WatchWord w, WatchEvent event, uint32_t gen, uint8_t seq) {
  WatchStep step{w};
  const bool current = w.watched && w.gen == gen;
  switch (event) {
    case WatchEvent::kAdopt:
      step.word = WatchWord{gen, true, false, 0, 0, seq, RecvState::kArmed};
      step.changed = step.arm_input = true;
      break;
    case WatchEvent::kArmOutput:
      if (!current || w.out) break;
      step.word.out = true;
      step.word.out_seq = static_cast<uint8_t>(w.out_seq + 1);
      step.changed = step.arm_output = true;
      break;
    case WatchEvent::kOutputReported:
      if (!current || !w.out || w.out_seq != seq) break;
      step.word.out = false;
      step.changed = step.report = true;
      break;
    case WatchEvent::kInputEnded:
      if (!current || w.in_seq != seq || w.recv != RecvState::kArmed) break;
      step.word.in_seq = static_cast<uint8_t>(w.in_seq + 1);
      step.changed = step.arm_input = true;
      break;
    case WatchEvent::kInputFinished:
      if (!current || w.in_seq != seq || w.recv == RecvState::kDone) break;
      step.word.recv = RecvState::kDone;
      step.changed = true;
      break;
    case WatchEvent::kPause:
      if (!current || w.in_seq != seq || w.recv != RecvState::kArmed) break;
      step.word.recv = RecvState::kPaused;
      step.changed = step.cancel_input = step.report = true;
      break;
    case WatchEvent::kResume:
      if (!current || w.recv != RecvState::kPaused) break;
      step.word.recv = RecvState::kArmed;
      step.word.in_seq = static_cast<uint8_t>(w.in_seq + 1);
      step.changed = step.arm_input = true;
      break;
    case WatchEvent::kRearm:
      if (!current || w.queue != seq) break;
      step.word.in_seq = static_cast<uint8_t>(w.in_seq + 1);
      if (w.recv == RecvState::kMoving || w.recv == RecvState::kMoved) step.word.recv = RecvState::kArmed;
      step.arm_input = step.word.recv == RecvState::kArmed;
      if (w.out) {
        step.word.out_seq = static_cast<uint8_t>(w.out_seq + 1);
        step.arm_output = true;
      }
      step.changed = true;
      break;
    case WatchEvent::kMoveOut:
      if (!current || w.out || w.recv != RecvState::kArmed) break;
      step.word.recv = RecvState::kMoving;
      step.changed = step.cancel_input = true;
      break;
    case WatchEvent::kMovedOut:
      if (!current || w.in_seq != seq || w.recv != RecvState::kMoving) break;
      step.word.recv = RecvState::kMoved;
      step.changed = step.report = true;
      break;
    case WatchEvent::kMoveIn:
      if (!current || w.recv != RecvState::kMoved || (w.out && w.queue != seq)) break;
      step.word.recv = RecvState::kArmed;
      step.word.queue = seq;
      step.word.in_seq = static_cast<uint8_t>(w.in_seq + 1);
      step.changed = step.arm_input = true;
      break;
    case WatchEvent::kEnd:
      if (!current) break;
      step.word = WatchWord{};
      step.changed = true;
      break;
  }
  return step;
}

// StepWatch() makes the transition of `event` on the atomic watch word
// with one compare-exchange loop and returns its step (when changed, the
// new word is stored). `AtomicWord` is std::atomic<uint64_t>.
template <typename AtomicWord>
WatchStep StepWatch(AtomicWord& word, WatchEvent event, uint32_t gen, uint8_t seq) {
  uint64_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    const WatchStep step = ApplyWatchEvent(WatchWord::Unpack(seen), event, gen, seq);
    if (!step.changed) return step;
    if (word.compare_exchange_weak(seen, step.word.Pack(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return step;
    }
  }
}

// The send word: gen in bits 63-32, the state in 31-30, and the value
// (the length in flight, or the result + 4096 when done) in 29-0.
enum class SendState : uint8_t { kIdle = 0, kInFlight = 1, kDone = 2, kEnded = 3 };

inline uint64_t PackSend(uint32_t gen, SendState state, int64_t value) {
  const uint64_t v = state == SendState::kDone ? static_cast<uint64_t>(value + 4096) : static_cast<uint64_t>(value);
  return (static_cast<uint64_t>(gen) << 32) | (static_cast<uint64_t>(state) << 30) | (v & 0x3fffffff);
}
inline uint32_t SendGen(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
inline SendState SendStateOf(uint64_t word) { return static_cast<SendState>((word >> 30) & 3); }
inline int64_t SendValue(uint64_t word) {
  const auto v = static_cast<int64_t>(word & 0x3fffffff);
  return SendStateOf(word) == SendState::kDone ? v - 4096 : v;
}

// The ring-owner word: the rings on which one worker thread may own
// requests, one bit per queue. The kernel completes a receive or a poll
// through the thread that handed it over (whatever thread queued it), and
// only while that thread can run: what a thread that hangs owns hangs with
// it, on every ring it entered. So a worker records a ring before it can
// hand it anything, and when it is found stuck or retires, the rings it
// recorded are handed over: each is marked for its next waiter to cancel
// and arm again, as that waiter's, the requests of its connections.
//
//   event (who)                              from        to
//   Submit(q) (the worker, before it queues  q not in    with q
//     on or enters q's ring)
//   Submit(q)                                q in        unchanged
//   HandOver (the monitor, when it finds     any         none; re-arm every
//     the worker stuck; the worker as it                 ring that was in it
//     retires)
//
// A worker that comes free after a hand-over records again what it hands
// over from then on. Threads that are not workers (the acceptor) have no
// word: they only queue, or submit cancellations and closes, and they never
// wait where the ring's task work cannot reach them.
enum class RingOwnerEvent { kSubmit, kHandOver };

struct RingOwnerStep {
  uint64_t word = 0;
  bool changed = false;
  uint64_t rearm = 0;  // the rings whose requests are to be armed again
};

inline RingOwnerStep ApplyRingOwnerEvent(uint64_t word, RingOwnerEvent event, size_t queue) {
  switch (event) {
    case RingOwnerEvent::kSubmit: {
      const uint64_t bit = uint64_t{1} << queue;
      if ((word & bit) != 0) return {word, false, 0};
      return {word | bit, true, 0};
    }
    case RingOwnerEvent::kHandOver:
      return {0, word != 0, word};
  }
  return {word, false, 0};
}

// StepRingOwner() makes the transition on the atomic word with one
// compare-exchange loop and returns its step.
template <typename AtomicWord>
RingOwnerStep StepRingOwner(AtomicWord& word, RingOwnerEvent event, size_t queue) {
  uint64_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    const RingOwnerStep step = ApplyRingOwnerEvent(seen, event, queue);
    if (!step.changed) return step;
    if (word.compare_exchange_weak(seen, step.word, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return step;
    }
  }
}

enum class SendEvent { kQueue, kNotQueued, kComplete, kTake, kEnd };
// What the caller does once the step is made.
enum class SendAction {
  kNone,
  kFreeBytes,  // free the slot's send block
  kReport,     // report the connection: its runner takes the bytes back
  kFreeSlot,   // free the slot's send block, then the slot
};

struct SendStep {
  uint64_t word = 0;
  bool changed = false;
  SendAction action = SendAction::kNone;
  int64_t value = 0;  // Take: the send's result
};

// The transition function of the send word's table; `value` is the length
// queued (Queue) or the send's result (Complete).
inline SendStep ApplySendEvent(uint64_t word, SendEvent event, uint32_t gen, int64_t value) {
  SendStep step{word};
  const SendState state = SendStateOf(word);
  const bool current = SendGen(word) == gen;
  switch (event) {
    case SendEvent::kQueue:
      if (state != SendState::kIdle) break;
      step.word = PackSend(gen, SendState::kInFlight, value);
      step.changed = true;
      break;
    case SendEvent::kNotQueued:
      if (!current || state != SendState::kInFlight) break;
      step.word = PackSend(gen, SendState::kIdle, 0);
      step.changed = true;
      break;
    case SendEvent::kComplete:
      if (!current) break;
      if (state == SendState::kInFlight) {
        step.word = PackSend(gen, SendState::kDone, value);
        step.changed = true;
        step.action = value == SendValue(word) ? SendAction::kFreeBytes : SendAction::kReport;
      } else if (state == SendState::kEnded) {
        step.word = PackSend(gen, SendState::kIdle, 0);
        step.changed = true;
        step.action = SendAction::kFreeSlot;
      }
      break;
    case SendEvent::kTake:
      if (!current || state != SendState::kDone) break;
      step.word = PackSend(gen, SendState::kIdle, 0);
      step.changed = true;
      step.value = SendValue(word);
      break;
    case SendEvent::kEnd:
      if (!current) break;
      if (state == SendState::kInFlight) {
        step.word = PackSend(gen, SendState::kEnded, SendValue(word));
        step.changed = true;
      } else if (state == SendState::kDone) {
        step.word = PackSend(gen, SendState::kIdle, 0);
        step.changed = true;
        step.action = SendAction::kFreeBytes;
      }
      break;
  }
  return step;
}

// StepSend() makes the transition on the atomic send word with one
// compare-exchange loop and returns its step.
template <typename AtomicWord>
SendStep StepSend(AtomicWord& word, SendEvent event, uint32_t gen, int64_t value) {
  uint64_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    const SendStep step = ApplySendEvent(seen, event, gen, value);
    if (!step.changed) return step;
    if (word.compare_exchange_weak(seen, step.word, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return step;
    }
  }
}

// How a worker waits on its ring after a turn. The sends it queued there
// complete as its entry hands them over (platform::IoRing::Batch::Send()),
// and a wait for one completion would end at them at once: a second entry
// would then wait for the next request. So the entry waits for one
// completion past those: `sends` is how many this thread queued on the
// ring since its last wait; a short send posts a second completion, so it
// still ends the wait. The count holds only while no other thread has
// taken completions from the ring since the first of those sends was
// queued (`reaped`: it may have taken some of them, and the wait would
// then be for more than there are; it waits for one then). Another reap
// may come between that look and the kernel's wait: such a wait is
// bounded by kSendsWaitMs (`bound_ms`), and one that ends without a report is followed
// by a wait for one completion, for what is left of the time (`then_ms`).
//
//   timeout   sends   reaped   wait for     for                        then
//   0         any     any      0            0                          -
//   t         0       any      1            t                          -
//   t         any     yes      1            t                          -
//   -1        n > 0   no       n + 1        kSendsWaitMs               -1
//   t > kSendsWaitMs  n > 0  no   n + 1     kSendsWaitMs               t - kSendsWaitMs
//   t <= kSendsWaitMs n > 0  no   n + 1     t                          -
inline constexpr int kSendsWaitMs = 10;

struct RingWaitPlan {
  unsigned wait_for = 1;  // completions (platform::IoRing::Enter())
  int timeout_ms = -1;
  bool then_wait = false;  // without a report: wait again, for one, `then_ms`
  int then_ms = 0;
};

inline RingWaitPlan PlanRingWait(int timeout_ms, unsigned sends, bool reaped, int bound_ms = kSendsWaitMs) {
  if (timeout_ms == 0) return {0, 0, false, 0};
  if (sends == 0 || reaped) return {1, timeout_ms, false, 0};
  if (timeout_ms > 0 && timeout_ms <= bound_ms) return {sends + 1, timeout_ms, false, 0};
  return {sends + 1, bound_ms, true, timeout_ms < 0 ? -1 : timeout_ms - bound_ms};
}

}  // namespace http
