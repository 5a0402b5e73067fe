// Which queue of the connection runtime (http/runtime) a new connection
// joins. Each queue has a worker on one CPU; a connection is best served on
// the CPU its client runs on (its preferred queue). But clients do not
// spread themselves evenly: a client whose threads all opened their
// connections from one CPU would put every connection on one worker while
// the others idle. So the preferred queue is taken only while it holds at
// most a few more open connections than the emptiest queue; otherwise the
// emptiest is taken, and that connection is served across CPUs.
#pragma once

#include <cstddef>
#include <span>

namespace http {

// The slack a preferred queue may hold beyond the emptiest one with `fewest`
// connections: one, and an eighth more as the queues fill.
constexpr int QueueSlack(int fewest) { return 1 + fewest / 8; }

// ChooseQueue() picks from `open` (the open connections of each queue, not
// empty) for a connection whose preferred queue is `preferred` (or
// kNoQueue when there is none): the preferred one within the slack, else the
// emptiest (the first of equals).
constexpr size_t kNoQueue = static_cast<size_t>(-1);
constexpr size_t ChooseQueue(std::span<const int> open, size_t preferred) {
  size_t emptiest = 0;
  for (size_t i = 1; i < open.size(); ++i) {
    if (open[i] < open[emptiest]) emptiest = i;
  }
  if (preferred < open.size() && open[preferred] <= open[emptiest] + QueueSlack(open[emptiest])) return preferred;
  return emptiest;
}

}  // namespace http
