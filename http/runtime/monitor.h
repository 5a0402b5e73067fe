// The connection runtime's monitor: a thread of its own that ticks while
// workers are busy, closes the connections that end with a wait, and gives
// freed memory back once the runtime has stayed idle.
//
// Per tick (every kTick while ticking) it calls the runtime's Tick()
// through the Ticker interface: the runtime classifies its workers and
// starts spares there, and says whether any worker was busy. When none
// was, the monitor falls asleep: it stops ticking until a worker takes a
// connection. Workers tell it so with WorkerTookConnection(), which costs
// one atomic load while the monitor is awake.
//
// Its states (the thread alone changes `ticking`; `sleeping_` is what the
// workers read; `wake_` is set under mu_ by a worker or by CloseLater()):
//
//   state     event                              next state  also
//   --------  ---------------------------------  ----------  ------------------------
//   Ticking   tick, some worker busy             Ticking     next tick in kTick
//   Ticking   tick, none busy, none busy on the  Asleep      sleeping_ set; the idle
//             second look (after sleeping_ set)               release is armed
//   Ticking   tick, none busy, one busy on the   Ticking     sleeping_ cleared
//             second look
//   Asleep    WorkerTookConnection()             Ticking     idle release disarmed,
//             or CloseLater() (wake_ set)                    first tick in kTick
//   either    a pending close falls due          same        its fd is closed
//   either    the idle release falls due         same        BufferPool::ReleaseIdle()
//   either    Stop()                             (ended)     the thread ends
//
// The second look closes the race with a worker that takes a connection
// while the monitor decides to sleep: the worker raises its busy flag
// before it reads sleeping_, and the monitor sets sleeping_ before it
// reads the busy flags again (both sequentially consistent), so either the
// look sees the flag or the worker sees sleeping_ and wakes it.
//
// The monitor waits on its condition variable until the earliest of: the
// next tick (while ticking), the first pending close, the idle release
// (http/runtime/idle_release.h); without any of them, until woken.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace http {

class Monitor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kTickMs = 10;
  static constexpr auto kTick = std::chrono::milliseconds(kTickMs);
  // How long a connection that ends with a wait stays open after its
  // sending side was shut down.
  static constexpr auto kCloseWait = std::chrono::milliseconds(500);

  // What the monitor does per tick, in the runtime.
  class Ticker {
   public:
    // Tick() classifies the workers and starts spares; returns whether any
    // worker was busy.
    virtual bool Tick() = 0;

   protected:
    ~Ticker() = default;
  };

  // Starts a joinable thread running `entry(argument)`; 0 or an errno value.
  using StartThread = std::function<int(void* (*entry)(void*), void* argument, pthread_t* thread)>;

  // `active` counts the open connections: lowered once a pending close is
  // done.
  Monitor(Ticker& ticker, std::atomic<int>& active) : ticker_(ticker), active_(active) {}
  // Stops the thread, then closes the connections still pending.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Start() starts the monitor's thread; 0 or an errno value.
  [[nodiscard]] int Start(const StartThread& start_thread);
  // Stop() ends the thread and waits for it; nothing when not started.
  void Stop();

  // A worker took a connection (after raising its busy flag): an asleep
  // monitor starts ticking again.
  void WorkerTookConnection() {
    if (sleeping_.load()) Wake();
  }
  // CloseLater() closes `fd` kCloseWait from now, and counts it closed.
  void CloseLater(int fd);

 private:
  struct PendingClose {
    Clock::time_point at;
    int fd;
  };

  static void* Entry(void* monitor);
  void Loop();
  void Wake();
  // TickOrSleep() ticks; when no worker is busy, it arranges to be woken by
  // the next one that takes a connection. Returns whether to keep ticking.
  bool TickOrSleep();
  // ExpireClosesLocked() closes the pending closes due by `now`.
  void ExpireClosesLocked(Clock::time_point now);
  // NextDeadlineLocked() is when the monitor next has something to do
  // besides the idle release: the next tick (while ticking) or the first
  // pending close; Clock::time_point::max() for neither.
  Clock::time_point NextDeadlineLocked(bool ticking, Clock::time_point next_tick) const;

  Ticker& ticker_;
  std::atomic<int>& active_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Connections waiting to be closed, oldest first. A FIFO suffices: every
  // entry waits the same kCloseWait from the moment it is added, and that
  // moment is read under mu_, so entries fall due in the order they were
  // added and only the front can be due before the others.
  std::deque<PendingClose> pending_closes_;
  bool wake_ = false;  // a worker took a connection, or a close was queued
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace http
