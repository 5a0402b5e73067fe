// Which queue of the connection runtime (http/runtime) a new connection
// joins. Each queue has a worker on one CPU; a connection is best served on
// the CPU its client runs on (its preferred queue). But clients do not
// spread themselves evenly: a client whose threads all opened their
// connections from one CPU would put every connection on one worker while
// the others idle. So the preferred queue is taken only while it holds at
// most a few more open connections than the emptiest queue; otherwise the
// emptiest is taken, and that connection is served across CPUs.
//
// A queue whose workers are all stuck (and that got no spare: the thread
// ceiling) is left out while another queue has a free worker: a connection
// put there would wait for a worker of another queue to come by.
#pragma once

#include <cstddef>
#include <span>

namespace http {

// The slack a preferred queue may hold beyond the emptiest one with `fewest`
// connections: one, and an eighth more as the queues fill.
constexpr int QueueSlack(int fewest) { return 1 + fewest / 8; }

// ChooseQueue() picks from `open` (the open connections of each queue, not
// empty) for a connection whose preferred queue is `preferred` (or
// kNoQueue when there is none); `has_free` says for each queue whether it
// has a free worker. Of the queues with a free worker (all, when none has
// one): the preferred one within the slack, else the emptiest (the first of
// equals).
constexpr size_t kNoQueue = static_cast<size_t>(-1);
constexpr size_t ChooseQueue(std::span<const int> open, std::span<const bool> has_free, size_t preferred) {
  bool any_free = false;
  for (size_t i = 0; i < open.size(); ++i) any_free = any_free || has_free[i];
  const auto candidate = [&](size_t i) { return !any_free || has_free[i]; };
  size_t emptiest = kNoQueue;
  for (size_t i = 0; i < open.size(); ++i) {
    if (candidate(i) && (emptiest == kNoQueue || open[i] < open[emptiest])) emptiest = i;
  }
  if (preferred < open.size() && candidate(preferred) &&
      open[preferred] <= open[emptiest] + QueueSlack(open[emptiest])) {
    return preferred;
  }
  return emptiest;
}

}  // namespace http
