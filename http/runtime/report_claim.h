// The claim word of a worker's reports (http/runtime): the reports one wait
// gave a worker are run by that worker in turn, unless it gets stuck in
// one (or busy in a long one); another worker then takes over all those
// not yet begun, or some of them (a spare started for a stuck worker takes
// one: the next may hang too, and each gets a spare of its own). One 64-bit
// word decides who runs which, so that each report runs exactly once:
//
//   word = seq << 32 | count << 16 | next   (reports [next, count) not yet begun)
//
//   event                | state          | word after                  | the caller runs
//   ---------------------+----------------+-----------------------------+------------------
//   Publish(n), worker   | next >= count  | (seq + 1) << 32 | n << 16   | -
//   TakeNext, worker     | next < count   | next + 1                    | report next
//                        | next >= count  | next + 1                    | none: all taken
//   TakeRest, taker      | next < count   | next = count                | reports [next, count)
//                        | next >= count  | unchanged                   | none
//   TakeSome(m), taker   | next < count   | next = min(next + m, count) | reports [next, that)
//                        | next >= count  | unchanged                   | none
//
// Only the worker publishes, and only once TakeNext has said "none", so a
// taker never sees a word being rebuilt. TakeNext is one fetch_add: next
// passes count by at most one after the end (the worker publishes after
// the first "none"), so it never carries into count (at most
// platform::kMaxReports, far below 16 bits). TakeRest copies the reports
// out, then makes one compare-exchange, which fails when the worker has
// taken one more meanwhile, and then looks again. TakeSome is TakeRest of
// at most m (m >= 1); TakeRest is TakeSome of all, and the reports a
// TakeSome leaves stay the worker's, or the next taker's.
//
// Why the sequence: between the taker's read and its compare-exchange the
// worker may finish its batch, wait again, publish a batch of the same
// size and take as many of it as before. (count, next) is then the same
// as the taker read, and without the sequence the exchange would succeed:
// the taker would run its copies of the old batch and the new batch's
// untaken reports would never run (with edge-triggered watching, those
// connections would wait until their peers sent again). Every publish
// moves the sequence on, so the exchange fails and the taker copies again.
// The sequence wraps after 2^32 waits; a taker would have to sleep through
// exactly that many between its read and its exchange.
#pragma once

#include <atomic>
#include <cstdint>

namespace http {

struct ClaimTake {
  uint64_t word;   // the word after the event
  uint32_t first;  // the first report the caller runs
  uint32_t count;  // how many, from `first` on; 0: none
  bool operator==(const ClaimTake&) const = default;
};

constexpr uint64_t ClaimWord(uint32_t seq, uint32_t count, uint32_t next) {
  return static_cast<uint64_t>(seq) << 32 | static_cast<uint64_t>(count & 0xffff) << 16 | (next & 0xffff);
}
constexpr uint32_t ClaimSeq(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
constexpr uint32_t ClaimCount(uint64_t word) { return static_cast<uint32_t>(word >> 16) & 0xffff; }
constexpr uint32_t ClaimNext(uint64_t word) { return static_cast<uint32_t>(word) & 0xffff; }

// The table's rows as pure functions.
constexpr uint64_t ClaimPublish(uint64_t word, uint32_t count) { return ClaimWord(ClaimSeq(word) + 1, count, 0); }
constexpr ClaimTake ClaimTakeNext(uint64_t word) {
  const uint32_t next = ClaimNext(word);
  return {word + 1, next, next < ClaimCount(word) ? 1u : 0u};
}
constexpr ClaimTake ClaimTakeSome(uint64_t word, uint32_t most) {
  const uint32_t next = ClaimNext(word);
  const uint32_t count = ClaimCount(word);
  if (next >= count || most == 0) return {word, next, 0};
  const uint32_t taken = count - next < most ? count - next : most;
  return {ClaimWord(ClaimSeq(word), count, next + taken), next, taken};
}
constexpr ClaimTake ClaimTakeRest(uint64_t word) { return ClaimTakeSome(word, 0xffff); }

// The same on the shared word. PublishReports() is the worker's, once
// TakeNextReport() has said "none"; TakeNextReport() returns the report to
// run, or -1 when all are taken; TakeRestOfReports() the reports taken
// over.
inline void PublishReports(std::atomic<uint64_t>& claim, uint32_t count) {
  // Only the publishing worker changes the sequence, and no taker changes
  // a word whose reports are all taken: a plain store is enough.
  claim.store(ClaimPublish(claim.load(std::memory_order_relaxed), count), std::memory_order_release);
}
inline int64_t TakeNextReport(std::atomic<uint64_t>& claim) {
  const ClaimTake take = ClaimTakeNext(claim.fetch_add(1, std::memory_order_acq_rel));
  return take.count == 0 ? int64_t{-1} : int64_t{take.first};
}
// `copy(first, count)` copies the reports out before the word says they
// are taken: until then their worker cannot publish over them. A copy
// whose exchange then fails is stale and is made again. `most`: TakeSome.
template <typename Copy>
ClaimTake TakeRestOfReports(std::atomic<uint64_t>& claim, Copy copy, uint32_t most = 0xffff) {
  uint64_t word = claim.load(std::memory_order_acquire);
  for (;;) {
    const ClaimTake take = ClaimTakeSome(word, most);
    if (take.count == 0) return take;
    copy(take.first, take.count);
    if (claim.compare_exchange_weak(word, take.word, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return take;
    }
  }
}

}  // namespace http
