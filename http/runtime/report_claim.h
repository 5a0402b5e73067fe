// The claim word of a worker's reports (http/runtime): the reports one wait
// gave a worker are run by that worker in turn, unless it gets stuck in
// one (or busy in a long one); another worker then claims all those
// not yet begun, or some of them (a spare started for a stuck worker claims
// one: the next may hang too, and each gets a spare of its own). One 64-bit
// word decides who runs which, so that each report runs exactly once:
//
//   word = seq << 32 | count << 16 | next   (reports [next, count) not yet begun)
//
//   event                  | state          | word after                  | the caller runs
//   -----------------------+----------------+-----------------------------+------------------
//   Publish(n), worker     | next >= count  | (seq + 1) << 32 | n << 16   | -
//   ClaimNext, worker      | next < count   | next + 1                    | report next
//                          | next >= count  | next + 1                    | none: all claimed
//   ClaimRest, claimer     | next < count   | next = count                | reports [next, count)
//                          | next >= count  | unchanged                   | none
//   ClaimSome(m), claimer  | next < count   | next = min(next + m, count) | reports [next, that)
//                          | next >= count  | unchanged                   | none
//
// Only the worker publishes, and only once ClaimNext has said "none", so a
// claimer never sees a word being rebuilt. ClaimNext is one fetch_add: next
// passes count by at most one after the end (the worker publishes after
// the first "none"), so it never carries into count (at most
// platform::kMaxReports, far below 16 bits). ClaimRest copies the reports
// out, then makes one compare-exchange, which fails when the worker has
// claimed one more meanwhile, and then looks again. ClaimSome is ClaimRest of
// at most m (m >= 1); ClaimRest is ClaimSome of all, and the reports a
// ClaimSome leaves stay the worker's, or the next claimer's.
//
// Why the sequence: between the claimer's read and its compare-exchange the
// worker may finish its batch, wait again, publish a batch of the same
// size and claim as many of it as before. (count, next) is then the same
// as the claimer read, and without the sequence the exchange would succeed:
// the claimer would run its copies of the old batch and the new batch's
// unclaimed reports would never run (with edge-triggered watching, those
// connections would wait until their peers sent again). Every publish
// moves the sequence on, so the exchange fails and the claimer copies again.
// The sequence wraps after 2^32 waits; a claimer would have to sleep through
// exactly that many between its read and its exchange.
#pragma once

#include <atomic>
#include <cstdint>

namespace http {

struct ClaimStep {
  uint64_t word;   // the word after the event
  uint32_t first;  // the first report the caller runs
  uint32_t count;  // how many, from `first` on; 0: none
  bool operator==(const ClaimStep&) const = default;
};

constexpr uint64_t ClaimWord(uint32_t seq, uint32_t count, uint32_t next) {
  return static_cast<uint64_t>(seq) << 32 | static_cast<uint64_t>(count & 0xffff) << 16 | (next & 0xffff);
}
constexpr uint32_t ClaimSeq(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
constexpr uint32_t ClaimCount(uint64_t word) { return static_cast<uint32_t>(word >> 16) & 0xffff; }
constexpr uint32_t ClaimNextIndex(uint64_t word) { return static_cast<uint32_t>(word) & 0xffff; }

// The table's rows as pure functions.
constexpr uint64_t ClaimPublish(uint64_t word, uint32_t count) { return ClaimWord(ClaimSeq(word) + 1, count, 0); }
constexpr ClaimStep ClaimStepNext(uint64_t word) {
  const uint32_t next = ClaimNextIndex(word);
  return {word + 1, next, next < ClaimCount(word) ? 1u : 0u};
}
constexpr ClaimStep ClaimStepSome(uint64_t word, uint32_t most) {
  const uint32_t next = ClaimNextIndex(word);
  const uint32_t count = ClaimCount(word);
  if (next >= count || most == 0) return {word, next, 0};
  const uint32_t taken = count - next < most ? count - next : most;
  return {ClaimWord(ClaimSeq(word), count, next + taken), next, taken};
}
constexpr ClaimStep ClaimStepRest(uint64_t word) { return ClaimStepSome(word, 0xffff); }

// The same on the shared word. PublishReports() is the worker's, once
// ClaimNextReport() has said "none"; ClaimNextReport() returns the report to
// run, or -1 when all are claimed; ClaimUnbegunReports() claims those not
// yet begun for another worker.
inline void PublishReports(std::atomic<uint64_t>& claim, uint32_t count) {
  // Only the publishing worker changes the sequence, and no claimer changes
  // a word whose reports are all claimed: a plain store is enough.
  claim.store(ClaimPublish(claim.load(std::memory_order_relaxed), count), std::memory_order_release);
}
inline int64_t ClaimNextReport(std::atomic<uint64_t>& claim) {
  const ClaimStep take = ClaimStepNext(claim.fetch_add(1, std::memory_order_acq_rel));
  return take.count == 0 ? int64_t{-1} : int64_t{take.first};
}
// `copy(first, count)` copies the reports out before the word says they
// are claimed: until then their worker cannot publish over them. A copy
// whose exchange then fails is stale and is made again. `most`: ClaimSome.
template <typename Copy>
ClaimStep ClaimUnbegunReports(std::atomic<uint64_t>& claim, Copy copy, uint32_t most = 0xffff) {
  uint64_t word = claim.load(std::memory_order_acquire);
  for (;;) {
    const ClaimStep take = ClaimStepSome(word, most);
    if (take.count == 0) return take;
    copy(take.first, take.count);
    if (claim.compare_exchange_weak(word, take.word, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return take;
    }
  }
}

}  // namespace http
