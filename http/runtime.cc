/*
 * Runs many connections on a small set of detached worker threads that share one poller. Adopt()
 * puts a socket in a slot and watches it. A worker's WorkerLoop() receives the report and hands
 * its tag to Take(), which runs the connection until it parks or passes to End(). The slot word
 * decides which single worker may touch a record, while three mutexes guard the free slots, the
 * worker list and the monitor's queue; no thread here holds two of them at once. Start() must
 * succeed before Adopt() is called, since it creates the poller and the chunk table.
 */
#include "http/runtime.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "http/connection.h"
#include "http/slot_word.h"
#include "http/socket_io.h"
#include "platform/poller.h"
#include "platform/signals.h"
#include "platform/socket.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCloseWait = std::chrono::milliseconds(500);
// A blocked worker is flagged on the second tick that finds it busy with the same connection, so
// roughly 10 to 20 ms after it took it.
constexpr auto kTick = std::chrono::milliseconds(10);
// A worker beyond the wanted number waits this long for work, then ends.
constexpr int kExtraWorkerIdleMs = 200;
// Cannot collide with a connection's tag: slot indexes end at 4096 * 4096 - 1 = 16777215, so the
// low half of a real tag is never all ones.
constexpr uint64_t kWakeTag = std::numeric_limits<uint64_t>::max();
// A failing wait on the poller is retried after this pause, doubled each
// time up to the last.
constexpr auto kFirstBackOff = std::chrono::milliseconds(5);
constexpr auto kLastBackOff = std::chrono::milliseconds(1000);

// Slot 5 under generation 2 gives 0x200000005; Take() splits it again into the low and high 32
// bits.
uint64_t Tag(uint32_t index, uint32_t generation) { return (static_cast<uint64_t>(generation) << 32) | index; }

}  // namespace

// Members are initialised in declaration order, so source and sink must stay ahead of the
// connection built from them. Deleting a Record is paired with a separate Close() of its fd, which
// must be read out first.
struct ConnectionRuntime::Record {
  Record(int socket, std::string peer, Handler& handler)
      : fd(socket), source(socket), sink(socket), connection(source, sink, handler, std::move(peer)) {}
  int fd;
  SocketSource source;
  SocketSink sink;
  Connection connection;
};

ConnectionRuntime::ConnectionRuntime(Handler& handler, std::atomic<int>& active)
    : handler_(handler), active_(active) {}

int ConnectionRuntime::Start() {
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 2 covers that too.
  target_workers_ = std::max(2u, std::thread::hardware_concurrency());
  poller_ = platform::CreatePoller();
  if (poller_ < 0) return -poller_;
  if (int err = platform::CreateWakeup(&wakeup_); err != 0) return -err;
  if (int err = platform::WatchWakeup(poller_, wakeup_.read_fd, kWakeTag); err != 0) return -err;
  // The pointers start out null, which is how AllocateSlot() recognises a chunk not yet made. The
  // table must exist before the workers start, because Take() reads it.
  chunks_ = std::make_unique<std::atomic<Slot*>[]>(kMaxChunks);
  {
    std::lock_guard<std::mutex> lock(workers_mu_);
    for (unsigned i = 0; i < target_workers_; ++i) StartWorkerLocked();
  }
  monitor_ = std::thread([this] { MonitorLoop(); });
  return 0;
}

// The monitor is joined first because its Tick() can start workers. Workers are detached, so the
// count reaching zero stands in for a join; one still inside Run() holds up destruction until it
// returns. Only then can the queued closes and parked records be released without locks.
ConnectionRuntime::~ConnectionRuntime() {
  if (monitor_.joinable()) {
    {
      // Set under the lock, so the monitor cannot test its wait condition, miss the change and
      // then sleep through the notification.
      std::lock_guard<std::mutex> lock(monitor_mu_);
      stopping_.store(true);
    }
    monitor_cv_.notify_all();
    monitor_.join();
  }
  stopping_.store(true);
  platform::Wake(wakeup_);
  {
    std::unique_lock<std::mutex> lock(workers_mu_);
    workers_cv_.wait(lock, [this] { return live_workers_.load() == 0; });
  }
  for (const PendingClose& pending : pending_closes_) {
    platform::Close(pending.fd);
    active_.fetch_sub(1);
  }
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
  if (poller_ >= 0) platform::Close(poller_);
  platform::CloseWakeup(&wakeup_);
}

ConnectionRuntime::Slot& ConnectionRuntime::SlotAt(uint32_t index) const {
  // Acquire pairs with the release store in AllocateSlot(), so the slots are seen constructed.
  // Index 5000 lies in chunk 1, at position 904.
  Slot* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk[index % kChunkSlots];
}

// Prefers the slot freed last, and returns the largest uint32_t when the table is full.
uint32_t ConnectionRuntime::AllocateSlot() {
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

void ConnectionRuntime::Adopt(int fd, std::string peer) {
  uint32_t index = AllocateSlot();
  if (index == std::numeric_limits<uint32_t>::max()) {
    platform::Close(fd);
    return;
  }
  Slot& slot = SlotAt(index);
  const uint32_t generation = SlotGeneration(slot.word.load(std::memory_order_relaxed));
  // The record must be in place before the word turns idle, and the word idle before the watch
  // begins: a report that found the slot free would be dropped, and an edge-triggered one is not
  // repeated. The open count is raised first as well, since a worker may end the connection as
  // soon as it is watched.
  slot.record = new Record(fd, std::move(peer), handler_);
  active_.fetch_add(1);
  (void)ApplySlotEvent(slot.word, {SlotEventKind::kAdopt, generation});
  // Bytes that came before the watch began are reported at once.
  if (platform::WatchInput(poller_, fd, Tag(index, generation)) != 0) {
    // Nothing will ever run it: end it here.
    End(index, generation, false);
  }
}

void ConnectionRuntime::StartWorkerLocked() {
  workers_.push_back(std::make_unique<Worker>());
  Worker* worker = workers_.back().get();
  // Counted before the thread exists, so the destructor also waits for a worker that has not yet
  // begun to run.
  live_workers_.fetch_add(1);
  std::thread([this, worker] { WorkerLoop(worker); }).detach();
}

void ConnectionRuntime::WorkerLoop(Worker* self) {
  platform::BlockPipeSignalInThisThread();
  std::chrono::milliseconds back_off{0};
  for (;;) {
    const bool beyond_wanted = live_workers_.load(std::memory_order_relaxed) > static_cast<int>(target_workers_);
    uint64_t tag = 0;
    bool peer_closed = false;
    const int got = platform::WaitReady(poller_, beyond_wanted ? kExtraWorkerIdleMs : -1, &tag, &peer_closed);
    if (got < 0) {
      // The poller itself failed, which only a fault can make it do: wait
      // before the next try, longer each time, rather than spin.
      if ((beyond_wanted || stopping_.load()) && ShouldRetire(self)) return;
      // Successive failures pause 5, 10, 20 and so on up to 640 ms, then 1000 ms each time.
      back_off = back_off.count() == 0 ? kFirstBackOff : std::min(back_off * 2, kLastBackOff);
      std::this_thread::sleep_for(back_off);
      continue;
    }
    back_off = std::chrono::milliseconds(0);
    if (got == 0) {
      if (beyond_wanted && ShouldRetire(self)) return;
      continue;
    }
    if (tag == kWakeTag) {
      if (stopping_.load() && ShouldRetire(self)) return;
      continue;
    }
    // Only this thread writes it: no read-modify-write needed.
    self->progress.store(self->progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    self->busy.store(true);  // ordered against monitor_sleeping_ below
    if (monitor_sleeping_.load()) {
      std::lock_guard<std::mutex> lock(monitor_mu_);
      monitor_wake_ = true;
      monitor_cv_.notify_one();
    }
    Take(tag, peer_closed);
    self->busy.store(false, std::memory_order_relaxed);
    // Once spares outnumber the need, a worker that has just finished a connection can leave at
    // once, without an idle wait first.
    if (live_workers_.load(std::memory_order_relaxed) - stuck_workers_.load(std::memory_order_relaxed) >
            static_cast<int>(target_workers_) &&
        ShouldRetire(self)) {
      return;
    }
  }
}

bool ConnectionRuntime::ShouldRetire(Worker* self) {
  std::lock_guard<std::mutex> lock(workers_mu_);
  const bool stopping = stopping_.load();
  // Decided again under the lock, so that workers do not all leave on the same surplus. With 4
  // wanted, 5 live and none stuck, the first caller brings the count to 4 and the next one stays.
  if (!stopping && live_workers_.load() - stuck_workers_.load() <= static_cast<int>(target_workers_)) return false;
  auto it = std::find_if(workers_.begin(), workers_.end(), [self](const auto& w) { return w.get() == self; });
  // This frees `*self`, so the caller has to return without touching it again.
  if (it != workers_.end()) workers_.erase(it);
  live_workers_.fetch_sub(1);
  workers_cv_.notify_all();
  return true;
}

void ConnectionRuntime::Take(uint64_t tag, bool peer_closed) {
  const auto index = static_cast<uint32_t>(tag);
  const auto generation = static_cast<uint32_t>(tag >> 32);
  Slot& slot = SlotAt(index);
  SlotStep step =
      ApplySlotEvent(slot.word, {peer_closed ? SlotEventKind::kReportEnd : SlotEventKind::kReport, generation});
  // Dropped, or left to the worker already running it.
  if (step.action != SlotAction::kRun) return;
  // kRun makes this worker the sole user of the record until it parks or ends; reports arriving
  // meanwhile only mark the word.
  Record* record = slot.record;
  for (;;) {
    // Checked on every round, because `step` is renewed after each park attempt and may carry a
    // peer's end reported during the last run.
    if (SlotPeerClosed(step.word)) record->source.NotePeerClosed();
    const Connection::Outcome outcome = record->connection.Run();
    if (outcome != Connection::Outcome::kParked) {
      End(index, generation, outcome == Connection::Outcome::kCloseAfterWait);
      return;
    }
    // Parked, the next report runs it; if reports came while it ran, it
    // runs again now, to look for their bytes.
    step = ParkOrResume(slot.word, generation);
    if (step.action != SlotAction::kRun) return;
  }
}

void ConnectionRuntime::End(uint32_t index, uint32_t generation, bool wait_before_close) {
  Slot& slot = SlotAt(index);
  const int fd = slot.record->fd;
  // Done while the word still bars other workers from the record. The index goes back on the free
  // list only after the generation has moved on, so a new connection there never shares its tag
  // with late reports.
  delete slot.record;
  slot.record = nullptr;
  // Reports still on their way carry the old generation and are dropped.
  (void)ApplySlotEvent(slot.word, {SlotEventKind::kEnd, generation});
  {
    std::lock_guard<std::mutex> lock(slots_mu_);
    free_slots_.push_back(index);
  }
  if (!wait_before_close) {
    platform::Close(fd);
    active_.fetch_sub(1);
    return;
  }
  // The descriptor stays open for the wait but its slot is already given up, so further reports
  // would only wake workers for nothing.
  platform::Unwatch(poller_, fd);
  platform::ShutdownSend(fd);
  {
    std::lock_guard<std::mutex> lock(monitor_mu_);
    // The due time is read under the lock, which keeps the queue sorted: the monitor need only
    // look at the front.
    pending_closes_.push_back({Clock::now() + kCloseWait, fd});
    monitor_wake_ = true;
  }
  monitor_cv_.notify_one();
}

bool ConnectionRuntime::Tick() {
  std::lock_guard<std::mutex> lock(workers_mu_);
  bool any_busy = false;
  for (const auto& worker : workers_) {
    const uint64_t progress = worker->progress.load(std::memory_order_relaxed);
    const bool busy = worker->busy.load();
    any_busy = any_busy || busy;
    // A worker that finished one connection and took another has a higher count, so being busy at
    // two looks is not enough to be stuck.
    worker->stuck = busy && progress == worker->seen_progress;
    worker->seen_progress = progress;
  }
  StartSparesLocked();
  return any_busy;
}

int ConnectionRuntime::StartSparesLocked() {
  int stuck = 0;
  for (const auto& worker : workers_) stuck += worker->stuck ? 1 : 0;
  stuck_workers_.store(stuck);
  // One free worker per core: a start for every stuck one.
  for (int free = live_workers_.load() - stuck; free < static_cast<int>(target_workers_); ++free) {
    StartWorkerLocked();
  }
  return stuck;
}

void ConnectionRuntime::MonitorLoop() {
  std::unique_lock<std::mutex> lock(monitor_mu_);
  Clock::time_point next_tick = Clock::now() + kTick;
  bool ticking = true;
  while (!stopping_.load()) {
    Clock::time_point now = Clock::now();
    while (!pending_closes_.empty() && pending_closes_.front().at <= now) {
      platform::Close(pending_closes_.front().fd);
      pending_closes_.pop_front();
      active_.fetch_sub(1);
    }
    if (ticking && now >= next_tick) {
      // Tick() takes workers_mu_; letting go of this lock keeps the two from nesting and lets
      // workers queue closes meanwhile.
      lock.unlock();
      ticking = Tick();
      lock.lock();
      next_tick = now + kTick;
      if (!ticking) {
        // No worker is busy: sleep until one takes a connection. Busy
        // flags set before this store are seen by the look that follows;
        // later ones see the store and wake the monitor.
        monitor_sleeping_.store(true);
        lock.unlock();
        ticking = Tick();
        lock.lock();
        if (ticking) monitor_sleeping_.store(false);
      }
    }
    if (ticking) {
      Clock::time_point until = next_tick;
      if (!pending_closes_.empty()) until = std::min(until, pending_closes_.front().at);
      monitor_cv_.wait_until(lock, until, [this] { return stopping_.load() || monitor_wake_; });
    } else if (!pending_closes_.empty()) {
      monitor_cv_.wait_until(lock, pending_closes_.front().at, [this] { return stopping_.load() || monitor_wake_; });
    } else {
      monitor_cv_.wait(lock, [this] { return stopping_.load() || monitor_wake_; });
    }
    const bool woken = monitor_wake_;
    monitor_wake_ = false;
    // A queued close sets the flag too, so it also restarts the ticking; if no worker is busy at
    // the next tick, the monitor goes back to sleep.
    if (!ticking && woken) {
      ticking = true;
      monitor_sleeping_.store(false);
      next_tick = Clock::now() + kTick;
    }
  }
}

}  // namespace http
