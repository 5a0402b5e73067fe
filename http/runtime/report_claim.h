// The claim word of a worker's reports (http/runtime): the reports one wait
// gave a worker are run by that worker in turn, unless it gets stuck in
// one; a spare then takes over all those not yet begun. One 64-bit word
// decides who runs which, so that each report runs exactly once:
//
//   word = count << 32 | next     (reports [next, count) not yet begun)
//
//   event                | state          | word after            | the caller runs
//   ---------------------+----------------+-----------------------+------------------
//   Publish(n), worker   | next >= count  | n << 32 | 0           | -
//   TakeNext, worker     | next < count   | next + 1              | report next
//                        | next >= count  | next + 1              | none: all taken
//   TakeRest, spare      | next < count   | count << 32 | count   | reports [next, count)
//                        | next >= count  | unchanged             | none
//
// Only the worker publishes, and only once TakeNext has said "none", so a
// spare never sees a word being rebuilt. TakeNext is one fetch_add: next
// passes count by at most one per call after the end, far from the 32 bits
// it has. TakeRest is one compare-exchange, which fails when the worker
// has taken one more (or published a new wait) meanwhile; it then looks
// again.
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

constexpr uint64_t ClaimWord(uint32_t count, uint32_t next) { return static_cast<uint64_t>(count) << 32 | next; }

// The table's rows as pure functions.
constexpr ClaimTake ClaimTakeNext(uint64_t word) {
  const auto next = static_cast<uint32_t>(word);
  const auto count = static_cast<uint32_t>(word >> 32);
  return {word + 1, next, next < count ? 1u : 0u};
}
constexpr ClaimTake ClaimTakeRest(uint64_t word) {
  const auto next = static_cast<uint32_t>(word);
  const auto count = static_cast<uint32_t>(word >> 32);
  if (next >= count) return {word, next, 0};
  return {ClaimWord(count, count), next, count - next};
}

// The same on the shared word. TakeNextReport() returns the report to run,
// or -1 when all are taken; TakeRestOfReports() the reports taken over.
inline int64_t TakeNextReport(std::atomic<uint64_t>& claim) {
  const ClaimTake take = ClaimTakeNext(claim.fetch_add(1, std::memory_order_acq_rel));
  return take.count == 0 ? int64_t{-1} : int64_t{take.first};
}
// `copy(first, count)` copies the reports out before the word says they
// are taken: until then their worker cannot publish over them.
template <typename Copy>
ClaimTake TakeRestOfReports(std::atomic<uint64_t>& claim, Copy copy) {
  uint64_t word = claim.load(std::memory_order_acquire);
  for (;;) {
    const ClaimTake take = ClaimTakeRest(word);
    if (take.count == 0) return take;
    copy(take.first, take.count);
    if (claim.compare_exchange_weak(word, take.word, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return take;
    }
  }
}

}  // namespace http
