#include "http/runtime/runtime.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "http/runtime/poller_backend.h"
#include "http/runtime/queue_choice.h"
#include "http/runtime/report_claim.h"
#include "http/runtime/ring_backend.h"
#include "http/runtime/runtime_core.h"
#include "http/runtime/slot_word.h"
#include "http/runtime/worker_state.h"
#include "http/runtime/yield_mark.h"
#include "platform/cpus.h"
#include "platform/descriptors.h"
#include "platform/io_ring.h"
#include "platform/poller.h"
#include "platform/signals.h"
#include "platform/socket.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_RUNTIME_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_RUNTIME_SANITIZED 1
#endif
#endif

namespace http::runtime {
namespace {

using std::chrono::milliseconds;

// A worker beyond the wanted number waits this long for work, then ends.
constexpr int kExtraWorkerIdleMs = 200;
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

int SharedWorkers(unsigned requested) {
  unsigned wanted = requested != 0 ? requested : std::max(2u, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp(wanted, 1u, static_cast<unsigned>(ConnectionRuntime::kMaxQueues)));
}

// The queues the runtime makes when `left` descriptors are left (-1: not
// known): its own descriptors, the wake-up and a poller or ring and a
// look-up wake-up per queue, take at most half of them, so that at least as many
// remain for connections; one queue whatever is left.
size_t AffordableQueues(int left) {
  if (left < 0) return ConnectionRuntime::kMaxQueues;
  constexpr int kPerQueue = 1 + platform::kWakeupDescriptors;
  const int for_queues = left / 2 - platform::kWakeupDescriptors;
  return static_cast<size_t>(std::max(1, for_queues / kPerQueue));
}

}  // namespace

Core::Core(Handler& handler, std::atomic<int>& active, RuntimeOptions options)
    : handler_(handler),
      active_(active),
      start_thread_(options.start_thread != nullptr ? options.start_thread : &pthread_create),
      requested_workers_(options.workers),
      requested_queues_(std::min(options.queues, static_cast<unsigned>(kMaxQueues))),
      max_threads_(options.max_threads > 0 ? std::min(options.max_threads, kMaxThreads) : kMaxThreads),
      choose_queue_(std::move(options.choose_queue)),
      refuse_ring_request_(std::move(options.refuse_ring_request)),
      ring_sends_wait_ms_(options.ring_sends_wait_ms),
      backend_kind_(options.backend) {}

}  // namespace http::runtime

namespace http {

using runtime::Core;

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

}  // namespace http

namespace http::runtime {

int Core::Start() {
  // Placement: a queue per usable CPU (at most half the ceiling), each with
  // one worker pinned to it. Without it, one queue and its workers.
  std::vector<int> cpus;
  if (requested_workers_ == 0 && requested_queues_ == 0) cpus = platform::UsableCpus();
  if (cpus.size() > static_cast<size_t>(kMaxQueues)) cpus.resize(kMaxQueues);
  // Asked before the descriptors are counted: the question holds a few
  // for a moment, the first time.
  const bool ring = backend_kind_ == RuntimeOptions::Backend::kRing && platform::IoRing::Available();
  backend_ = ring ? MakeRingBackend(*this) : MakePollerBackend(*this);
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

void Core::ShapeQueues(size_t count, const std::vector<int>& cpus) {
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

int Core::MakeQueue(Queue& queue) {
  if (int err = platform::CreateWakeup(&queue.look_up_wakeup); err != 0) return -err;
  return backend_->MakeQueue(queue);
}

void Core::CloseQueue(Queue& queue) {
  backend_->CloseQueue(queue);
  platform::CloseWakeup(&queue.look_up_wakeup);
}

// The threads end in this order: the monitor (which blocks on nothing but
// its own lock), then the workers, woken by the wake-up. A worker comes
// back to the poller, and ends, once its connection parks or ends; one
// inside a call that does not return (a file-system call that hangs) is
// not waited for beyond kStopWait.
bool Core::Stop() {
  stopping_.store(true);
  monitor_.Stop();
  platform::Wake(wakeup_);
  std::unique_lock<std::mutex> lock(workers_mu_);
  return workers_cv_.wait_for(lock, kStopWait, [this] { return live_workers_.load() == 0; });
}

Core::~Core() {
  if (chunks_ != nullptr) {
    for (uint32_t index = 0; index < next_slot_; ++index) {
      Slot& slot = SlotAt(index);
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

Slot& Core::SlotAt(uint32_t index) const {
  Slot* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk[index % kChunkSlots];
}

uint32_t Core::AllocateSlot() {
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

void Core::FreeSlot(uint32_t index) {
  std::lock_guard<std::mutex> lock(slots_mu_);
  free_slots_.push_back(index);
}

uint32_t Core::SlotCount() {
  std::lock_guard<std::mutex> lock(slots_mu_);
  return next_slot_;
}

size_t Core::QueueFor(int fd) {
  if (queue_count_ == 1) return 0;
  if (choose_queue_) return std::min(choose_queue_(queue_count_), queue_count_ - 1);
  const size_t preferred = PreferredQueue(fd);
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

size_t Core::PreferredQueue(int fd) const {
  const int cpu = platform::IncomingCpu(fd);
  if (cpu >= 0 && static_cast<size_t>(cpu) < queue_of_cpu_.size() && queue_of_cpu_[cpu] >= 0) {
    return static_cast<size_t>(queue_of_cpu_[cpu]);
  }
  return kNoQueue;
}

void Core::Adopt(int fd, std::string peer) {
  uint32_t index = AllocateSlot();
  if (index == std::numeric_limits<uint32_t>::max()) {
    platform::Close(fd);
    return;
  }
  Slot& slot = SlotAt(index);
  const uint32_t generation = SlotGeneration(slot.word.load(std::memory_order_relaxed));
  const size_t queue = QueueFor(fd);
  queues_[queue].connections.fetch_add(1, std::memory_order_relaxed);
  slot.record = new Record(fd, queue, std::move(peer), handler_, backend_->InboxOf(slot));
  active_.fetch_add(1);
  (void)ApplySlotEvent(slot.word, {SlotEventKind::kAdopt, generation});
  // Nothing will ever run it when it cannot be watched: end it here.
  if (!backend_->Watch(slot, index, generation, fd, queue)) {
    End(index, generation, false);
    return;
  }
  slot.watched.store(generation, std::memory_order_release);
}

int Core::StartThread(void* (*entry)(void*), void* argument, bool detached, pthread_t* thread) {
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

void* Core::WorkerEntry(void* worker) {
  auto* self = static_cast<Worker*>(worker);
  self->core->backend_->WorkerStarts(*self);
  self->core->WorkerLoop(self);
  return nullptr;
}

int Core::StartWorkerLocked(size_t queue, bool pinned, uint64_t relieves) {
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

void Core::WorkerLoop(Worker* self) {
  platform::BlockPipeSignalInThisThread();
  if (platform::ThisThreadTimer(&self->timer)) self->has_timer.store(true, std::memory_order_release);
  // A worker that cannot be pinned still serves its queue, from any CPU.
  if (self->pinned) (void)platform::PinThisThread(queues_[self->queue].cpu);
  if (self->relieves != 0) ClaimRelieved(self);
  milliseconds back_off{0};
  for (;;) {
    RunReports(self);
    if (self->relieving.load(std::memory_order_relaxed)) self->relieving.store(false, std::memory_order_relaxed);
    LookedUp looked_up = LookedUp::kWait;
    if (look_up_wanted_.load(std::memory_order_relaxed)) {
      looked_up = LookUp(self);
      if (looked_up == LookedUp::kClaimedReports) continue;
      if (looked_up == LookedUp::kEnded) return;
    }
    // Its queue as of now: LookUp() may have moved it.
    Queue& queue = queues_[self->queue];
    // Not with connections that yielded waiting: the worker that looks
    // next might be one that waits on the queue without limit.
    if (!self->pinned && queue.yielded_count.load(std::memory_order_relaxed) == 0 &&
        queue.live.load(std::memory_order_relaxed) - queue.stuck.load(std::memory_order_relaxed) > queue_workers_ &&
        ShouldRetire(self)) {
      return;
    }
    const bool beyond_wanted = queue.live.load(std::memory_order_relaxed) > queue_workers_;
    const bool a_tick = looked_up == LookedUp::kWaitATick;
    platform::Report reports[platform::kMaxReports];
    int got = 0;
    // Connections that yielded run again now: take only what is ready
    // already, so that it goes first, and at least one new report. Where
    // workers share the queue, one each, so that the others take the rest.
    if (const uint32_t yielded = ClaimYielded(self, self->queue, static_cast<uint32_t>(std::max(1, batch_ - 1)));
        yielded > 0) {
      const int capacity = std::min(RoomAfter(yielded), std::max(1, batch_ - static_cast<int>(yielded)));
      got = std::max(0, WaitOn(self->queue, 0, reports, capacity));
      if (!PublishWait(self, self->queue, yielded, reports, got)) return;
      continue;
    }
    // Where the backend asks it (a ring), a worker other than the queue's
    // own waits a tick at most: the wake-ups are polls of the queue's own
    // worker, which do not report while it is stuck, and a new
    // connection's receive reaches the kernel only with an entry. Such a
    // worker counts its idle time instead.
    const bool ticking = !self->pinned && backend_->OthersWaitATick();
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
    if (!PublishWait(self, self->queue, 0, reports, got)) return;
  }
}

bool Core::PublishWait(Worker* self, size_t queue, uint32_t yielded, const platform::Report* reports,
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
    if (reports[i].tag == kLookUpTag) {
      // Seen: the look it asks for comes before the next wait.
      platform::ClearWakeup(queues_[queue].look_up_wakeup);
      continue;
    }
    self->tags[count].store(reports[i].tag, std::memory_order_relaxed);
    self->peer_ended[count].store(reports[i].peer_closed, std::memory_order_relaxed);
    ++count;
  }
  // Stopping: the connections are closed with the runtime.
  if (woken && stopping_.load() && ShouldRetire(self)) return false;
  PublishReports(self->claim, count);
  return true;
}

void Core::Yield(size_t queue, uint64_t tag) {
  // Listed already: that entry runs it.
  if (!StepYieldMark(SlotAt(static_cast<uint32_t>(tag)).yield_mark, YieldMarkEvent::kYield, tag).list) return;
  Queue& q = queues_[queue];
  std::lock_guard<std::mutex> lock(q.yielded_mu);
  q.yielded.push_back(tag);
  q.yielded_count.store(q.yielded.size(), std::memory_order_relaxed);
}

uint32_t Core::ClaimYieldedListed(Worker* self, size_t queue, uint32_t most) {
  Queue& q = queues_[queue];
  std::lock_guard<std::mutex> lock(q.yielded_mu);
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(
      {q.yielded.size(), most, static_cast<size_t>(platform::kMaxReports - 1)}));
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t tag = q.yielded.front();
    q.yielded.pop_front();
    (void)StepYieldMark(SlotAt(static_cast<uint32_t>(tag)).yield_mark, YieldMarkEvent::kTaken, tag);
    self->tags[i].store(tag, std::memory_order_relaxed);
    self->peer_ended[i].store(false, std::memory_order_relaxed);
  }
  q.yielded_count.store(q.yielded.size(), std::memory_order_relaxed);
  return count;
}

size_t Core::QueueWithUnservedYieldsLocked(const Worker* self) const {
  // Nearly always no queue has any: then the workers need no look.
  bool any = false;
  for (size_t i = 0; i < queue_count_ && !any; ++i) any = queues_[i].yielded_count.load(std::memory_order_relaxed) > 0;
  if (!any) return kNoQueue;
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

Core::LookedUp Core::LookUp(Worker* self) {
  size_t unserved[kMaxQueues];
  size_t unserved_count = 0;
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
      if (holds && ClaimStepRest(worker->claim.load(std::memory_order_acquire)).count > 0) holder = worker.get();
    }
    // Connections that yielded on a queue whose workers are all stuck or
    // busy are unbegun too.
    const size_t yielded_on = holder == nullptr ? QueueWithUnservedYieldsLocked(self) : kNoQueue;
    for (size_t i = 0; i < queue_count_; ++i) {
      if (i != self->queue && free[i] == 0) unserved[unserved_count++] = i;
    }
    const FreeWorkerView view{holder != nullptr || yielded_on != kNoQueue, unserved_count > 0, free[self->queue] > 1,
                              self->pinned};
    switch (ChooseFreeWorkerStep(view)) {
      case FreeWorkerStep::kClaimUnbegun:
        if (holder != nullptr) {
          // Of a stuck worker, one at a time: the next may hang as well,
          // and a spare has been started for each (StartSparesLocked()).
          (void)ClaimUnbegunLocked(self, *holder, holder->state == WorkerClass::kBlocked ? 1 : platform::kMaxReports);
        } else {
          PublishReports(self->claim, ClaimYielded(self, yielded_on, platform::kMaxReports - 1));
        }
        // Run what it took (if another took them first: nothing), then
        // decide again.
        return LookedUp::kClaimedReports;
      case FreeWorkerStep::kWait:
        return LookedUp::kWait;
      case FreeWorkerStep::kJoinUnserved:
        queues_[self->queue].live.fetch_sub(1);
        self->queue = unserved[0];
        queues_[self->queue].live.fetch_add(1);
        return LookedUp::kWait;
      case FreeWorkerStep::kServeUnserved:
        break;
    }
  }
  // Take what is ready on the unserved queues, without waiting: one batch
  // from the first that has some, its connections that yielded first.
  for (size_t i = 0; i < unserved_count; ++i) {
    platform::Report reports[platform::kMaxReports];
    const uint32_t yielded = ClaimYielded(self, unserved[i], platform::kMaxReports - 1);
    const int got = std::max(0, WaitOn(unserved[i], 0, reports, std::min(batch_, RoomAfter(yielded))));
    if (yielded == 0 && got == 0) continue;
    if (!PublishWait(self, unserved[i], yielded, reports, got)) return LookedUp::kEnded;
    return LookedUp::kClaimedReports;
  }
  return LookedUp::kWaitATick;
}

void Core::RunReports(Worker* self) {
  bool began = false;
  for (;;) {
    const int64_t next = ClaimNextReport(self->claim);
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
    RunConnection(self, self->tags[index].load(std::memory_order_relaxed),
         self->peer_ended[index].load(std::memory_order_relaxed));
  }
  if (began) self->busy.store(false, std::memory_order_relaxed);
}

void Core::ClaimRelieved(Worker* self) {
  std::lock_guard<std::mutex> lock(workers_mu_);
  self->claim_pending = false;
  auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w->id == self->relieves; });
  if (it == workers_.end()) return;
  // One: the next may hang as well, and has a spare of its own.
  (void)ClaimUnbegunLocked(self, **it, 1);
}

uint32_t Core::ClaimUnbegunLocked(Worker* self, Worker& holder, uint32_t most) {
  const ClaimStep taken = ClaimUnbegunReports(
      holder.claim,
      [&](uint32_t first, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
          self->tags[i].store(holder.tags[first + i].load(std::memory_order_relaxed), std::memory_order_relaxed);
          self->peer_ended[i].store(holder.peer_ended[first + i].load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
        }
      },
      most);
  PublishReports(self->claim, taken.count);
  return taken.count;
}

bool Core::ShouldRetire(Worker* self) {
  std::lock_guard<std::mutex> lock(workers_mu_);
  Queue& queue = queues_[self->queue];
  if (!stopping_.load() && (self->pinned || queue.live.load() - queue.stuck.load() <= queue_workers_)) return false;
  // The receives and polls this thread armed end with it, on whichever
  // ring: each ring's next waiter arms them again.
  if (!stopping_.load()) backend_->HandOver(*self);
  auto it = std::find_if(workers_.begin(), workers_.end(), [self](const auto& w) { return w.get() == self; });
  if (it != workers_.end()) workers_.erase(it);
  queue.live.fetch_sub(1);
  live_workers_.fetch_sub(1);
  workers_cv_.notify_all();
  return true;
}

void Core::RunConnection(Worker* self, uint64_t tag, bool peer_closed) {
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
    const Connection::Outcome outcome = backend_->Run(*record, slot, generation);
    if (outcome != Connection::Outcome::kClose && outcome != Connection::Outcome::kCloseAfterWait &&
        !backend_->Park(*record, slot, index, generation, outcome)) {
      End(index, generation, false);
      return;
    }
    switch (outcome) {
      case Connection::Outcome::kClose:
      case Connection::Outcome::kCloseAfterWait:
        End(index, generation, outcome == Connection::Outcome::kCloseAfterWait);
        return;
      case Connection::Outcome::kWaitWritable:
        // From now on the socket is also reported when it takes output
        // (Park() saw to it).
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

void Core::End(uint32_t index, uint32_t generation, bool wait_before_close) {
  Slot& slot = SlotAt(index);
  Record* record = slot.record;
  const int fd = record->fd;
  const QueueBackend::Ended ended = backend_->End(*record, slot, generation, wait_before_close);
  queues_[record->queue].connections.fetch_sub(1, std::memory_order_relaxed);
  delete record;
  slot.record = nullptr;
  // Reports still on their way carry the old generation and are dropped.
  (void)ApplySlotEvent(slot.word, {SlotEventKind::kEnd, generation});
  if (!ended.slot_held) FreeSlot(index);
  if (!wait_before_close) {
    if (!ended.closed) platform::Close(fd);
    active_.fetch_sub(1);
    return;
  }
  platform::ShutdownSend(fd);
  monitor_.CloseLater(fd);
}


bool Core::Tick() {
  bool any_busy = false;
  {
    std::lock_guard<std::mutex> lock(workers_mu_);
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
      if (worker->stuck && !was_stuck) backend_->HandOver(*worker);
      worker->seen_progress = progress;
    }
    StartSparesLocked();
  }
  // Outside workers_mu_: its system calls would hold up the workers'
  // look-ups.
  FollowPackets();
  return any_busy;
}

void Core::FollowPackets() {
  // Placed queues only, and not while a test places the connections.
  if (--ticks_to_placement_ != 0) return;
  ticks_to_placement_ = kTicksPerPlacement;
  if (queue_of_cpu_.empty() || choose_queue_ || !backend_->MovesConnections()) return;
  const uint32_t slots = SlotCount();
  bool has_free[kMaxQueues];
  for (size_t i = 0; i < queue_count_; ++i) {
    has_free[i] = queues_[i].live.load(std::memory_order_relaxed) > queues_[i].stuck.load(std::memory_order_relaxed);
  }
  const std::span<const bool> free_queues(has_free, queue_count_);
  for (uint32_t n = 0; n < std::min(slots, kPlacedPerLook); ++n) {
    if (next_to_place_ >= slots) next_to_place_ = 0;
    const uint32_t index = next_to_place_++;
    Slot& slot = SlotAt(index);
    const uint64_t word = slot.word.load(std::memory_order_acquire);
    const uint32_t generation = SlotGeneration(word);
    // Running connections are left alone; so is one not yet watched.
    if (SlotStateOf(word) != SlotState::kIdle || slot.watched.load(std::memory_order_acquire) != generation) continue;
    if (ApplySlotEvent(slot.word, {SlotEventKind::kClaim, generation}).action != SlotAction::kRun) continue;
    Record* record = slot.record;
    const size_t to = MoveTarget(record->queue, PreferredQueue(record->fd), free_queues);
    if (to != record->queue && backend_->Move(*record, index, generation, to)) {
      queues_[record->queue].connections.fetch_sub(1, std::memory_order_relaxed);
      queues_[to].connections.fetch_add(1, std::memory_order_relaxed);
      record->queue = to;
    }
    Release(index, generation, record->queue);
  }
}

void Core::Release(uint32_t index, uint32_t generation, size_t queue) {
  Slot& slot = SlotAt(index);
  // ParkOrResume()'s two steps, spelled out: a third caller of it would
  // take it out of line from the workers' path.
  if (ApplySlotEvent(slot.word, {SlotEventKind::kPark, generation}).action != SlotAction::kResume) return;
  // News came while it was held: the report that brought it found it
  // running and left it to its holder, which runs no connection. Parked
  // (taking any news that comes meanwhile), it goes where a worker of its
  // queue takes it at once, as a connection that yielded does.
  do {
    (void)ApplySlotEvent(slot.word, {SlotEventKind::kResume, generation});
  } while (ApplySlotEvent(slot.word, {SlotEventKind::kPark, generation}).action == SlotAction::kResume);
  Yield(queue, Tag(index, generation));
  platform::Wake(queues_[queue].look_up_wakeup);
}

void Core::StartSparesLocked() {
  // Each report not yet begun of a stuck worker goes to a spare of its
  // own, so that no connection waits behind the one it is stuck in, nor
  // behind the next that hangs (requests to a file system that hangs come
  // in numbers): all get a thread in one tick, not one per tick or two.
  // The spares started at earlier ticks that have not yet taken theirs
  // count as taking them.
  for (size_t i = 0, n = workers_.size(); i < n; ++i) {
    Worker* worker = workers_[i].get();
    if (!worker->stuck) continue;
    int untaken = static_cast<int>(ClaimStepRest(worker->claim.load(std::memory_order_relaxed)).count);
    for (size_t j = 0; j < n; ++j) {
      untaken -= workers_[j]->claim_pending && workers_[j]->relieves == worker->id ? 1 : 0;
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
  NoteLookUpWantedLocked();
}

void Core::NoteLookUpWantedLocked() {
  bool wanted = false;
  int idle[kMaxQueues] = {};  // workers waiting on each queue as of this tick
  for (const auto& worker : workers_) {
    const bool holds = worker->state == WorkerClass::kBlocked || worker->state == WorkerClass::kBusy;
    wanted = wanted || (holds && ClaimStepRest(worker->claim.load(std::memory_order_acquire)).count > 0);
    idle[worker->queue] += worker->state == WorkerClass::kFree ? 1 : 0;
  }
  wanted = wanted || QueueWithUnservedYieldsLocked(nullptr) != kNoQueue;
  size_t most_idle = 0;
  for (size_t i = 0; i < queue_count_; ++i) {
    wanted = wanted || queues_[i].live.load() == queues_[i].stuck.load();
    if (idle[i] > idle[most_idle]) most_idle = i;
    // Connections that yielded wait for a look that one of the queue's
    // workers waiting without limit would not make.
    if (idle[i] > 0 && queues_[i].yielded_count.load(std::memory_order_relaxed) > 0) {
      platform::Wake(queues_[i].look_up_wakeup);
    }
  }
  look_up_wanted_.store(wanted, std::memory_order_relaxed);
  // A worker waiting without limit would not look: wake one. (One that is
  // running reports looks when it comes free.)
  if (wanted && idle[most_idle] > 0) platform::Wake(queues_[most_idle].look_up_wakeup);
}

}  // namespace http