// When the connection runtime gives freed memory back to the system.
//
// Giving it back (BufferPool::ReleaseIdle) walks the heap, so it is not
// done after every short burst of work: only once the runtime has stayed
// idle (no worker busy) for kIdleRelease, and not again until work has
// come and gone. The monitor thread alone holds this state and arms its
// wait with Deadline().
//
//   state      event                      next state    release now
//   ---------  -------------------------  ------------  -----------
//   Disarmed   went idle at t             Armed(t + d)  no
//   Armed(a)   went idle at t             Armed(t + d)  no
//   Disarmed   work came                  Disarmed      no
//   Armed(a)   work came                  Disarmed      no
//   Disarmed   time t passes              Disarmed      no
//   Armed(a)   time t passes, t < a       Armed(a)      no
//   Armed(a)   time t passes, t >= a      Disarmed      yes
#pragma once

#include <chrono>

namespace http {

class IdleRelease {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kIdleRelease = std::chrono::seconds(1);

  // No worker is busy as of `now`.
  void WentIdle(Clock::time_point now) { at_ = now + kIdleRelease; }
  // A worker took a connection.
  void WorkCame() { at_ = Clock::time_point::max(); }
  // Due() is true when it is time to release, as of `now`; it disarms.
  [[nodiscard]] bool Due(Clock::time_point now) {
    if (now < at_) return false;
    at_ = Clock::time_point::max();
    return true;
  }
  // When to release if no work comes first; Clock::time_point::max() when
  // disarmed.
  Clock::time_point Deadline() const { return at_; }

 private:
  Clock::time_point at_ = Clock::time_point::max();
};

}  // namespace http
