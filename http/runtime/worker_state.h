// Two decisions of the connection runtime (http/runtime) about its workers,
// as pure functions so that their tables can be tested as tables.
//
// 1. What the monitor makes, at each tick (10 ms), of a worker:
//
//   in a report | took another since | CPU time it used    | class
//               | the last tick      | over the tick       |
//   ------------+--------------------+---------------------+------------
//   no          | -                  | -                   | Free
//   yes         | yes                | -                   | Progressing
//   yes         | no                 | not known yet       | Progressing
//   yes         | no                 | >= kBusyCpuPerTick  | Busy
//   yes         | no                 | <  kBusyCpuPerTick  | Blocked
//
// "Not known yet": no reading at the last tick (the worker was not in a
// report then, as far as the monitor saw: the report may have begun just
// before this tick), so the next tick decides. Where threads cannot be
// timed at all, the caller gives 0: no progress then means blocked.
//
// (A worker that the system says is running or ready to run at the tick
// counts as having used the whole threshold: on a loaded machine a working
// thread may get little of the tick, yet it is not waiting in a call.)
// A Blocked worker waits in a call (a file system that hangs, a slow
// disk): it counts as stuck, and the monitor starts a spare on its queue,
// within the thread ceiling. A Busy one works (a long, fast transfer): no
// thread is started for it, since it would only compete for the CPU. Of
// either, the reports it took in the same wait and has not begun are
// unbegun reports: a free worker claims them (step 2).
//
// 2. What a worker that has come free (its reports all run) does before it
// waits on its queue again: its look-up. A queue is unserved when all its
// workers are stuck: the monitor starts spares for such a queue, so one
// stays unserved only while no spare could start (the ceiling, or failed
// starts).
//
//   unbegun reports | a queue unserved | another free worker | pinned | step
//   somewhere       | (not its own)    | on its own queue    |        |
//   ----------------+------------------+---------------------+--------+--------------
//   yes             | -                | -                   | -      | ClaimUnbegun
//   no              | no               | -                   | -      | Wait
//   no              | yes              | yes                 | no     | JoinUnserved
//   no              | yes              | yes                 | yes    | ServeUnserved
//   no              | yes              | no                  | -      | ServeUnserved
//
// Unbegun reports are the unclaimed reports of a stuck or busy worker (its
// claim word, http/runtime/report_claim.h), and the connections that
// yielded on a queue whose workers were all stuck or busy at the last
// tick. ClaimUnbegun: claim them, run them, decide again. JoinUnserved:
// become a worker of the unserved queue (its own queue keeps a free
// worker; a queue's pinned worker stays on its CPU instead).
// ServeUnserved: take what is ready on the unserved queues without
// waiting, then wait on its own queue for one tick at most, and decide
// again: both queues are served, the unserved one within a tick. A worker
// that waits without limit in its own queue is woken for a look-up (its
// queue's look-up wake-up) by the monitor when it sees unbegun reports or an
// unserved queue, or connections that yielded on its own queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace http {

enum class WorkerClass { kFree, kProgressing, kBusy, kBlocked };

// The CPU time over a tick above which a worker that stays in one report
// is taken to be working, not waiting: a tenth of the tick. A waiting
// thread uses next to none; one that moves bytes, most of the tick.
inline constexpr std::chrono::nanoseconds kBusyCpuPerTick = std::chrono::microseconds(1000);

constexpr WorkerClass ClassifyWorker(bool in_report, bool took_another,
                                     std::optional<std::chrono::nanoseconds> cpu_used) {
  if (!in_report) return WorkerClass::kFree;
  if (took_another || !cpu_used.has_value()) return WorkerClass::kProgressing;
  return *cpu_used >= kBusyCpuPerTick ? WorkerClass::kBusy : WorkerClass::kBlocked;
}

struct FreeWorkerView {
  bool unbegun;            // a stuck or busy worker holds reports not begun
  bool unserved;           // another queue has no free worker
  bool another_free_here;  // its own queue has a free worker besides it
  bool pinned;             // its queue's own worker, kept on its CPU
};

enum class FreeWorkerStep { kClaimUnbegun, kJoinUnserved, kServeUnserved, kWait };

constexpr FreeWorkerStep ChooseFreeWorkerStep(FreeWorkerView view) {
  if (view.unbegun) return FreeWorkerStep::kClaimUnbegun;
  if (!view.unserved) return FreeWorkerStep::kWait;
  if (view.another_free_here && !view.pinned) return FreeWorkerStep::kJoinUnserved;
  return FreeWorkerStep::kServeUnserved;
}

}  // namespace http
