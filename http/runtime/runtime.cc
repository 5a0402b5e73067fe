#include "http/runtime/runtime.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "http/connection.h"
#include "http/runtime/monitor.h"
#include "http/runtime/queue_choice.h"
#include "http/runtime/report_claim.h"
#include "http/runtime/ring_words.h"
#include "http/runtime/slot_word.h"
#include "http/runtime/worker_state.h"
#include "http/runtime/yield_mark.h"
#include "http/ring_sink.h"
#include "http/socket_io.h"
#include "platform/io_ring.h"
#include "platform/cpus.h"
#include "platform/descriptors.h"
#include "platform/poller.h"
#include "platform/signals.h"
#include "platform/socket.h"

#if defined(__SANITIZE_THREAD__)
#define ORVANE_RUNTIME_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVANE_RUNTIME_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_RUNTIME_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_RUNTIME_SANITIZED 1
#endif
#endif

namespace http {
namespace {

using std::chrono::milliseconds;

constexpr int kTickMs = Monitor::kTickMs;
// Requests a ring queues between two entries: a turn's sends and polls.
constexpr unsigned kRingEntries = 256;
// The provided buffers of a ring's receives (platform/io_ring.h): each is
// given back as soon as its completion is reaped, so this needs to cover
// only the receives that complete between two reaps of one ring. A ring
// that runs out ends the receives that find none (-ENOBUFS), which are
// armed again.
constexpr unsigned kRingBuffers = 16;
// A worker beyond the wanted number waits this long for work, then ends.
constexpr int kExtraWorkerIdleMs = 200;
constexpr uint64_t kWakeTag = std::numeric_limits<uint64_t>::max();
// A queue's nudge: the monitor wants one of its free workers to look for
// stranded reports and orphaned queues (http/runtime/worker_state.h).
constexpr uint64_t kNudgeTag = kWakeTag - 1;
// How long the destructor waits for the workers to end (see Stop()).
constexpr auto kStopWait = std::chrono::seconds(5);
// A failing wait on the poller is retried after this pause, doubled each
// time up to the last.
constexpr auto kFirstBackOff = milliseconds(5);
constexpr auto kLastBackOff = milliseconds(1000);

// The stack of every thread the runtime starts. A request takes a few KiB
// of frames plus the buffers some of them keep on the stack: 4 KiB in the
// request reader while it waits for a head, 16 KiB for a small body in the
// reply writer, 8 KiB to discard a request body, 32 KiB in the generic
// copy of a file to a byte sink (the socket sink sends from the kernel
// instead); the C library's calls underneath (open, stat, readdir,
// localtime) need a few KiB more. Even all at once that is under 80 KiB,
// and the whole test suite runs on 64 KiB: 256 KiB is more than three
// times that, with room for the handler's own frames and for the thread's
// static TLS (about 1 KiB), which glibc takes from the same block. A
// guard page below it turns an overflow into a fault, not a corruption.
// Sanitizer builds make every frame larger and run their own code on it.
#if defined(ORVANE_RUNTIME_SANITIZED)
constexpr size_t kThreadStackBytes = size_t{1} << 20;
#else
constexpr size_t kThreadStackBytes = size_t{256} << 10;
#endif

uint64_t Tag(uint32_t index, uint32_t generation) { return (static_cast<uint64_t>(generation) << 32) | index; }

// A request on a ring carries its connection, seq and kind in its tag
// (RingTag(), http/runtime/ring_words.h). The wake-up tags above read as
// a send and a cancellation with seq 255, which no connection's request
// is: those carry seq 0.
static_assert((kWakeTag & 0x3ff) == 0x3ff && (kNudgeTag & 0x3ff) == 0x3fe);
// Completions of cancellations and closes: nothing to do.
constexpr uint64_t kRingOtherTag = static_cast<uint64_t>(RingKind::kOther);

// The queues on whose rings this thread has queued requests since its last
// wait, one bit each: a worker runs connections of other queues too (taken
// over, or served for a queue with no free worker), and what it queued on
// their rings goes to the kernel before it waits on its own.
thread_local uint64_t t_rings_queued = 0;
// The rings of the worker this thread is (Worker::rings); null on threads
// that are not workers (the acceptor, in Adopt()).
thread_local std::atomic<uint64_t>* t_rings_owned = nullptr;

}  // namespace

struct ConnectionRuntime::Core final : Monitor::Ticker, platform::RingCompletionHook {
  struct Record {
    Record(int socket, size_t its_queue, std::string peer, Handler& handler, RecvInbox& inbox, bool on_ring)
        : fd(socket),
          queue(its_queue),
          source(socket, on_ring ? &inbox : nullptr),
          sink(socket),
          ring_sink(socket),
          connection(source, on_ring ? static_cast<ByteSink&>(ring_sink) : sink, handler, std::move(peer)) {}
    int fd;
    size_t queue;
    SocketSource source;  // on a ring: reads what the receive brought
    SocketSink sink;
    RingSink ring_sink;
    Connection connection;
    bool output_watched = false;  // WatchOutput() has been called for fd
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
    // On a ring: the connection's polls and its send, as the words in
    // http/runtime/ring_words.h, and its socket (generation << 32 | fd),
    // which completions and a taker read without touching the record.
    std::atomic<uint64_t> watch{0};
    std::atomic<uint64_t> send{0};
    std::atomic<uint64_t> socket{0};
    // The bytes of the send in flight: freed by the completion when all
    // went, else handed back to the connection's sink.
    std::atomic<SendBlock*> send_block{nullptr};
    // What the connection's receive has brought and it has not read.
    RecvInbox inbox;
    // Whether the connection waits on a queue's list of connections that
    // yielded: the table in http/runtime/yield_mark.h.
    std::atomic<uint64_t> yield_mark{kNotListed};
  };
  // A queue of ready connections: a poller, the workers that wait on it,
  // and, with placement, the CPU its first worker is pinned to.
  struct Queue {
    int poller = -1;
    std::unique_ptr<platform::IoRing> ring;  // the ring in place of the poller
    // Its connections' polls are to be armed again by the next thread that
    // waits on it: a thread that armed some is stuck or has ended, or a
    // request of the table could not be queued (MarkForRearm()).
    std::atomic<bool> rearm{false};
    // Its wake-up polls that ended and could not be queued again (bit 0:
    // the runtime's wake-up, bit 1: the nudge): the next wait tries again.
    std::atomic<unsigned> wakeups_missing{0};
    platform::Wakeup nudge;      // watched by the poller under kNudgeTag
    int cpu = -1;                // -1: not placed
    std::atomic<int> live{0};    // its workers started and not ended
    std::atomic<int> stuck{0};   // of those, stuck as of the last tick
    std::atomic<int> connections{0};  // open connections in it
    // Connections that yielded (Connection::Outcome::kYield) on a worker
    // of this queue: parked and runnable at once, oldest first, each once at
    // most (its slot's yield mark, http/runtime/yield_mark.h). The next
    // thread that takes a batch from the queue puts them in front of it
    // (TakeYielded()): the worker that yielded them, or any other that
    // serves the queue, so that a worker stuck after a yield strands
    // nothing. Under yielded_mu, which is held for nothing else; the count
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
    // Changed only by the worker itself (when it moves to an orphaned
    // queue), under workers_mu_.
    size_t queue;
    // The queue's own worker, kept on its CPU: it ends only when the
    // runtime stops. Spares run on any CPU.
    const bool pinned;
    // The id of a stuck worker one of whose reports not yet begun this one
    // takes first (0: none); looked up again before use, as it may have
    // ended. Until it has looked (under workers_mu_), the monitor counts
    // it as taking one of them; until it has run what it took, it counts
    // as none of its queue's free workers.
    const uint64_t relieves;
    // On a ring: the queues whose rings this thread has handed requests to
    // since they were last taken over, one bit each (the ring-owner word in
    // http/runtime/ring_words.h). Recorded by the thread itself (RingOf())
    // before it queues or enters; handed over, every ring in it marked for
    // re-arming, when the monitor finds it stuck (Tick()) or as it retires.
    std::atomic<uint64_t> rings{0};
    bool taking_over = relieves != 0;
    std::atomic<bool> relieving{relieves != 0};
    std::atomic<bool> busy{false};
    std::atomic<uint64_t> progress{0};  // reports taken so far
    uint64_t seen_progress = 0;         // the monitor's last look
    // The thread's demand for the CPU (platform/cpus.h), readable once
    // has_timer is set (by the thread itself, as it starts); the monitor's
    // last reading.
    platform::ThreadTimer timer;
    std::atomic<bool> has_timer{false};
    int64_t seen_cpu_ns = -1;
    int idle_ms = 0;  // waited without work, on a ring (see WorkerLoop())
    // As of the last tick (under workers_mu_): stuck is Blocked; a stuck
    // or Busy worker's untaken reports are stranded.
    WorkerClass state = WorkerClass::kFree;
    bool stuck = false;
    // The reports of its last wait, and who runs which (its table is in
    // http/runtime/report_claim.h): this worker in turn, or a spare that takes
    // over those not begun (TakeOver()). The entries are atomic because a
    // spare may read them while this worker publishes its next wait's;
    // such a read fails its compare-exchange and is discarded.
    std::atomic<uint64_t> claim{0};
    std::array<std::atomic<uint64_t>, platform::kMaxReports> tags{};
    std::array<std::atomic<bool>, platform::kMaxReports> closed{};
  };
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
  // MakeQueue() creates `queue`'s nudge and its poller or ring, which
  // watches the nudge and the runtime's wake-up. Returns 0 or an errno
  // value; CloseQueue() closes what it made (also after a failure).
  int MakeQueue(Queue& queue);
  void CloseQueue(Queue& queue);
  // Stop() ends the monitor and the workers; false when a worker was still
  // running after kStopWait.
  bool Stop();
  void Adopt(int fd, std::string peer);

  Slot& SlotAt(uint32_t index) const;
  uint32_t AllocateSlot();
  static void* WorkerEntry(void* worker);
  // StartThread() starts `entry(argument)` on a thread with the runtime's
  // stack size. Returns 0 or an errno value.
  int StartThread(void* (*entry)(void*), void* argument, bool detached, pthread_t* thread);
  void WorkerLoop(Worker* self);
  // RunReports() runs the worker's reports not taken by a spare.
  void RunReports(Worker* self);
  // TakeOver() moves the reports not yet begun of the stuck worker `self`
  // relieves, if it is still there, to `self`.
  void TakeOver(Worker* self);
  // TakeRestLocked() moves the reports not yet begun of `holder` (at most
  // `most` of them) to `self` and publishes them to it; returns how many.
  uint32_t TakeRestLocked(Worker* self, Worker& holder, uint32_t most = platform::kMaxReports);
  // What Help() did: took reports to run (published to the worker), or
  // left the worker to wait on its queue, for a tick at most or without
  // limit.
  // (kEnded: the runtime is stopping and the worker has ended; it must
  // not touch its record again.)
  enum class Helped { kTookReports, kWaitATick, kWait, kEnded };
  // Help() is the step of a worker that came free while the monitor sees
  // stranded reports or orphaned queues (the table in worker_state.h).
  Helped Help(Worker* self);
  // QueueWithStrandedYieldsLocked() is a queue with connections that
  // yielded whose workers (`self` aside, counted free) were all stuck or
  // busy at the last tick, or kNoQueue.
  size_t QueueWithStrandedYieldsLocked(const Worker* self) const;
  // Publish() stores the reports of one wait on `queue` as `self`'s next
  // batch, behind the `yielded` connections TakeYielded() put in front of
  // it; `got` is at most RoomAfter(yielded). Returns false when the
  // runtime is stopping and `self` ended.
  bool Publish(Worker* self, size_t queue, uint32_t yielded, const platform::Report* reports, int got);
  // Yield() puts a connection that yielded on `queue`'s list.
  void Yield(size_t queue, uint64_t tag);
  // TakeYielded() moves up to `most` (below platform::kMaxReports) of the
  // connections that yielded on `queue` to the front of `self`'s next
  // batch, once all of its last batch has been taken; returns how many.
  uint32_t TakeYielded(Worker* self, size_t queue, uint32_t most);
  // The reports a wait may add to a batch that begins with `yielded`
  // connections: the rest of the batch, never less than one.
  static int RoomAfter(uint32_t yielded) { return platform::kMaxReports - static_cast<int>(yielded); }
  // QueueFor() picks the queue of a new connection: the one placed on the
  // CPU that handles its packets, else the next in turn.
  size_t QueueFor(int fd);
  void Take(Worker* self, uint64_t tag, bool peer_closed);
  // WaitOn() is WaitReady() on `queue`'s poller or ring. On a ring it
  // first arms the queue's polls again if asked to, and turns completions
  // into reports (the results of sends go to the connections' slots).
  int WaitOn(size_t queue, int timeout_ms, platform::Report* reports, int capacity);
  // RunOnRing() is one run of a connection on a ring: the result of its
  // send first, then what its sink left unsent, then the connection loop;
  // a connection that ends with bytes still to leave waits for them.
  Connection::Outcome RunOnRing(Record* record, Slot& slot, uint32_t generation);
  // ParkOnRing() queues the connection's collected bytes as a send, and a
  // poll for output when it waits for the socket; false when the ring
  // takes no more requests.
  bool ParkOnRing(Record* record, Slot& slot, uint32_t index, uint32_t generation, bool wait_writable);
  // RearmAll() cancels every request of `queue`'s connections on its ring
  // but their sends, and arms the receives and output polls again, as
  // this thread's.
  void RearmAll(size_t queue);
  // ArmReceive() queues a connection's receive under `seq`; false when the
  // ring took no more.
  bool ArmReceive(platform::IoRing::Batch& batch, int fd, uint32_t index, uint32_t generation, uint8_t seq);
  // MarkForRearm() has `queue`'s next waiter arm its connections' requests
  // again (a request the watch word counts on could not be queued), and
  // wakes its worker.
  void MarkForRearm(size_t queue);
  // RingOf() is `queue`'s ring, for a request or an entry: every Batch and
  // every Enter() of the runtime takes its ring from here (but Start()'s,
  // which queues before any worker runs), and a worker is
  // recorded on the ring before it can hand the kernel anything (a Batch
  // may submit when the queue is full). So whatever a thread owns on a
  // ring, the ring is in its record.
  platform::IoRing& RingOf(size_t queue);
  // RearmOwned() marks the queues of a ring-owner word that was handed over
  // for re-arming, and wakes their workers to do it.
  void RearmOwned(uint64_t rings);
  // Completed() is the rings' hook (platform/io_ring.h): under the ring's
  // completion lock, in the kernel's order, it hands a receive's bytes,
  // its end or its failure to the connection's inbox.
  void Completed(const platform::RingCompletion& completion, const char* data) override;
  // ResumeInput() arms the receive of a paused connection again once it
  // has read its bytes down (ring_words.h); under `batch`.
  void ResumeInput(platform::IoRing::Batch& batch, Slot& slot, int fd, uint32_t index, uint32_t generation);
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
  // NoteHelpWantedLocked() says to the workers whether there are stranded
  // reports or an orphaned queue, and nudges a queue with a free worker
  // when there are.
  void NoteHelpWantedLocked();

  // Tick() is the monitor's step (http/runtime/monitor.h): it marks the
  // workers that stayed in one connection since the last tick as stuck and
  // starts spares; returns whether any worker was busy.
  bool Tick() override;

  Handler& handler_;
  std::atomic<int>& active_;
  // Sockets through a ring per queue (platform/io_ring.h), not a poller.
  bool ring_ = false;
  const ThreadStart start_thread_;
  const unsigned requested_workers_;
  const unsigned requested_queues_;
  const int max_threads_;
  const std::function<size_t(size_t)> choose_queue_;
  const std::function<bool(RuntimeOptions::RingRequest)> refuse_ring_request_;
  // Refused() is the test seam's answer for a request about to be queued.
  bool Refused(RuntimeOptions::RingRequest request) const {
    return refuse_ring_request_ && refuse_ring_request_(request);
  }
  const RuntimeOptions::Backend backend_;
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
  // Stranded reports or an orphaned queue, as of the last tick: free
  // workers look for them (Help()) before they wait.
  std::atomic<bool> help_wanted_{false};

  std::atomic<bool> stopping_{false};
  // Ticks while workers are busy, and closes connections that end with a
  // wait (http/runtime/monitor.h).
  Monitor monitor_{*this, active_};
};

namespace {

int SharedWorkers(unsigned requested) {
  unsigned wanted = requested != 0 ? requested : std::max(2u, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp(wanted, 1u, static_cast<unsigned>(ConnectionRuntime::kMaxQueues)));
}

// The queues the runtime makes when `left` descriptors are left (-1: not
// known): its own descriptors, the wake-up and a poller or ring and a
// nudge per queue, take at most half of them, so that at least as many
// remain for connections; one queue whatever is left.
size_t AffordableQueues(int left) {
  if (left < 0) return ConnectionRuntime::kMaxQueues;
  constexpr int kPerQueue = 1 + platform::kWakeupDescriptors;
  const int for_queues = left / 2 - platform::kWakeupDescriptors;
  return static_cast<size_t>(std::max(1, for_queues / kPerQueue));
}

}  // namespace

ConnectionRuntime::Core::Core(Handler& handler, std::atomic<int>& active, RuntimeOptions options)
    : handler_(handler),
      active_(active),
      start_thread_(options.start_thread != nullptr ? options.start_thread : &pthread_create),
      requested_workers_(options.workers),
      requested_queues_(std::min(options.queues, static_cast<unsigned>(kMaxQueues))),
      max_threads_(options.max_threads > 0 ? std::min(options.max_threads, kMaxThreads) : kMaxThreads),
      choose_queue_(std::move(options.choose_queue)),
      refuse_ring_request_(std::move(options.refuse_ring_request)),
      backend_(options.backend) {}

ConnectionRuntime::ConnectionRuntime(Handler& handler, std::atomic<int>& active, RuntimeOptions options)
    : core_(new Core(handler, active, options)) {}

int ConnectionRuntime::Start() { return core_->Start(); }

void ConnectionRuntime::Adopt(int fd, std::string peer) { core_->Adopt(fd, std::move(peer)); }

ConnectionRuntime::ThreadCounts ConnectionRuntime::Threads() const {
  std::lock_guard<std::mutex> lock(core_->workers_mu_);
  return {core_->live_workers_.load(), core_->stuck_workers_.load(), static_cast<int>(core_->queue_count_)};
}

ConnectionRuntime::~ConnectionRuntime() {
  if (core_->Stop()) {
    delete core_;
    return;
  }
  // A worker is still inside a connection, in a call that may never
  // return. It goes on using the state once its call returns, so the state
  // stays allocated, and reachable from here so that a leak checker does
  // not count it. Only tests get here.
  static auto* left_running = new std::vector<Core*>();
  static std::mutex left_running_mu;
  std::lock_guard<std::mutex> lock(left_running_mu);
  left_running->push_back(core_);
}

int ConnectionRuntime::Core::Start() {
  // Placement: a queue per usable CPU (at most half the ceiling), each with
  // one worker pinned to it. Without it, one queue and its workers.
  std::vector<int> cpus;
  if (requested_workers_ == 0 && requested_queues_ == 0) cpus = platform::UsableCpus();
  if (cpus.size() > static_cast<size_t>(kMaxQueues)) cpus.resize(kMaxQueues);
  // Asked before the descriptors are counted: the question holds a few
  // for a moment, the first time.
  ring_ = backend_ == RuntimeOptions::Backend::kRing && platform::IoRing::Available();
  // With few descriptors (a low RLIMIT_NOFILE on many CPUs), fewer queues,
  // not placed, down to one queue shared by all workers. A queue that
  // still finds no descriptor (others were opened meanwhile) leaves the
  // runtime with those made before it.
  size_t count = requested_queues_ > 0 ? requested_queues_ : std::max<size_t>(cpus.size(), 1);
  count = std::min(count, AffordableQueues(platform::DescriptorsLeft()));
  if (int err = platform::CreateWakeup(&wakeup_); err != 0) return -err;
  for (;;) {
    ShapeQueues(count, cpus);
    size_t made = 0;
    int err = 0;
    while (made < count && (err = MakeQueue(queues_[made])) == 0) ++made;
    if (err == 0) break;
    for (size_t i = 0; i <= made; ++i) CloseQueue(queues_[i]);
    if (made == 0 || !platform::IsDescriptorExhaustion(err)) return err;
    count = made;
  }
  chunks_ = std::make_unique<std::atomic<Slot*>[]>(kMaxChunks);
  {
    std::lock_guard<std::mutex> lock(workers_mu_);
    // Every queue needs a worker from the start: nothing else would take
    // its connections. Further ones the monitor starts once workers get
    // busy.
    for (size_t i = 0; i < queue_count_; ++i) {
      int err = 0;
      for (int n = 0; n < queue_workers_ && err == 0; ++n) err = StartWorkerLocked(i, n == 0 && queues_[i].cpu >= 0);
      if (queues_[i].live.load() == 0) return err;
    }
  }
  return monitor_.Start(
      [this](void* (*entry)(void*), void* argument, pthread_t* thread) {
        return StartThread(entry, argument, false, thread);
      });
}

void ConnectionRuntime::Core::ShapeQueues(size_t count, const std::vector<int>& cpus) {
  queues_ = std::make_unique<Queue[]>(count);
  queue_count_ = count;
  queue_of_cpu_.clear();
  if (requested_queues_ > 0) {
    queue_workers_ = static_cast<int>(std::max(requested_workers_, 1u));
    batch_ = queue_workers_ == 1 ? platform::kMaxReports : 1;
  } else if (!cpus.empty() && count == cpus.size()) {
    queue_workers_ = 1;
    batch_ = platform::kMaxReports;
    for (size_t i = 0; i < count; ++i) {
      Queue& queue = queues_[i];
      queue.cpu = cpus[i];
      if (queue_of_cpu_.size() <= static_cast<size_t>(queue.cpu)) queue_of_cpu_.resize(queue.cpu + 1, -1);
      queue_of_cpu_[queue.cpu] = static_cast<int>(i);
    }
  } else {
    // A worker per CPU in all (at least 2), or fewer so that each queue has
    // as many: never more, so that half the ceiling stays for spares.
    const auto all = static_cast<size_t>(SharedWorkers(cpus.empty() ? requested_workers_
                                                                    : static_cast<unsigned>(cpus.size())));
    queue_workers_ = static_cast<int>(std::max<size_t>(all / count, 1));
    batch_ = queue_workers_ == 1 ? platform::kMaxReports : 1;
  }
}

int ConnectionRuntime::Core::MakeQueue(Queue& queue) {
  if (int err = platform::CreateWakeup(&queue.nudge); err != 0) return -err;
  if (ring_) {
    queue.ring = std::make_unique<platform::IoRing>();
    if (int err = queue.ring->Setup(kRingEntries); err != 0) return -err;
    if (int err = queue.ring->SetupBuffers(kRingBuffers); err != 0) return -err;
    queue.ring->SetHook(this);
    // Handed to the kernel by the queue's worker, whose requests they
    // become.
    platform::IoRing::Batch batch(*queue.ring);
    if (!batch.PollWakeup(wakeup_.read_fd, kWakeTag) || !batch.PollWakeup(queue.nudge.read_fd, kNudgeTag)) {
      return ENOMEM;
    }
    return 0;
  }
  queue.poller = platform::CreatePoller();
  if (queue.poller < 0) return -queue.poller;
  if (int err = platform::WatchWakeup(queue.poller, wakeup_.read_fd, kWakeTag); err != 0) return -err;
  if (int err = platform::WatchWakeup(queue.poller, queue.nudge.read_fd, kNudgeTag); err != 0) return -err;
  return 0;
}

void ConnectionRuntime::Core::CloseQueue(Queue& queue) {
  queue.ring.reset();
  if (queue.poller >= 0) platform::Close(queue.poller);
  queue.poller = -1;
  platform::CloseWakeup(&queue.nudge);
}

// The threads end in this order: the monitor (which blocks on nothing but
// its own lock), then the workers, woken by the wake-up. A worker comes
// back to the poller, and ends, once its connection parks or ends; one
// inside a call that does not return (a file-system call that hangs) is
// not waited for beyond kStopWait.
bool ConnectionRuntime::Core::Stop() {
  stopping_.store(true);
  monitor_.Stop();
  platform::Wake(wakeup_);
  std::unique_lock<std::mutex> lock(workers_mu_);
  return workers_cv_.wait_for(lock, kStopWait, [this] { return live_workers_.load() == 0; });
}

ConnectionRuntime::Core::~Core() {
  if (chunks_ != nullptr) {
    for (uint32_t index = 0; index < next_slot_; ++index) {
      Slot& slot = SlotAt(index);
      // A send still on the ring (its completion will not be reaped now).
      SendBlock::Free(slot.send_block.exchange(nullptr));
      if (slot.record == nullptr) continue;
      platform::Close(slot.record->fd);
      delete slot.record;
      active_.fetch_sub(1);
    }
    for (size_t chunk = 0; chunk < kMaxChunks; ++chunk) delete[] chunks_[chunk].load();
  }
  for (size_t i = 0; queues_ != nullptr && i < queue_count_; ++i) CloseQueue(queues_[i]);
  platform::CloseWakeup(&wakeup_);
}

ConnectionRuntime::Core::Slot& ConnectionRuntime::Core::SlotAt(uint32_t index) const {
  Slot* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk[index % kChunkSlots];
}

uint32_t ConnectionRuntime::Core::AllocateSlot() {
  std::lock_guard<std::mutex> lock(slots_mu_);
  if (!free_slots_.empty()) {
    uint32_t index = free_slots_.back();
    free_slots_.pop_back();
    return index;
  }
  if (next_slot_ == kChunkSlots * kMaxChunks) return std::numeric_limits<uint32_t>::max();
  uint32_t index = next_slot_++;
  std::atomic<Slot*>& chunk = chunks_[index / kChunkSlots];
  if (chunk.load(std::memory_order_relaxed) == nullptr) chunk.store(new Slot[kChunkSlots], std::memory_order_release);
  return index;
}

size_t ConnectionRuntime::Core::QueueFor(int fd) {
  if (queue_count_ == 1) return 0;
  if (choose_queue_) return std::min(choose_queue_(queue_count_), queue_count_ - 1);
  const int cpu = platform::IncomingCpu(fd);
  size_t preferred = kNoQueue;
  if (cpu >= 0 && static_cast<size_t>(cpu) < queue_of_cpu_.size() && queue_of_cpu_[cpu] >= 0) {
    preferred = static_cast<size_t>(queue_of_cpu_[cpu]);
  }
  // A snapshot: connections that end meanwhile only make it a little off.
  int open[kMaxQueues];
  bool has_free[kMaxQueues];
  for (size_t i = 0; i < queue_count_; ++i) {
    open[i] = queues_[i].connections.load(std::memory_order_relaxed);
    has_free[i] = queues_[i].live.load(std::memory_order_relaxed) > queues_[i].stuck.load(std::memory_order_relaxed);
  }
  return ChooseQueue(std::span<const int>(open, queue_count_), std::span<const bool>(has_free, queue_count_),
                     preferred);
}

void ConnectionRuntime::Core::Adopt(int fd, std::string peer) {
  uint32_t index = AllocateSlot();
  if (index == std::numeric_limits<uint32_t>::max()) {
    platform::Close(fd);
    return;
  }
  Slot& slot = SlotAt(index);
  const uint32_t generation = SlotGeneration(slot.word.load(std::memory_order_relaxed));
  const size_t queue = QueueFor(fd);
  const int poller = queues_[queue].poller;
  queues_[queue].connections.fetch_add(1, std::memory_order_relaxed);
  slot.record = new Record(fd, queue, std::move(peer), handler_, slot.inbox, ring_);
  active_.fetch_add(1);
  (void)ApplySlotEvent(slot.word, {SlotEventKind::kAdopt, generation});
  if (ring_) {
    // The queue's worker hands the receive to the kernel at its next
    // entry, which makes it that worker's.
    bool armed = false;
    slot.inbox.Open(generation);
    {
      platform::IoRing::Batch batch(RingOf(queue));
      slot.socket.store((static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd),
                        std::memory_order_release);
      const WatchStep step = StepWatch(slot.watch, WatchEvent::kAdopt, generation, static_cast<uint8_t>(queue));
      armed = !Refused(RuntimeOptions::RingRequest::kReceive) &&
              batch.Receive(fd, RingTag(index, generation, RingKind::kInput, step.word.in_seq));
    }
    if (!armed) {
      End(index, generation, false);
      return;
    }
    platform::Wake(queues_[queue].nudge);
    return;
  }
  // Bytes that came before the watch began are reported at once.
  if (platform::WatchInput(poller, fd, Tag(index, generation)) != 0) {
    // Nothing will ever run it: end it here.
    End(index, generation, false);
  }
}

int ConnectionRuntime::Core::StartThread(void* (*entry)(void*), void* argument, bool detached, pthread_t* thread) {
  pthread_attr_t attributes;
  int err = pthread_attr_init(&attributes);
  if (err != 0) return err;
  err = pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  if (err == 0 && detached) err = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t started;
  if (err == 0) err = start_thread_(&started, &attributes, entry, argument);
  pthread_attr_destroy(&attributes);
  if (err == 0 && thread != nullptr) *thread = started;
  return err;
}

void* ConnectionRuntime::Core::WorkerEntry(void* worker) {
  auto* self = static_cast<Worker*>(worker);
  t_rings_owned = &self->rings;
  self->core->WorkerLoop(self);
  return nullptr;
}

int ConnectionRuntime::Core::StartWorkerLocked(size_t queue, bool pinned, uint64_t relieves) {
  if (live_workers_.load() >= max_threads_) return EAGAIN;
  workers_.push_back(std::make_unique<Worker>(this, ++last_worker_id_, queue, pinned, relieves));
  Worker* worker = workers_.back().get();
  // Counted before it runs: the new thread's first look at the counts
  // (under workers_mu_, held here) already includes it.
  live_workers_.fetch_add(1);
  queues_[queue].live.fetch_add(1);
  if (int err = StartThread(&WorkerEntry, worker, true, nullptr); err != 0) {
    queues_[queue].live.fetch_sub(1);
    live_workers_.fetch_sub(1);
    workers_.pop_back();
    return err;
  }
  return 0;
}

void ConnectionRuntime::Core::WorkerLoop(Worker* self) {
  platform::BlockPipeSignalInThisThread();
  if (platform::ThisThreadTimer(&self->timer)) self->has_timer.store(true, std::memory_order_release);
  // A worker that cannot be pinned still serves its queue, from any CPU.
  if (self->pinned) (void)platform::PinThisThread(queues_[self->queue].cpu);
  if (self->relieves != 0) TakeOver(self);
  milliseconds back_off{0};
  for (;;) {
    RunReports(self);
    if (self->relieving.load(std::memory_order_relaxed)) self->relieving.store(false, std::memory_order_relaxed);
    Helped helped = Helped::kWait;
    if (help_wanted_.load(std::memory_order_relaxed)) {
      helped = Help(self);
      if (helped == Helped::kTookReports) continue;
      if (helped == Helped::kEnded) return;
    }
    // Its queue as of now: Help() may have moved it.
    Queue& queue = queues_[self->queue];
    // Not with connections that yielded waiting: the worker that looks
    // next might be one that waits on the queue without limit.
    if (!self->pinned && queue.yielded_count.load(std::memory_order_relaxed) == 0 &&
        queue.live.load(std::memory_order_relaxed) - queue.stuck.load(std::memory_order_relaxed) > queue_workers_ &&
        ShouldRetire(self)) {
      return;
    }
    const bool beyond_wanted = queue.live.load(std::memory_order_relaxed) > queue_workers_;
    const bool a_tick = helped == Helped::kWaitATick;
    platform::Report reports[platform::kMaxReports];
    int got = 0;
    // Connections that yielded run again now: take only what is ready
    // already, so that it goes first, and at least one new report. Where
    // workers share the queue, one each, so that the others take the rest.
    if (const uint32_t yielded = TakeYielded(self, self->queue, static_cast<uint32_t>(std::max(1, batch_ - 1)));
        yielded > 0) {
      const int capacity = std::min(RoomAfter(yielded), std::max(1, batch_ - static_cast<int>(yielded)));
      got = std::max(0, WaitOn(self->queue, 0, reports, capacity));
      if (!Publish(self, self->queue, yielded, reports, got)) return;
      continue;
    }
    // On a ring, a worker other than the queue's own waits a tick at most:
    // the wake-ups are polls of the queue's own worker, which do not report
    // while it is stuck, and a new connection's poll reaches the kernel
    // only with an entry. Such a worker counts its idle time instead.
    const bool ticking = ring_ && !self->pinned;
    const int wait_ms = a_tick || ticking ? kTickMs : beyond_wanted ? kExtraWorkerIdleMs : -1;
    got = WaitOn(self->queue, wait_ms, reports, batch_);
    if (got < 0) {
      // The poller itself failed, which only a fault can make it do: wait
      // before the next try, longer each time, rather than spin.
      if ((beyond_wanted || stopping_.load()) && ShouldRetire(self)) return;
      back_off = back_off.count() == 0 ? kFirstBackOff : std::min(back_off * 2, kLastBackOff);
      std::this_thread::sleep_for(back_off);
      continue;
    }
    back_off = milliseconds(0);
    if (got == 0) {
      self->idle_ms += wait_ms;
      const bool idle_long = !ticking || self->idle_ms >= kExtraWorkerIdleMs;
      if (((beyond_wanted && !a_tick && idle_long) || stopping_.load()) && ShouldRetire(self)) return;
      continue;
    }
    self->idle_ms = 0;
    if (!Publish(self, self->queue, 0, reports, got)) return;
  }
}

bool ConnectionRuntime::Core::Publish(Worker* self, size_t queue, uint32_t yielded, const platform::Report* reports,
                                      int got) {
  uint32_t count = yielded;
  bool woken = false;
  // The bound holds by the callers' capacities (RoomAfter()); it is
  // checked here too, so that no write can pass the batch.
  for (int i = 0; i < std::min(got, RoomAfter(yielded)); ++i) {
    if (reports[i].tag == kWakeTag) {
      woken = true;
      continue;
    }
    if (reports[i].tag == kNudgeTag) {
      // Seen: the look it asks for comes before the next wait.
      platform::ClearWakeup(queues_[queue].nudge);
      continue;
    }
    self->tags[count].store(reports[i].tag, std::memory_order_relaxed);
    self->closed[count].store(reports[i].peer_closed, std::memory_order_relaxed);
    ++count;
  }
  // Stopping: the connections are closed with the runtime.
  if (woken && stopping_.load() && ShouldRetire(self)) return false;
  PublishReports(self->claim, count);
  return true;
}

void ConnectionRuntime::Core::Yield(size_t queue, uint64_t tag) {
  // Listed already: that entry runs it.
  if (!StepYieldMark(SlotAt(static_cast<uint32_t>(tag)).yield_mark, YieldMarkEvent::kYield, tag).list) return;
  Queue& q = queues_[queue];
  std::lock_guard<std::mutex> lock(q.yielded_mu);
  q.yielded.push_back(tag);
  q.yielded_count.store(q.yielded.size(), std::memory_order_relaxed);
}

uint32_t ConnectionRuntime::Core::TakeYielded(Worker* self, size_t queue, uint32_t most) {
  Queue& q = queues_[queue];
  if (q.yielded_count.load(std::memory_order_relaxed) == 0) return 0;
  std::lock_guard<std::mutex> lock(q.yielded_mu);
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(
      {q.yielded.size(), most, static_cast<size_t>(platform::kMaxReports - 1)}));
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t tag = q.yielded.front();
    q.yielded.pop_front();
    (void)StepYieldMark(SlotAt(static_cast<uint32_t>(tag)).yield_mark, YieldMarkEvent::kTaken, tag);
    self->tags[i].store(tag, std::memory_order_relaxed);
    self->closed[i].store(false, std::memory_order_relaxed);
  }
  q.yielded_count.store(q.yielded.size(), std::memory_order_relaxed);
  return count;
}

size_t ConnectionRuntime::Core::QueueWithStrandedYieldsLocked(const Worker* self) const {
  bool serving[kMaxQueues] = {};  // a worker free or progressing as of the last tick
  for (const auto& worker : workers_) {
    const bool holds = worker->state == WorkerClass::kBlocked || worker->state == WorkerClass::kBusy;
    if (worker.get() == self || !holds) serving[worker->queue] = true;
  }
  for (size_t i = 0; i < queue_count_; ++i) {
    if (!serving[i] && queues_[i].yielded_count.load(std::memory_order_relaxed) > 0) return i;
  }
  return kNoQueue;
}

ConnectionRuntime::Core::Helped ConnectionRuntime::Core::Help(Worker* self) {
  size_t orphans[kMaxQueues];
  size_t orphan_count = 0;
  {
    std::lock_guard<std::mutex> lock(workers_mu_);
    // Free workers of each queue as of the last tick, this one counted
    // free (it is).
    int free[kMaxQueues] = {};
    Worker* holder = nullptr;
    for (const auto& worker : workers_) {
      if (worker.get() == self || !worker->stuck) ++free[worker->queue];
      if (worker.get() == self || holder != nullptr) continue;
      const bool holds = worker->state == WorkerClass::kBlocked || worker->state == WorkerClass::kBusy;
      if (holds && ClaimTakeRest(worker->claim.load(std::memory_order_acquire)).count > 0) holder = worker.get();
    }
    // Connections that yielded on a queue whose workers are all stuck or
    // busy are stranded too.
    const size_t yielded_on = holder == nullptr ? QueueWithStrandedYieldsLocked(self) : kNoQueue;
    for (size_t i = 0; i < queue_count_; ++i) {
      if (i != self->queue && free[i] == 0) orphans[orphan_count++] = i;
    }
    const FreeWorkerView view{holder != nullptr || yielded_on != kNoQueue, orphan_count > 0, free[self->queue] > 1,
                              self->pinned};
    switch (ChooseFreeWorkerStep(view)) {
      case FreeWorkerStep::kTakeStranded:
        if (holder != nullptr) {
          // Of a stuck worker, one at a time: the next may hang as well,
          // and a spare has been started for each (StartSparesLocked()).
          (void)TakeRestLocked(self, *holder, holder->state == WorkerClass::kBlocked ? 1 : platform::kMaxReports);
        } else {
          PublishReports(self->claim, TakeYielded(self, yielded_on, platform::kMaxReports - 1));
        }
        // Run what it took (if another took them first: nothing), then
        // decide again.
        return Helped::kTookReports;
      case FreeWorkerStep::kWait:
        return Helped::kWait;
      case FreeWorkerStep::kMove:
        queues_[self->queue].live.fetch_sub(1);
        self->queue = orphans[0];
        queues_[self->queue].live.fetch_add(1);
        return Helped::kWait;
      case FreeWorkerStep::kServeAlso:
        break;
    }
  }
  // Take what is ready on the orphaned queues, without waiting: one batch
  // from the first that has some, its connections that yielded first.
  for (size_t i = 0; i < orphan_count; ++i) {
    platform::Report reports[platform::kMaxReports];
    const uint32_t yielded = TakeYielded(self, orphans[i], platform::kMaxReports - 1);
    const int got = std::max(0, WaitOn(orphans[i], 0, reports, std::min(batch_, RoomAfter(yielded))));
    if (yielded == 0 && got == 0) continue;
    if (!Publish(self, orphans[i], yielded, reports, got)) return Helped::kEnded;
    return Helped::kTookReports;
  }
  return Helped::kWaitATick;
}

void ConnectionRuntime::Core::RunReports(Worker* self) {
  bool began = false;
  for (;;) {
    const int64_t next = TakeNextReport(self->claim);
    if (next < 0) break;
    // Counted before the busy flag is raised: a monitor that sees the flag
    // sees the count too, so that a report just begun is never taken for
    // one the worker has been in since the last tick. Only this thread
    // writes it: no read-modify-write needed.
    self->progress.store(self->progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!began) {
      began = true;
      // Raised before the monitor's sleeping flag is read: the monitor
      // sees the one or wakes for the other (http/runtime/monitor.h).
      self->busy.store(true);
      monitor_.WorkerTookConnection();
    }
    const auto index = static_cast<size_t>(next);
    Take(self, self->tags[index].load(std::memory_order_relaxed),
         self->closed[index].load(std::memory_order_relaxed));
  }
  if (began) self->busy.store(false, std::memory_order_relaxed);
}

void ConnectionRuntime::Core::TakeOver(Worker* self) {
  std::lock_guard<std::mutex> lock(workers_mu_);
  self->taking_over = false;
  auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w->id == self->relieves; });
  if (it == workers_.end()) return;
  // One: the next may hang as well, and has a spare of its own.
  (void)TakeRestLocked(self, **it, 1);
}

uint32_t ConnectionRuntime::Core::TakeRestLocked(Worker* self, Worker& holder, uint32_t most) {
  const ClaimTake taken = TakeRestOfReports(
      holder.claim,
      [&](uint32_t first, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
          self->tags[i].store(holder.tags[first + i].load(std::memory_order_relaxed), std::memory_order_relaxed);
          self->closed[i].store(holder.closed[first + i].load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
      },
      most);
  PublishReports(self->claim, taken.count);
  return taken.count;
}

bool ConnectionRuntime::Core::ShouldRetire(Worker* self) {
  std::lock_guard<std::mutex> lock(workers_mu_);
  Queue& queue = queues_[self->queue];
  if (!stopping_.load() && (self->pinned || queue.live.load() - queue.stuck.load() <= queue_workers_)) return false;
  // The receives and polls this thread armed end with it, on whichever
  // ring: each ring's next waiter arms them again.
  if (ring_ && !stopping_.load()) RearmOwned(StepRingOwner(self->rings, RingOwnerEvent::kHandOver, 0).rearm);
  auto it = std::find_if(workers_.begin(), workers_.end(), [self](const auto& w) { return w.get() == self; });
  if (it != workers_.end()) workers_.erase(it);
  queue.live.fetch_sub(1);
  live_workers_.fetch_sub(1);
  workers_cv_.notify_all();
  return true;
}

void ConnectionRuntime::Core::Take(Worker* self, uint64_t tag, bool peer_closed) {
  const auto index = static_cast<uint32_t>(tag);
  const auto generation = static_cast<uint32_t>(tag >> 32);
  Slot& slot = SlotAt(index);
  SlotStep step =
      ApplySlotEvent(slot.word, {peer_closed ? SlotEventKind::kReportEnd : SlotEventKind::kReport, generation});
  // Dropped, or left to the worker already running it.
  if (step.action != SlotAction::kRun) return;
  Record* record = slot.record;
  for (;;) {
    if (SlotPeerClosed(step.word)) record->source.NotePeerClosed();
    const Connection::Outcome outcome =
        ring_ ? RunOnRing(record, slot, generation) : record->connection.Run();
    if (ring_ && outcome != Connection::Outcome::kClose && outcome != Connection::Outcome::kCloseAfterWait &&
        !ParkOnRing(record, slot, index, generation, outcome == Connection::Outcome::kWaitWritable)) {
      End(index, generation, false);
      return;
    }
    switch (outcome) {
      case Connection::Outcome::kClose:
      case Connection::Outcome::kCloseAfterWait:
        End(index, generation, outcome == Connection::Outcome::kCloseAfterWait);
        return;
      case Connection::Outcome::kWaitWritable:
        // From now on the socket is also reported when it takes output.
        // Already writable, it is reported at once: the report then finds
        // the connection running and makes the park below refuse.
        // (On a ring, ParkOnRing() has armed a poll for output.)
        if (!ring_ && !record->output_watched) {
          if (platform::WatchOutput(queues_[record->queue].poller, record->fd, Tag(index, generation)) != 0) {
            End(index, generation, false);
            return;
          }
          record->output_watched = true;
        }
        break;
      case Connection::Outcome::kParked:
        break;
      case Connection::Outcome::kYield:
        // Runnable at once, but others come first: parked, it runs again
        // from the front of the next batch taken from this worker's queue
        // (or earlier, from a report). Parking again takes the news of
        // reports that came meanwhile: the run that follows looks for
        // their bytes.
        while (ParkOrResume(slot.word, generation).action == SlotAction::kRun) {
          if (SlotPeerClosed(slot.word.load(std::memory_order_relaxed))) record->source.NotePeerClosed();
        }
        Yield(self->queue, Tag(index, generation));
        return;
    }
    // Parked, the next report runs it; if reports came while it ran, it
    // runs again now, to look for their bytes.
    step = ParkOrResume(slot.word, generation);
    if (step.action != SlotAction::kRun) return;
  }
}

void ConnectionRuntime::Core::End(uint32_t index, uint32_t generation, bool wait_before_close) {
  Slot& slot = SlotAt(index);
  const int fd = slot.record->fd;
  const int poller = queues_[slot.record->queue].poller;
  bool closed_on_ring = false;
  // Its send still on the ring: the send's completion frees its bytes and
  // the slot (ring_words.h).
  bool send_in_flight = false;
  if (ring_) {
    // The receive and the polls end before the socket closes (they hold
    // it open), and after any a taker queued before (ring_words.h). The
    // close goes on the ring too, so that the descriptor is not reused
    // before the kernel has seen the requests queued for it.
    platform::IoRing::Batch batch(RingOf(slot.record->queue));
    t_rings_queued |= uint64_t{1} << slot.record->queue;
    (void)StepWatch(slot.watch, WatchEvent::kEnd, generation, 0);
    // Bytes still on their way are dropped from here on.
    slot.inbox.Close(generation);
    const bool cancelled = batch.CancelAll(fd, kRingOtherTag);
#if defined(ORVANE_RUNTIME_TSAN)
    // ThreadSanitizer follows descriptors through close() and does not see
    // a close on the ring: it would take the next socket with the same
    // number for the old one. So it is closed directly here.
    const bool on_ring = false;
#else
    const bool on_ring = !wait_before_close;
#endif
    // A request the kernel has not completed holds the socket open past
    // its close: a receive cancelled by a takeover does until the thread
    // that armed it runs again, which may be never. The end of stream
    // leaves now all the same; with a send still on the ring, once the
    // send is done (a shutdown now would fail it), when its completion
    // lets the socket go.
    const SendStep send = StepSend(slot.send, SendEvent::kEnd, generation, 0);
    if (send.action == SendAction::kFreeBytes) {
      SendBlock::Free(slot.send_block.exchange(nullptr, std::memory_order_acquire));
    }
    send_in_flight = send.changed && SendStateOf(send.word) == SendState::kEnded;
    if (!wait_before_close && !send_in_flight) platform::ShutdownSend(fd);
    if (cancelled && on_ring) closed_on_ring = batch.Close(fd, kRingOtherTag);
    // Closed directly (below, or by the monitor after its wait): the
    // kernel takes the cancellation, and what was queued before it, first.
    if (!closed_on_ring) (void)batch.Submit();
  }
  queues_[slot.record->queue].connections.fetch_sub(1, std::memory_order_relaxed);
  delete slot.record;
  slot.record = nullptr;
  // Reports still on their way carry the old generation and are dropped.
  (void)ApplySlotEvent(slot.word, {SlotEventKind::kEnd, generation});
  if (!send_in_flight) {
    std::lock_guard<std::mutex> lock(slots_mu_);
    free_slots_.push_back(index);
  }
  if (!wait_before_close) {
    if (!closed_on_ring) platform::Close(fd);
    active_.fetch_sub(1);
    return;
  }
  if (!ring_) platform::Unwatch(poller, fd);
  platform::ShutdownSend(fd);
  monitor_.CloseLater(fd);
}

Connection::Outcome ConnectionRuntime::Core::RunOnRing(Record* record, Slot& slot, uint32_t generation) {
  RingSink& sink = record->ring_sink;
  if (sink.Sending()) {
    const SendStep taken = StepSend(slot.send, SendEvent::kTake, generation, 0);
    if (taken.changed) sink.Sent(slot.send_block.exchange(nullptr, std::memory_order_acquire), taken.value);
  }
  // What a send left goes before anything new.
  if (sink.HasUnsent() && !sink.WriteDirectly()) {
    return sink.Failed() ? Connection::Outcome::kClose : Connection::Outcome::kWaitWritable;
  }
  if (!record->closing) {
    const Connection::Outcome outcome = record->connection.Run();
    if (outcome != Connection::Outcome::kClose && outcome != Connection::Outcome::kCloseAfterWait) return outcome;
    record->closing = outcome;
  }
  // Ended: its last bytes leave directly, or it waits until its send on
  // the ring has completed (an output poll reports at once after it).
  if (sink.Failed() || (!sink.Sending() && sink.WriteDirectly())) return *record->closing;
  return Connection::Outcome::kWaitWritable;
}

bool ConnectionRuntime::Core::ParkOnRing(Record* record, Slot& slot, uint32_t index, uint32_t generation,
                                         bool wait_writable) {
  RingSink& sink = record->ring_sink;
  const bool send = sink.HasCollected();
  // A receive paused at the bound is armed again once the connection has
  // read the bytes down.
  const bool resume = WatchWord::Unpack(slot.watch.load(std::memory_order_acquire)).recv == RecvState::kPaused &&
                      slot.inbox.Held() <= kResumeHeld;
  if (!send && !wait_writable && !resume) return true;
  platform::IoRing::Batch batch(RingOf(record->queue));
  t_rings_queued |= uint64_t{1} << record->queue;
  if (resume) ResumeInput(batch, slot, record->fd, index, generation);
  if (send) {
    SendBlock* block = sink.TakeForSend();
    // Read before the send word is stored: from then on, the completion
    // may free the block (the kernel orders the two, which the release
    // and acquire of the word show to a race detector).
    const char* data = block->data;
    const uint32_t size = block->size;
    slot.send_block.store(block, std::memory_order_relaxed);
    (void)StepSend(slot.send, SendEvent::kQueue, generation, size);
    if (Refused(RuntimeOptions::RingRequest::kSend) ||
        !batch.Send(record->fd, data, size, RingTag(index, generation, RingKind::kSend))) {
      (void)StepSend(slot.send, SendEvent::kNotQueued, generation, 0);
      sink.Sent(slot.send_block.exchange(nullptr, std::memory_order_relaxed), -EAGAIN);
      return false;
    }
  }
  if (!wait_writable) return true;
  const WatchStep step = StepWatch(slot.watch, WatchEvent::kArmOutput, generation, 0);
  if (!step.arm_output) return true;
  return !Refused(RuntimeOptions::RingRequest::kPollOutput) &&
         batch.PollOutput(record->fd, RingTag(index, generation, RingKind::kOutput, step.word.out_seq));
}

void ConnectionRuntime::Core::RearmAll(size_t queue) {
  platform::IoRing& ring = RingOf(queue);
  uint32_t slots = 0;
  {
    std::lock_guard<std::mutex> lock(slots_mu_);
    slots = next_slot_;
  }
  for (uint32_t index = 0; index < slots; ++index) {
    Slot& slot = SlotAt(index);
    const WatchWord seen = WatchWord::Unpack(slot.watch.load(std::memory_order_acquire));
    if (!seen.watched || seen.queue != queue) continue;
    platform::IoRing::Batch batch(ring);
    // Looked at again under the lock: End and the other takers change it
    // only under it.
    const uint64_t socket = slot.socket.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(socket >> 32) != seen.gen) continue;
    const WatchWord now = WatchWord::Unpack(slot.watch.load(std::memory_order_acquire));
    if (now.gen != seen.gen || now.queue != queue) continue;
    const WatchStep step = StepWatch(slot.watch, WatchEvent::kRearm, seen.gen, 0);
    if (!step.changed) continue;
    const int fd = static_cast<int>(static_cast<uint32_t>(socket));
    // The old receive and poll complete with -ECANCELED whenever their
    // thread runs again; their seq is stale by then. Bytes the old receive
    // took before the cancellation was seen complete before it, and so
    // before anything of the new one (see the note in runtime.h).
    // A request that could not be queued leaves the word ahead of the
    // ring: the queue is re-armed again at its next wait, under new seqs.
    bool queued = batch.CancelAll(fd, kRingOtherTag);
    if (queued && step.arm_input) queued = ArmReceive(batch, fd, index, seen.gen, step.word.in_seq);
    if (queued && step.arm_output) {
      queued = !Refused(RuntimeOptions::RingRequest::kPollOutput) &&
               batch.PollOutput(fd, RingTag(index, seen.gen, RingKind::kOutput, step.word.out_seq));
    }
    if (!queued) {
      MarkForRearm(queue);
      return;
    }
  }
}

bool ConnectionRuntime::Core::ArmReceive(platform::IoRing::Batch& batch, int fd, uint32_t index, uint32_t generation,
                                         uint8_t seq) {
  return !Refused(RuntimeOptions::RingRequest::kReceive) &&
         batch.Receive(fd, RingTag(index, generation, RingKind::kInput, seq));
}

void ConnectionRuntime::Core::MarkForRearm(size_t queue) {
  queues_[queue].rearm.store(true);
  platform::Wake(queues_[queue].nudge);
}

int ConnectionRuntime::Core::WaitOn(size_t queue, int timeout_ms, platform::Report* reports, int capacity) {
  if (!ring_) return platform::WaitReady(queues_[queue].poller, timeout_ms, reports, capacity);
  platform::IoRing& ring = RingOf(queue);
  for (uint64_t others = t_rings_queued & ~(uint64_t{1} << queue); others != 0; others &= others - 1) {
    platform::IoRing::Batch batch(RingOf(static_cast<size_t>(__builtin_ctzll(others))));
    (void)batch.Submit();
  }
  t_rings_queued = 0;
  Queue& q = queues_[queue];
  if (q.rearm.exchange(false)) RearmAll(queue);
  if (unsigned missing = q.wakeups_missing.exchange(0); missing != 0) {
    platform::IoRing::Batch batch(ring);
    if ((missing & 1) != 0 && !batch.PollWakeup(wakeup_.read_fd, kWakeTag)) q.wakeups_missing.fetch_or(1);
    if ((missing & 2) != 0 && !batch.PollWakeup(q.nudge.read_fd, kNudgeTag)) q.wakeups_missing.fetch_or(2);
  }
  // What could not be queued is tried again at the next wait, a tick from
  // now at most.
  if ((q.rearm.load() || q.wakeups_missing.load() != 0) && (timeout_ms < 0 || timeout_ms > kTickMs)) {
    timeout_ms = kTickMs;
  }
  platform::RingCompletion done[platform::kMaxReports];
  const int got = ring.Enter(timeout_ms, done, std::clamp(capacity, 1, platform::kMaxReports));
  if (got <= 0) return got;
  int count = 0;
  for (int i = 0; i < got; ++i) {
    const uint64_t tag = done[i].tag;
    if (tag == kWakeTag || tag == kNudgeTag) {
      if (!done[i].more) {
        platform::IoRing::Batch batch(ring);
        if (!batch.PollWakeup(tag == kWakeTag ? wakeup_.read_fd : q.nudge.read_fd, tag)) {
          q.wakeups_missing.fetch_or(tag == kWakeTag ? 1u : 2u);
        }
      }
      reports[count++] = {tag, false};
      continue;
    }
    const RingTagFields fields = ParseRingTag(tag);
    const RingKind kind = fields.kind;
    const uint8_t seq = fields.seq;
    const uint32_t index = fields.index;
    const uint32_t generation = fields.generation;
    const int32_t result = done[i].result;
    if (kind == RingKind::kOther) continue;
    Slot& slot = SlotAt(index);
    switch (kind) {
      case RingKind::kInput: {
        // Its bytes, end or failure are in the inbox already (Completed()).
        const bool finished = result == 0 || (result < 0 && result != -ENOBUFS && result != -ECANCELED);
        if (finished) {
          (void)StepWatch(slot.watch, WatchEvent::kInputFinished, generation, seq);
          reports[count++] = {Tag(index, generation), true};
          break;
        }
        if (result > 0) reports[count++] = {Tag(index, generation), false};
        const bool full = done[i].more && slot.inbox.Held() >= kMostHeld;
        if (done[i].more && !full) break;
        const WatchWord seen = WatchWord::Unpack(slot.watch.load(std::memory_order_acquire));
        if (!seen.watched || seen.gen != generation || seen.in_seq != seq || seen.recv != RecvState::kArmed) break;
        const uint64_t socket = slot.socket.load(std::memory_order_acquire);
        if (static_cast<uint32_t>(socket >> 32) != generation) break;
        platform::IoRing::Batch batch(ring);
        if (full) {
          // Stopped until the connection has read its bytes down. (The
          // report the table asks for is the one of these bytes, above: it
          // follows the pause.)
          const WatchStep step = StepWatch(slot.watch, WatchEvent::kPause, generation, seq);
          // Not cancelled: the queue's re-arm cancels it.
          if (step.cancel_input && !batch.Cancel(tag, kRingOtherTag)) MarkForRearm(queue);
          break;
        }
        // The receive has ended without being asked to (no buffer was
        // left, or its thread ended): armed again, as this thread's.
        const WatchStep step = StepWatch(slot.watch, WatchEvent::kInputEnded, generation, seq);
        if (step.arm_input &&
            !ArmReceive(batch, static_cast<int>(static_cast<uint32_t>(socket)), index, generation, step.word.in_seq)) {
          MarkForRearm(queue);
        }
        break;
      }
      case RingKind::kOutput: {
        uint64_t word = slot.watch.load(std::memory_order_acquire);
        WatchStep step;
        do {
          step = ApplyWatchEvent(WatchWord::Unpack(word), WatchEvent::kOutputReported, generation, seq);
        } while (step.changed &&
                 !slot.watch.compare_exchange_weak(word, step.word.Pack(), std::memory_order_acq_rel));
        if (step.report) reports[count++] = {Tag(index, generation), false};
        break;
      }
      case RingKind::kSend: {
        // A send that sent everything frees its bytes and needs nothing
        // more; one that left bytes behind (or failed) hands them back, and
        // its connection runs to write them; one whose connection ended
        // frees its bytes and its slot (ring_words.h). Bytes that are
        // freed are taken out before the word moves on: from then on its
        // runner may queue the next send's.
        const uint64_t word = slot.send.load(std::memory_order_acquire);
        const bool current = SendGen(word) == generation;
        SendBlock* held = nullptr;
        if (current && SendStateOf(word) == SendState::kInFlight && result == SendValue(word)) {
          held = slot.send_block.exchange(nullptr, std::memory_order_acquire);
        }
        const SendStep step = StepSend(slot.send, SendEvent::kComplete, generation, result);
        switch (step.action) {
          case SendAction::kFreeBytes:
            SendBlock::Free(held);
            break;
          case SendAction::kFreeSlot: {
            SendBlock::Free(held != nullptr ? held : slot.send_block.exchange(nullptr, std::memory_order_acquire));
            std::lock_guard<std::mutex> lock(slots_mu_);
            free_slots_.push_back(index);
            break;
          }
          case SendAction::kReport:
          case SendAction::kNone:
            if (held != nullptr) slot.send_block.store(held, std::memory_order_relaxed);
            if (step.action == SendAction::kReport) reports[count++] = {Tag(index, generation), false};
            break;
        }
        break;
      }
      case RingKind::kOther:
        break;
    }
  }
  return count;
}

void ConnectionRuntime::Core::Completed(const platform::RingCompletion& completion, const char* data) {
  const uint64_t tag = completion.tag;
  const RingTagFields fields = ParseRingTag(tag);
  if (fields.kind != RingKind::kInput) return;
  const uint32_t index = fields.index;
  const uint32_t generation = fields.generation;
  RecvInbox& inbox = SlotAt(index).inbox;
  const int32_t result = completion.result;
  if (result > 0 && data != nullptr) {
    (void)inbox.Deliver(generation, data, static_cast<size_t>(result));
  } else if (result == 0) {
    inbox.End(generation);
  } else if (result < 0 && result != -ENOBUFS && result != -ECANCELED) {
    inbox.Fail(generation);
  }
}

static_assert(ConnectionRuntime::kMaxQueues <= 64, "a queue is a bit of a 64-bit word");

platform::IoRing& ConnectionRuntime::Core::RingOf(size_t queue) {
  if (t_rings_owned != nullptr) (void)StepRingOwner(*t_rings_owned, RingOwnerEvent::kSubmit, queue);
  return *queues_[queue].ring;
}

void ConnectionRuntime::Core::RearmOwned(uint64_t rings) {
  for (; rings != 0; rings &= rings - 1) {
    Queue& queue = queues_[static_cast<size_t>(__builtin_ctzll(rings))];
    queue.rearm.store(true);
    platform::Wake(queue.nudge);
  }
}

void ConnectionRuntime::Core::ResumeInput(platform::IoRing::Batch& batch, Slot& slot, int fd, uint32_t index,
                                          uint32_t generation) {
  const WatchStep step = StepWatch(slot.watch, WatchEvent::kResume, generation, 0);
  if (step.arm_input && !ArmReceive(batch, fd, index, generation, step.word.in_seq)) {
    MarkForRearm(slot.record->queue);
  }
}

bool ConnectionRuntime::Core::Tick() {
  std::lock_guard<std::mutex> lock(workers_mu_);
  bool any_busy = false;
  for (const auto& worker : workers_) {
    // The flag first: seen raised, it brings the count of the report that
    // raised it (see RunReports()).
    const bool busy = worker->busy.load();
    const uint64_t progress = worker->progress.load(std::memory_order_relaxed);
    any_busy = any_busy || busy;
    // A worker in a report is timed at every tick; without a reading at
    // the last one, the next tick decides. One that runs or is ready to
    // run right now counts as working (its CPU time may lag on a loaded
    // machine). Without a timer at all, no progress counts as blocked: a
    // spare too many costs less than a stall.
    std::optional<std::chrono::nanoseconds> cpu_used = std::chrono::nanoseconds(0);
    int64_t cpu_ns = -1;
    if (busy && worker->has_timer.load(std::memory_order_acquire)) {
      cpu_ns = platform::ThreadCpuNanos(worker->timer);
      if (cpu_ns >= 0 && worker->seen_cpu_ns < 0) cpu_used.reset();
      if (cpu_ns >= 0 && worker->seen_cpu_ns >= 0) {
        cpu_used = std::chrono::nanoseconds(cpu_ns - worker->seen_cpu_ns);
        if (*cpu_used < kBusyCpuPerTick && platform::ThreadRunnable(worker->timer)) cpu_used = kBusyCpuPerTick;
      }
    }
    worker->seen_cpu_ns = cpu_ns;
    worker->state = ClassifyWorker(busy, progress != worker->seen_progress, cpu_used);
    const bool was_stuck = worker->stuck;
    worker->stuck = worker->state == WorkerClass::kBlocked;
    // On a ring, what a stuck worker armed reports through it only: the
    // next thread that waits on each ring it armed requests on takes them
    // over (its own queue's, and any other's it served).
    if (ring_ && worker->stuck && !was_stuck) {
      RearmOwned(StepRingOwner(worker->rings, RingOwnerEvent::kHandOver, 0).rearm);
    }
    worker->seen_progress = progress;
  }
  StartSparesLocked();
  return any_busy;
}

void ConnectionRuntime::Core::StartSparesLocked() {
  // Each report not yet begun of a stuck worker goes to a spare of its
  // own, so that no connection waits behind the one it is stuck in, nor
  // behind the next that hangs (requests to a file system that hangs come
  // in numbers): all get a thread in one tick, not one per tick or two.
  // The spares started at earlier ticks that have not yet taken theirs
  // count as taking them.
  for (size_t i = 0, n = workers_.size(); i < n; ++i) {
    Worker* worker = workers_[i].get();
    if (!worker->stuck) continue;
    int untaken = static_cast<int>(ClaimTakeRest(worker->claim.load(std::memory_order_relaxed)).count);
    for (size_t j = 0; j < n; ++j) {
      untaken -= workers_[j]->taking_over && workers_[j]->relieves == worker->id ? 1 : 0;
    }
    bool started = true;
    for (; untaken > 0 && started; --untaken) started = StartWorkerLocked(worker->queue, false, worker->id) == 0;
    if (!started) break;
  }
  int stuck[kMaxQueues] = {};
  int relieving[kMaxQueues] = {};
  int all_stuck = 0;
  for (const auto& worker : workers_) {
    stuck[worker->queue] += worker->stuck ? 1 : 0;
    relieving[worker->queue] += !worker->stuck && worker->relieving.load(std::memory_order_relaxed) ? 1 : 0;
    all_stuck += worker->stuck ? 1 : 0;
  }
  for (size_t i = 0; i < queue_count_; ++i) queues_[i].stuck.store(stuck[i]);
  stuck_workers_.store(all_stuck);
  // The wanted number of free workers on every queue: a start for every
  // stuck one, up to the ceiling. A spare still running the report it took
  // over waits on no queue: it does not count. A start that fails is tried
  // again at the next tick.
  for (size_t i = 0; i < queue_count_; ++i) {
    for (int free = queues_[i].live.load() - queues_[i].stuck.load() - relieving[i]; free < queue_workers_; ++free) {
      if (StartWorkerLocked(i, false) != 0) break;
    }
  }
  NoteHelpWantedLocked();
}

void ConnectionRuntime::Core::NoteHelpWantedLocked() {
  bool wanted = false;
  int idle[kMaxQueues] = {};  // workers waiting on each queue as of this tick
  for (const auto& worker : workers_) {
    const bool holds = worker->state == WorkerClass::kBlocked || worker->state == WorkerClass::kBusy;
    wanted = wanted || (holds && ClaimTakeRest(worker->claim.load(std::memory_order_acquire)).count > 0);
    idle[worker->queue] += worker->state == WorkerClass::kFree ? 1 : 0;
  }
  wanted = wanted || QueueWithStrandedYieldsLocked(nullptr) != kNoQueue;
  size_t most_idle = 0;
  for (size_t i = 0; i < queue_count_; ++i) {
    wanted = wanted || queues_[i].live.load() == queues_[i].stuck.load();
    if (idle[i] > idle[most_idle]) most_idle = i;
    // Connections that yielded wait for a look that one of the queue's
    // workers waiting without limit would not make.
    if (idle[i] > 0 && queues_[i].yielded_count.load(std::memory_order_relaxed) > 0) platform::Wake(queues_[i].nudge);
  }
  help_wanted_.store(wanted, std::memory_order_relaxed);
  // A worker waiting without limit would not look: wake one. (One that is
  // running reports looks when it comes free.)
  if (wanted && idle[most_idle] > 0) platform::Wake(queues_[most_idle].nudge);
}

}  // namespace http
