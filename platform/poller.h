// Readiness of many sockets at once: epoll on Linux (poller_epoll.cc),
// kqueue on macOS (poller_kqueue.cc); the build compiles the one that
// applies.
//
// Connection sockets are watched edge-triggered for input: a wait reports a
// socket once each time new bytes (or its end) arrive after the last report,
// so a reader that stopped short of a full buffer may wait for the next
// report without missing bytes. Once its output is watched too, a socket is
// also reported each time it can take more output again. A wake-up is
// watched level-triggered: once woken, every wait reports it.
#pragma once

#include <cstdint>

namespace platform {

// CreatePoller() returns a new poller descriptor (close-on-exec), or -errno.
int CreatePoller();

// WatchInput() starts reporting input on socket `fd` under `tag`. Returns
// 0 or -errno. Closing the socket ends the watch.
int WatchInput(int poller, int fd, uint64_t tag);

// WatchOutput() also reports socket `fd`, watched for input under `tag`,
// each time it becomes writable, under the same tag. A socket that is
// writable already is reported at once. Returns 0 or -errno.
int WatchOutput(int poller, int fd, uint64_t tag);

// WatchWakeup() reports `fd` (a wake-up's read end, below) under `tag` for
// as long as it is readable. Returns 0 or -errno.
int WatchWakeup(int poller, int fd, uint64_t tag);

// Unwatch() stops reporting `fd` before it is closed.
void Unwatch(int poller, int fd);

// A report: the tag a socket is watched under, and whether the peer had
// already ended its sending side (or reset the connection) when the report
// was made: its end may then wait behind bytes still to be read, with no
// report of its own to come.
// No member initializers: a wait's array of them is filled, not cleared.
struct Report {
  uint64_t tag;
  bool peer_closed;
};

// The most reports one wait returns.
inline constexpr int kMaxReports = 64;

// WaitReady() waits up to `timeout_ms` (-1: without limit) for reports and
// takes up to `capacity` (at most kMaxReports) of those there are, each
// socket at most once; a signal does not end the wait. Returns how many
// were stored in `reports` (> 0), 0 when the time ran out, or -errno when
// the wait failed (a bad poller).
int WaitReady(int poller, int timeout_ms, Report* reports, int capacity);

// A wake-up: one eventfd on Linux (both ends the same descriptor), a pipe
// on macOS. Once woken it stays readable until it is cleared.
struct Wakeup {
  int read_fd = -1;
  int write_fd = -1;
};
// The descriptors a wake-up holds.
#if defined(__APPLE__)
constexpr int kWakeupDescriptors = 2;
#else
constexpr int kWakeupDescriptors = 1;
#endif
// CreateWakeup() fills `out` (close-on-exec, non-blocking). Returns 0 or
// -errno.
int CreateWakeup(Wakeup* out);
// Wake() makes the wake-up readable; nothing for one never created.
void Wake(const Wakeup& wakeup);
// ClearWakeup() makes it unreadable again, however often it was woken.
void ClearWakeup(const Wakeup& wakeup);
// CloseWakeup() closes its descriptors.
void CloseWakeup(Wakeup* wakeup);

}  // namespace platform
