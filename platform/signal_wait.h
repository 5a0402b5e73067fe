// A timed system wait that a signal does not end.
#pragma once

#include <cerrno>
#include <chrono>

namespace platform {

// WaitThroughSignals() calls `wait(timeout_ms)`, a system wait that takes a
// time limit in milliseconds (-1: none) and returns a count (>= 0) or -1
// with errno set, and calls it again whenever a signal interrupted it
// (EINTR), for what is left of the time, rounded up. Returns the count, or
// -errno when the wait failed otherwise.
template <typename Wait>
int WaitThroughSignals(int timeout_ms, Wait wait) {
  using Clock = std::chrono::steady_clock;
  // Only a limited wait reads the clock: the workers' untimed waits stay free of it.
  const Clock::time_point deadline =
      timeout_ms > 0 ? Clock::now() + std::chrono::milliseconds(timeout_ms) : Clock::time_point();
  for (;;) {
    const int n = wait(timeout_ms);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
    if (timeout_ms > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout_ms = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

}  // namespace platform
