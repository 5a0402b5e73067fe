// What a connection's slot records about its requests on a ring, in two
// atomic words that carry the connection's generation, so that a
// completion about a connection that has ended (or a request that has
// been replaced) is recognised and dropped.
//
// The watch word: which polls the connection has on its queue's ring.
//
//   field     bits   meaning
//   gen       63-32  the connection's generation
//   watched   31     a poll for input is armed (from Adopt until End)
//   out       30     a poll for output is armed and has not reported
//   in_seq    27-24  which input poll is the current one
//   out_seq   23-20  which output poll is the current one
//   queue     7-0    the queue (ring) the polls are on
//
//   event (who)                            from            to
//   Adopt (adopter, ring locked)           any             gen, watched, seqs 0, queue
//   ArmOutput (runner, ring locked)        watched, !out   out, out_seq + 1
//   ArmOutput                              watched, out    unchanged (one is armed)
//   OutputReported (reaper)                out, out_seq    !out (stale out_seq: unchanged)
//   InputEnded (reaper, ring locked)       in_seq          in_seq + 1, armed again
//   Rearm (taker, ring locked)             watched         in_seq + 1, out_seq + 1 if out:
//                                                          every poll armed again
//   End (runner, ring locked)              watched         0
//
// Every change that also queues a poll is made under the ring's queue lock
// (platform::IoRing::Batch), so that the poll is queued before the
// cancellation and the close that End queues: a socket is never polled
// after it closed. A completion's tag carries gen, kind and the seq it was
// armed with; a completion whose seq is not the current one is stale.
//
// The send word: the one send a connection may have on the ring.
//
//   state     from                 to (who)
//   idle      -                    in flight, length (runner, as it queues)
//   in flight length               done, result (reaper)
//   done      result               idle (runner, before it writes again)
//
// Only the runner queues a send, and not while one is in flight; the
// record (with the bytes) is not freed while a send is in flight.
#pragma once

#include <cstdint>

namespace http {

struct WatchWord {
  uint32_t gen = 0;
  bool watched = false;
  bool out = false;
  uint8_t in_seq = 0;
  uint8_t out_seq = 0;
  uint8_t queue = 0;

  uint64_t Pack() const {
    return (static_cast<uint64_t>(gen) << 32) | (static_cast<uint64_t>(watched) << 31) |
           (static_cast<uint64_t>(out) << 30) | (static_cast<uint64_t>(in_seq & 0xf) << 24) |
           (static_cast<uint64_t>(out_seq & 0xf) << 20) | queue;
  }
  static WatchWord Unpack(uint64_t word) {
    WatchWord w;
    w.gen = static_cast<uint32_t>(word >> 32);
    w.watched = ((word >> 31) & 1) != 0;
    w.out = ((word >> 30) & 1) != 0;
    w.in_seq = static_cast<uint8_t>((word >> 24) & 0xf);
    w.out_seq = static_cast<uint8_t>((word >> 20) & 0xf);
    w.queue = static_cast<uint8_t>(word & 0xff);
    return w;
  }
  bool operator==(const WatchWord&) const = default;
};

enum class WatchEvent { kAdopt, kArmOutput, kOutputReported, kInputEnded, kRearm, kEnd };

// What a watch event does: the new word, and which polls to queue.
struct WatchStep {
  WatchWord word;
  bool changed = false;     // the word is to be stored
  bool arm_input = false;   // queue a poll for input (under word.in_seq)
  bool arm_output = false;  // queue a poll for output (under word.out_seq)
  bool report = false;      // a completion to report to the connection
};

// The transition function of the watch word's table. `gen` and `seq` are
// the event's (for completions: the generation and seq in their tag; for
// Adopt: the new generation and the queue in `seq`).
inline WatchStep ApplyWatchEvent(WatchWord w, WatchEvent event, uint32_t gen, uint8_t seq) {
  WatchStep step{w};
  const bool current = w.watched && w.gen == gen;
  switch (event) {
    case WatchEvent::kAdopt:
      step.word = WatchWord{gen, true, false, 0, 0, seq};
      step.changed = step.arm_input = true;
      break;
    case WatchEvent::kArmOutput:
      if (!current || w.out) break;
      step.word.out = true;
      step.word.out_seq = static_cast<uint8_t>((w.out_seq + 1) & 0xf);
      step.changed = step.arm_output = true;
      break;
    case WatchEvent::kOutputReported:
      if (!current || !w.out || w.out_seq != seq) break;
      step.word.out = false;
      step.changed = step.report = true;
      break;
    case WatchEvent::kInputEnded:
      if (!current || w.in_seq != seq) break;
      step.word.in_seq = static_cast<uint8_t>((w.in_seq + 1) & 0xf);
      step.changed = step.arm_input = step.report = true;
      break;
    case WatchEvent::kRearm:
      if (!current) break;
      step.word.in_seq = static_cast<uint8_t>((w.in_seq + 1) & 0xf);
      step.arm_input = true;
      if (w.out) {
        step.word.out_seq = static_cast<uint8_t>((w.out_seq + 1) & 0xf);
        step.arm_output = true;
      }
      step.changed = true;
      break;
    case WatchEvent::kEnd:
      if (!current) break;
      step.word = WatchWord{};
      step.changed = true;
      break;
  }
  return step;
}

// The send word: gen in bits 63-32, the state in 31-30, and the value
// (the length in flight, or the result + 4096 when done) in 29-0.
enum class SendState : uint8_t { kIdle = 0, kInFlight = 1, kDone = 2 };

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

}  // namespace http
