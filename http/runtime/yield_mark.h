// The yield mark of a connection's slot (http/runtime): whether the
// connection waits on a queue's list of connections that yielded
// (Connection::Outcome::kYield), so that it waits there once at most and
// the lists stay as short as the connections that yielded. Without it, a
// connection that a report runs while it waits on a list would be listed
// again at its next yield, and every copy would list itself anew.
//
//   mark = kNotListed | tag of the connection listed (generation << 32 | index)
//
//   event        | mark               | mark after | the caller
//   -------------+--------------------+------------+--------------------------
//   Yield(tag)   | tag                | tag        | nothing: listed already
//                | anything else      | tag        | lists the connection
//   Taken(tag)   | tag                | kNotListed | runs the connection
//                | anything else      | unchanged  | runs it (the mark is of
//                |                    |            | a later connection)
//
// "Taken" is a thread that takes the connection's entry off a list. So a
// mark equal to a connection's tag means that exactly one entry of it is
// on a list and not yet taken: whoever skips listing it relies on that
// entry, which runs the connection after the skipping thread parked it.
// The tag carries the generation, so a connection that ended while listed
// leaves a mark that its slot's next connection replaces, and the old
// entry, once taken, clears nothing (its run is dropped: another
// generation). A mark never comes back to a tag once cleared while an
// entry of that tag is still listed: there is only ever one.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace http {

// No connection's tag: the slot's connection is on no list.
inline constexpr uint64_t kNotListed = std::numeric_limits<uint64_t>::max();

enum class YieldMarkEvent { kYield, kTaken };

struct YieldMarkStep {
  uint64_t mark;  // the mark after the event
  bool list;      // Yield: the caller puts the connection on its list
  bool operator==(const YieldMarkStep&) const = default;
};

// The table's rows as one pure function.
constexpr YieldMarkStep NextYieldMark(uint64_t mark, YieldMarkEvent event, uint64_t tag) {
  switch (event) {
    case YieldMarkEvent::kYield:
      return mark == tag ? YieldMarkStep{mark, false} : YieldMarkStep{tag, true};
    case YieldMarkEvent::kTaken:
      return {mark == tag ? kNotListed : mark, false};
  }
  return {mark, false};
}

// The same on the slot's word: one compare-exchange per change.
inline YieldMarkStep StepYieldMark(std::atomic<uint64_t>& word, YieldMarkEvent event, uint64_t tag) {
  uint64_t mark = word.load(std::memory_order_acquire);
  for (;;) {
    const YieldMarkStep step = NextYieldMark(mark, event, tag);
    if (step.mark == mark) return step;
    if (word.compare_exchange_weak(mark, step.mark, std::memory_order_acq_rel, std::memory_order_acquire)) return step;
  }
}

}  // namespace http
