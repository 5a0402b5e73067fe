// The scheduling core of the connection runtime (http/runtime/runtime.h has
// the design): its workers, their batches of reports and who runs which,
// the takeover of a stuck worker's reports, the monitor's per-tick look,
// the connection slots and the queues' placement. How a queue meets the
// kernel (a poller or a ring) is its backend's (queue_backend.h); the core
// holds one and calls it, and knows nothing of either kind.
//
// Internal to http/runtime: included by runtime.cc and the backends only.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/handler.h"
#include "http/recv_inbox.h"
#include "http/ring_sink.h"
#include "http/runtime/monitor.h"
#include "http/runtime/queue_backend.h"
#include "http/runtime/ring_connection.h"
#include "http/runtime/ring_words.h"
#include "http/runtime/runtime.h"
#include "http/runtime/worker_state.h"
#include "http/runtime/yield_mark.h"
#include "http/socket_io.h"
#include "platform/cpus.h"
#include "platform/io_ring.h"
#include "platform/poller.h"

namespace http::runtime {

inline constexpr int kTickMs = Monitor::kTickMs;
inline constexpr int kMaxThreads = ConnectionRuntime::kMaxThreads;
inline constexpr int kMaxQueues = ConnectionRuntime::kMaxQueues;
inline constexpr uint64_t kWakeTag = std::numeric_limits<uint64_t>::max();
// A queue's look-up wake-up: the monitor wants one of its free workers to
// look for unbegun reports and unserved queues (http/runtime/worker_state.h).
inline constexpr uint64_t kLookUpTag = kWakeTag - 1;

// A connection's report tag: the generation of its slot word and its slot.
inline uint64_t Tag(uint32_t index, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | index;
}

struct Core;

// A connection's own state, held while it is open. `inbox`: where the
// connection reads its bytes (on a ring), or null (it reads its socket).
struct Record {
  // `queue`: where the connection is reported. It moves only while the
  // monitor holds the connection by a claim (queue_choice.h has the table).
  Record(int socket, size_t its_queue, std::string peer, Handler& handler, RecvInbox* inbox)
      : fd(socket),
        queue(its_queue),
        source(socket, inbox),
        sink(socket),
        ring_sink(socket),
        connection(source, inbox != nullptr ? static_cast<ByteSink&>(ring_sink) : sink, handler, std::move(peer)) {}
  int fd;
  size_t queue;
  SocketSource source;  // on a ring: reads what the receive brought
  SocketSink sink;
  RingSink ring_sink;
  Connection connection;
  bool output_watched = false;  // WatchOutput() has been called for fd
  // On a ring: the queue a move (begun by the monitor, ended by the
  // runner: ring_words.h) takes the connection to.
  size_t move_to = 0;
  // On a ring: the connection has ended, and closes once its bytes have
  // left (kClose or kCloseAfterWait).
  std::optional<Connection::Outcome> closing;
};

struct Slot {
  // The slot word: its states and their transitions are the table in
  // http/runtime/slot_word.h, and it changes only through
  // ApplySlotEvent(). Who sends what: Adopt() adopts; a worker's poller
  // report is Report or ReportEnd and runs the connection on Run; the
  // running worker parks (also when its connection yields), resumes on
  // Resume, and ends; Adopt() also ends (from Idle) when the watch could
  // not begin, so that no report can reach the connection.
  std::atomic<uint64_t> word{0};
  Record* record = nullptr;  // set while the slot holds a connection
  // On a ring: the connection's receive, polls and send, its socket and
  // its inbox (http/runtime/ring_connection.h, with the table of how its
  // state machines meet).
  RingConnection ring;
  // Whether the connection waits on a queue's list of connections that
  // yielded: the table in http/runtime/yield_mark.h.
  std::atomic<uint64_t> yield_mark{kNotListed};
  // The generation whose connection is watched (Adopt() has given it to
  // the backend), or kNotWatched: the monitor claims no connection to move
  // it before then, nor one that Adopt() may still end.
  static constexpr uint64_t kNotWatched = ~uint64_t{0};
  std::atomic<uint64_t> watched{kNotWatched};
};

// A queue of ready connections: a poller, the workers that wait on it,
// and, with placement, the CPU its first worker is pinned to.
struct Queue {
  int poller = -1;
  std::unique_ptr<platform::IoRing> ring;  // the ring in place of the poller
  // On a ring: its connections' requests are to be armed again by the
  // next thread that waits on it (RearmQueue()): a thread that armed some
  // is stuck or has ended, or a request of the table could not be queued
  // (MarkForRearm() in ring_backend.cc).
  std::atomic<bool> rearm_wanted{false};
  // Its wake-up polls that ended and could not be queued again (bit 0:
  // the runtime's wake-up, bit 1: the look-up wake-up): the next wait tries again.
  std::atomic<unsigned> wakeups_missing{0};
  platform::Wakeup look_up_wakeup;  // watched by the poller or ring under kLookUpTag
  int cpu = -1;                // -1: not placed
  std::atomic<int> live{0};    // its workers started and not ended
  std::atomic<int> stuck{0};   // of those, stuck as of the last tick
  std::atomic<int> connections{0};  // open connections in it
  // Connections that yielded (Connection::Outcome::kYield) on a worker
  // of this queue: parked and runnable at once, oldest first, each once at
  // most (its slot's yield mark, http/runtime/yield_mark.h). The next
  // thread that takes a batch from the queue puts them in front of it
  // (ClaimYielded()): the worker that yielded them, or any other that
  // serves the queue, so that a worker stuck after a yield holds
  // back none of them. Under yielded_mu, which is held for nothing else; the count
  // lets a worker look without it.
  std::mutex yielded_mu;
  std::deque<uint64_t> yielded;
  std::atomic<size_t> yielded_count{0};
};

struct Worker {
  Worker(Core* owner, uint64_t its_id, size_t its_queue, bool is_pinned, uint64_t stuck_one)
      : core(owner), id(its_id), queue(its_queue), pinned(is_pinned), relieves(stuck_one) {}
  Core* core;
  const uint64_t id;  // never reused, unlike the address
  // Changed only by the worker itself (when it moves to an unserved
  // queue), under workers_mu_.
  size_t queue;
  // The queue's own worker, kept on its CPU: it ends only when the
  // runtime stops. Spares run on any CPU.
  const bool pinned;
  // The id of a stuck worker one of whose unbegun reports this one claims
  // first (0: none); found again by id before use, as it may have ended.
  // Until it has claimed (claim_pending, under workers_mu_), the monitor
  // counts it as claiming one of them; until it has run what it claimed
  // (relieving), it counts as none of its queue's free workers.
  const uint64_t relieves;
  // On a ring: the queues whose rings this thread has handed requests to
  // since they were last taken over, one bit each (the ring-owner word in
  // http/runtime/ring_words.h). Recorded by the thread itself (RingOf()
  // in ring_backend.cc) before it queues or enters; handed over, every
  // ring in it marked for re-arming, when the monitor finds it stuck
  // (Tick()) or as it retires.
  std::atomic<uint64_t> rings{0};
  bool claim_pending = relieves != 0;
  std::atomic<bool> relieving{relieves != 0};
  std::atomic<bool> busy{false};
  std::atomic<uint64_t> progress{0};  // reports begun so far
  uint64_t seen_progress = 0;         // the monitor's last look
  // The thread's demand for the CPU (platform/cpus.h), readable once
  // has_timer is set (by the thread itself, as it starts); the monitor's
  // last reading.
  platform::ThreadTimer timer;
  std::atomic<bool> has_timer{false};
  int64_t seen_cpu_ns = -1;
  int idle_ms = 0;  // waited without work, on a ring (see WorkerLoop())
  // As of the last tick (under workers_mu_): stuck is Blocked; a stuck
  // or Busy worker's unclaimed reports are unbegun reports.
  WorkerClass state = WorkerClass::kFree;
  bool stuck = false;
  // The reports of its last wait, and who runs which (its table is in
  // http/runtime/report_claim.h): this worker in turn, or a spare or free
  // worker that claims those not begun (ClaimRelieved(),
  // ClaimUnbegunLocked()). The entries are atomic because a claimer may
  // read them while this worker publishes its next wait's; such a read
  // fails its compare-exchange and is discarded. peer_ended: the report
  // said the peer has ended its sending side.
  std::atomic<uint64_t> claim{0};
  std::array<std::atomic<uint64_t>, platform::kMaxReports> tags{};
  std::array<std::atomic<bool>, platform::kMaxReports> peer_ended{};
};

// The scheduling core. Its members are the runtime's shared state, read by
// the backends too; each says who changes it.
struct Core final : Monitor::Ticker {
  static constexpr size_t kChunkSlots = 4096;
  // At most kMostRingSlots (a ring request's tag carries the index): 4 Mi
  // connections, beyond what a process may have descriptors for by default
  // (fs.nr_open).
  static constexpr size_t kMaxChunks = 1024;
  static_assert(kChunkSlots * kMaxChunks <= kMostRingSlots);

  Core(Handler& handler, std::atomic<int>& active, RuntimeOptions options);
  ~Core();

  int Start();
  // ShapeQueues() sets the queue count and how workers share the queues:
  // placed on `cpus` (one queue and worker each) when there is a queue for
  // every one of them, else shared by at most a worker per CPU in all.
  void ShapeQueues(size_t count, const std::vector<int>& cpus);
  // MakeQueue() creates `queue`'s look-up wake-up and has the backend make
  // its poller or ring, which watches it and the runtime's wake-up. Returns 0
  // or an errno value; CloseQueue() closes what it made (also after a
  // failure).
  int MakeQueue(Queue& queue);
  void CloseQueue(Queue& queue);
  // Stop() ends the monitor and the workers; false when a worker was still
  // running after kStopWait.
  bool Stop();
  void Adopt(int fd, std::string peer);

  Slot& SlotAt(uint32_t index) const;
  uint32_t AllocateSlot();
  // FreeSlot() gives a slot whose connection has ended to the next one.
  void FreeSlot(uint32_t index);
  // SlotCount() is how many slots have been handed out so far (all below
  // it may be looked at).
  uint32_t SlotCount();
  static void* WorkerEntry(void* worker);
  // StartThread() starts `entry(argument)` on a thread with the runtime's
  // stack size. Returns 0 or an errno value.
  int StartThread(void* (*entry)(void*), void* argument, bool detached, pthread_t* thread);
  void WorkerLoop(Worker* self);
  // RunReports() runs the reports of the worker's batch that no other
  // worker claims, one at a time (ClaimNextReport()).
  void RunReports(Worker* self);
  // ClaimRelieved() is a spare's first step: it claims one unbegun report
  // of the stuck worker `self` relieves, if that worker is still there.
  void ClaimRelieved(Worker* self);
  // ClaimUnbegunLocked() claims the reports not yet begun of `holder` (at
  // most `most` of them) for `self`: they become its next batch. Returns
  // how many.
  uint32_t ClaimUnbegunLocked(Worker* self, Worker& holder, uint32_t most = platform::kMaxReports);
  // What LookUp() did: claimed reports to run (the worker's next batch), or
  // left the worker to wait on its queue, for a tick at most or without
  // limit.
  // (kEnded: the runtime is stopping and the worker has ended; it must
  // not touch its record again.)
  enum class LookedUp { kClaimedReports, kWaitATick, kWait, kEnded };
  // LookUp() is the step of a worker that came free while the monitor sees
  // unbegun reports or unserved queues: its look-up (the table in
  // worker_state.h).
  LookedUp LookUp(Worker* self);
  // QueueWithUnservedYieldsLocked() is a queue with connections that
  // yielded whose workers (`self` aside, counted free) were all stuck or
  // busy at the last tick, or kNoQueue.
  size_t QueueWithUnservedYieldsLocked(const Worker* self) const;
  // PublishWait() stores the reports of one wait on `queue` as `self`'s next
  // batch, behind the `yielded` connections ClaimYielded() put in front of
  // it; `got` is at most RoomAfter(yielded). Returns false when the
  // runtime is stopping and `self` ended.
  bool PublishWait(Worker* self, size_t queue, uint32_t yielded, const platform::Report* reports, int got);
  // Yield() puts a connection that yielded on `queue`'s list.
  void Yield(size_t queue, uint64_t tag);
  // ClaimYielded() moves up to `most` (below platform::kMaxReports) of the
  // connections that yielded on `queue` to the front of `self`'s next
  // batch, once all of its last batch has been claimed; returns how many.
  // Inline, so that a worker's every turn of its loop, which finds the
  // list empty nearly always, pays one load for it and no call.
  uint32_t ClaimYielded(Worker* self, size_t queue, uint32_t most) {
    if (queues_[queue].yielded_count.load(std::memory_order_relaxed) == 0) return 0;
    return ClaimYieldedListed(self, queue, most);
  }
  // ClaimYieldedListed() is ClaimYielded() past its look at the count.
  uint32_t ClaimYieldedListed(Worker* self, size_t queue, uint32_t most);
  // The reports a wait may add to a batch that begins with `yielded`
  // connections: the rest of the batch, never less than one.
  static int RoomAfter(uint32_t yielded) { return platform::kMaxReports - static_cast<int>(yielded); }
  // QueueFor() picks the queue of a new connection: the one placed on the
  // CPU that handles its packets, else the next in turn.
  size_t QueueFor(int fd);
  // RunConnection() runs the connection of report `tag` for `self` until it
  // parks, yields or ends, unless the report finds it ended or running.
  void RunConnection(Worker* self, uint64_t tag, bool peer_closed);
  // WaitOn() is the backend's Wait() on `queue`.
  int WaitOn(size_t queue, int timeout_ms, platform::Report* reports, int capacity) {
    return backend_->Wait(queue, timeout_ms, reports, capacity);
  }
  // End() ends the connection in slot `index`: its backend's side, then
  // its record; its socket is closed now, or after a wait.
  void End(uint32_t index, uint32_t generation, bool wait_before_close);
  bool ShouldRetire(Worker* self);
  // StartWorkerLocked() starts one more worker on `queue` unless the
  // ceiling is reached. Returns 0 or an errno value; on failure no count
  // has changed.
  int StartWorkerLocked(size_t queue, bool pinned, uint64_t relieves = 0);
  // StartSparesLocked() counts the stuck workers and starts workers until
  // every queue has its wanted number free, within the ceiling.
  void StartSparesLocked();
  // Reports taken per wait: a batch where the queue has its own worker, one
  // where workers share it (so that the others take the rest).
  int batch_ = 1;
  // NoteLookUpWantedLocked() says to the workers whether there are unbegun
  // reports or an unserved queue, and wakes a queue with a free worker for
  // a look-up when there are.
  void NoteLookUpWantedLocked();

  // Tick() is the monitor's step (http/runtime/monitor.h): it marks the
  // workers that stayed in one connection since the last tick as stuck and
  // starts spares; returns whether any worker was busy.
  bool Tick() override;
  // FollowPackets() is the monitor's placement step (queue_choice.h): at
  // every kTicksPerPlacement-th tick it looks at up to kPlacedPerLook
  // connections, the next ones in turn, and moves each parked one whose
  // packets now come through another placed CPU to that CPU's queue. Not
  // at every tick: a look costs a system call per connection, and clients
  // change CPUs far less often than that.
  static constexpr uint32_t kTicksPerPlacement = 8;
  static constexpr uint32_t kPlacedPerLook = 128;
  void FollowPackets();
  uint32_t ticks_to_placement_ = kTicksPerPlacement;  // the monitor's alone
  // PreferredQueue() is the queue placed on the CPU that handles `fd`'s
  // packets, or kNoQueue.
  size_t PreferredQueue(int fd) const;
  // Release() lets go of the claimed connection in slot `index`: parked,
  // or, when reports came while it was held, runnable on `queue`'s list of
  // connections that yielded, its worker woken to take it.
  void Release(uint32_t index, uint32_t generation, size_t queue);
  uint32_t next_to_place_ = 0;  // the monitor's alone

  Handler& handler_;
  std::atomic<int>& active_;
  const ThreadStart start_thread_;
  const unsigned requested_workers_;
  const unsigned requested_queues_;
  const int max_threads_;
  const std::function<size_t(size_t)> choose_queue_;
  // The ring backend's test seam (RuntimeOptions::refuse_ring_request).
  const std::function<bool(RuntimeOptions::RingRequest)> refuse_ring_request_;
  const int ring_sends_wait_ms_;  // RuntimeOptions::ring_sends_wait_ms
  const RuntimeOptions::Backend backend_kind_;
  // Chosen by Start(), then fixed: how every queue meets the kernel.
  std::unique_ptr<QueueBackend> backend_;
  // Free workers wanted on each queue.
  int queue_workers_ = 1;
  // Set by Start(), then fixed.
  std::unique_ptr<Queue[]> queues_;
  size_t queue_count_ = 0;
  std::vector<int> queue_of_cpu_;  // CPU number -> queue placed on it, or -1
  platform::Wakeup wakeup_;  // ends the workers' waits when stopping

  // Slots live in chunks that are never freed before the runtime is, so a
  // stale report can always look at its slot.
  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
  std::mutex slots_mu_;
  std::vector<uint32_t> free_slots_;
  uint32_t next_slot_ = 0;

  mutable std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<int> live_workers_{0};  // at most max_threads_
  std::atomic<int> stuck_workers_{0};
  uint64_t last_worker_id_ = 0;
  // Unbegun reports or an unserved queue, as of the last tick: free
  // workers look for them (LookUp()) before they wait.
  std::atomic<bool> look_up_wanted_{false};

  std::atomic<bool> stopping_{false};
  // Ticks while workers are busy, and closes connections that end with a
  // wait (http/runtime/monitor.h).
  Monitor monitor_{*this, active_};
};

}  // namespace http::runtime
