#include "http/runtime/monitor.h"

#include <algorithm>

#include "http/buffer_pool.h"
#include "http/runtime/idle_release.h"
#include "platform/socket.h"

namespace http {

Monitor::~Monitor() {
  Stop();
  for (const PendingClose& pending : pending_closes_) {
    platform::Close(pending.fd);
    active_.fetch_sub(1);
  }
}

int Monitor::Start(const StartThread& start_thread) {
  if (int err = start_thread(&Entry, this, &thread_); err != 0) return err;
  started_ = true;
  return 0;
}

// The monitor blocks on nothing but its own lock (and the runtime's, in
// Tick()), so it ends promptly.
void Monitor::Stop() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_.store(true);
  }
  cv_.notify_all();
  pthread_join(thread_, nullptr);
  started_ = false;
}

void Monitor::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  wake_ = true;
  cv_.notify_one();
}

void Monitor::CloseLater(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_closes_.push_back({Clock::now() + kCloseWait, fd});
    wake_ = true;
  }
  cv_.notify_one();
}

void* Monitor::Entry(void* monitor) {
  static_cast<Monitor*>(monitor)->Loop();
  return nullptr;
}

bool Monitor::TickOrSleep() {
  if (ticker_.Tick()) return true;
  // No worker is busy: sleep until one takes a connection. Busy flags set
  // before this store are seen by the look that follows; later ones see
  // the store and wake the monitor.
  sleeping_.store(true);
  if (!ticker_.Tick()) return false;
  sleeping_.store(false);
  return true;
}

void Monitor::ExpireClosesLocked(Clock::time_point now) {
  while (!pending_closes_.empty() && pending_closes_.front().at <= now) {
    platform::Close(pending_closes_.front().fd);
    pending_closes_.pop_front();
    active_.fetch_sub(1);
  }
}

Monitor::Clock::time_point Monitor::NextDeadlineLocked(bool ticking, Clock::time_point next_tick) const {
  Clock::time_point until = ticking ? next_tick : Clock::time_point::max();
  if (!pending_closes_.empty()) until = std::min(until, pending_closes_.front().at);
  return until;
}

void Monitor::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  Clock::time_point next_tick = Clock::now() + kTick;
  bool ticking = true;
  IdleRelease idle_release;  // freed memory goes back after a second idle
  const auto woken = [this] { return stopping_.load() || wake_; };
  while (!stopping_.load()) {
    const Clock::time_point now = Clock::now();
    ExpireClosesLocked(now);
    if (ticking && now >= next_tick) {
      lock.unlock();
      ticking = TickOrSleep();
      lock.lock();
      next_tick = now + kTick;
      if (!ticking) idle_release.WentIdle(now);
    }
    if (idle_release.Due(now)) {
      lock.unlock();  // a worker that comes busy meanwhile can still wake the monitor
      BufferPool::ReleaseIdle();
      lock.lock();
    }
    const Clock::time_point until = std::min(NextDeadlineLocked(ticking, next_tick), idle_release.Deadline());
    if (until == Clock::time_point::max()) {
      cv_.wait(lock, woken);
    } else {
      cv_.wait_until(lock, until, woken);
    }
    const bool was_woken = wake_;
    wake_ = false;
    if (!ticking && was_woken) {
      ticking = true;
      idle_release.WorkCame();
      sleeping_.store(false);
      next_tick = Clock::now() + kTick;
    }
  }
}

}  // namespace http
