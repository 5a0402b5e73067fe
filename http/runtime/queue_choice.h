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
//
// Clients move, too: the system moves a client's threads between CPUs as
// its load changes, and two client threads that share a CPU leave another
// to a worker that is woken across CPUs for each request (which costs more
// than the request itself on a virtual machine) while its own CPU idles.
// So a connection follows its packets: every few ticks the runtime's
// monitor looks at the parked connections, and one whose packets now come through
// another placed CPU than its queue's moves to that CPU's queue
// (MoveTarget() below), unless all of that queue's workers are stuck. No
// slack here: a worker whose CPU carries no client then has nothing to do,
// its CPU idles, and the system moves a client thread there, whose
// connections then follow it. Where the packets come through a CPU no
// queue is placed on (the client runs on CPUs of its own), a connection
// stays where adoption put it, and the queues stay even.
//
// A connection's queue (Record::queue in runtime_core.h) is changed only
// by the thread that holds the connection in its slot word (the runner),
// and moves only while the monitor holds it by a claim (the Claim column
// of the table in slot_word.h), which only a parked one grants:
//
//   step                      the connection's queue       its reports
//   ------------------------  ---------------------------  ----------------------------
//   adopted, watched          ChooseQueue()                the queue's
//   claimed (parked only)     unchanged                    a report marks it (Notified)
//   moved, claim held         MoveTarget(); the poller     both queues' for a moment:
//   (a poller)                watches it there first,      each runs it through the
//                             then no more on the old one  slot word, once at a time
//   moving, claim held        unchanged: its receive is    the old queue's, until the
//   (a ring)                  cancelled (ring_words.h)     receive's last completion
//   moved out (a ring)        unchanged; the runner arms   the old queue's report of
//                             the receive on the new       that completion, then the
//                             ring and moves it there      new queue's
//   released, no news         the new one                  the new queue's
//   released, news came       the new one                  runnable at once: on the new
//                             meanwhile                    queue's list of yielded
//                                                          connections, whose worker
//                                                          is woken to take it
//
// A report taken from the old queue before the move still runs the
// connection (a report names the slot, not the queue): none is lost, and
// the slot word keeps one runner at a time.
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

// MoveTarget() is where a connection on queue `current` goes whose packets
// now come through the CPU of queue `preferred` (kNoQueue: through none
// that is placed): there, when that is another queue with a free worker;
// else it stays on `current`.
constexpr size_t MoveTarget(size_t current, size_t preferred, std::span<const bool> has_free) {
  if (preferred >= has_free.size() || preferred == current || !has_free[preferred]) return current;
  return preferred;
}

}  // namespace http
