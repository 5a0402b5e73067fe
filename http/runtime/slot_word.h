// The slot word of the connection runtime (http/runtime): one 64-bit word
// per connection slot, shared by the worker that runs the connection and
// the workers that take the poller's reports about it. Every change of the
// word is computed by SlotTransition() below and made by ApplySlotEvent(),
// one atomic read-modify-write; nothing else writes it.
#pragma once

#include <atomic>
#include <cstdint>

namespace http {

// The word: generation << 3 | peer-closed bit (4) | state (0 to 3).
//
// The generation names the connection in the slot: it goes up by one each
// time a connection ends, and the poller's reports carry the generation they
// were registered with, so a report about a connection that has since ended
// finds another generation and is dropped. The peer-closed bit records that
// a report said the peer has ended its sending side; it stays until the
// connection ends.
enum class SlotState : uint64_t {
  kFree = 0,      // no connection
  kIdle = 1,      // parked: waiting for a report, held by no thread
  kRunning = 2,   // a worker runs it
  kNotified = 3,  // a worker runs it, and a report came meanwhile
};
inline constexpr uint64_t kSlotStateBits = 3;
inline constexpr uint64_t kSlotPeerClosed = 4;

constexpr uint64_t SlotWord(uint32_t generation, SlotState state, bool peer_closed = false) {
  return (static_cast<uint64_t>(generation) << 3) | (peer_closed ? kSlotPeerClosed : 0) |
         static_cast<uint64_t>(state);
}
constexpr uint32_t SlotGeneration(uint64_t word) { return static_cast<uint32_t>(word >> 3); }
constexpr SlotState SlotStateOf(uint64_t word) { return static_cast<SlotState>(word & kSlotStateBits); }
constexpr bool SlotPeerClosed(uint64_t word) { return (word & kSlotPeerClosed) != 0; }

enum class SlotEventKind {
  kAdopt,      // the accept thread puts a new connection in the free slot
  kReport,     // the poller reported new input (or room for output)
  kReportEnd,  // ... and that the peer has ended its sending side
  kPark,       // the running worker's connection waits for a report
  kResume,     // the running worker takes the news that came while it ran
  kEnd,        // the owner ends the connection
  kClaim,      // the monitor takes a parked connection, to move it to another queue
};

// `generation`: the tag's for a report; the connection's own for the rest.
struct SlotEvent {
  SlotEventKind kind;
  uint32_t generation;
};

enum class SlotAction {
  kNone,     // done: adopted, parked, ended, or a report left to the running worker
  kDrop,     // a report about a connection that is not there: ignored
  kRun,      // the caller now runs the connection
  kResume,   // the park was refused, news came: Resume, then run it again
  kRefused,  // the event is not allowed in this state; the word is unchanged
};

struct SlotStep {
  uint64_t word;
  SlotAction action;
  bool operator==(const SlotStep&) const = default;
};

// SlotTransition() returns the word after `event` and what the caller does
// next. The whole table (g: the word's generation, e: the event's, P: the
// peer-closed bit, kept unless the row says otherwise; "+P": set):
//
//   state      | Report       | ReportEnd      | Park         | Resume       | End         | Adopt      | Claim
//   -----------+--------------+----------------+--------------+--------------+-------------+------------+-------------
//   any, e!=g  | =, Drop      | =, Drop        | =, Refused   | =, Refused   | =, Refused  | =, Refused | =, Drop
//   Free       | =, Drop      | =, Drop        | =, Refused   | =, Refused   | =, Refused  | Idle, None | =, Drop
//   Idle       | Running, Run | Running+P, Run | =, Refused   | =, Refused   | Free*, None | =, Refused | Running, Run
//   Running    | Notified,    | Notified+P,    | Idle, None   | =, Refused   | Free*, None | =, Refused | =, None
//              |   None       |   None         |              |              |             |            |
//   Notified   | =, None      | +P, None       | =, Resume    | Running, Run | Free*, None | =, Refused | =, None
//
// Free*: free under generation g + 1, with P cleared. End from Idle is for
// a connection that no report can reach (its watch could not begin).
//
// Why: a report that finds the connection running only marks it, and the
// worker that runs it looks again before it parks (Park refuses, Resume
// takes the news); the peer-closed bit of such a report therefore has to
// survive until the Resume, which is why Resume keeps whatever bits the
// word has at that moment rather than the ones seen at the Park. A claim
// is a report that carries no news: it takes a parked connection like one
// (its taker is the runner until it parks it), and leaves a running one
// alone, unmarked, since it has nothing for the runner to look at.
SlotStep SlotTransition(uint64_t word, SlotEvent event);

// ApplySlotEvent() makes the transition of `event` on `word` with one
// atomic read-modify-write (a compare-exchange loop over SlotTransition)
// and returns its step. A step that leaves the word unchanged writes
// nothing. `AtomicWord` is std::atomic<uint64_t> (or a test double with its
// load and compare_exchange_weak).
template <typename AtomicWord>
SlotStep ApplySlotEvent(AtomicWord& word, SlotEvent event) {
  uint64_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    const SlotStep step = SlotTransition(seen, event);
    if (step.word == seen) return step;
    // acq_rel: a park publishes the connection's state to the worker that
    // takes it next; a report that takes it acquires that state.
    if (word.compare_exchange_weak(seen, step.word, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return step;
    }
  }
}

// ParkOrResume() is the running worker's step once its connection has to
// wait for a report: it parks the connection (kNone: the worker lets go of
// it), or, when reports came while it ran, takes their news (kRun: run it
// again, with the peer-closed bit of the returned word). Each of the two
// changes is one read-modify-write, so a report that lands between them
// is kept.
template <typename AtomicWord>
SlotStep ParkOrResume(AtomicWord& word, uint32_t generation) {
  const SlotStep park = ApplySlotEvent(word, {SlotEventKind::kPark, generation});
  if (park.action != SlotAction::kResume) return park;
  return ApplySlotEvent(word, {SlotEventKind::kResume, generation});
}

}  // namespace http
