// Readiness of many sockets at once: epoll on Linux, kqueue on macOS.
//
// Connection sockets are watched edge-triggered for input: a wait reports a
// socket once each time new bytes (or its end) arrive after the last report,
// so a reader that stopped short of a full buffer may wait for the next
// report without missing bytes. The wake-up pipe is watched level-triggered:
// once written, every wait reports it until it is drained.
#pragma once

#include <cstdint>

namespace platform {

// CreatePoller() returns a new poller descriptor (close-on-exec), or -errno.
int CreatePoller();

// WatchInput() starts reporting input on socket `fd` under `tag`. Returns
// 0 or -errno. Closing the socket ends the watch.
int WatchInput(int poller, int fd, uint64_t tag);

// WatchWakeup() reports `fd` (the read end of a pipe) under `tag` for as
// long as it has bytes. Returns 0 or -errno.
int WatchWakeup(int poller, int fd, uint64_t tag);

// Unwatch() stops reporting `fd` before it is closed.
void Unwatch(int poller, int fd);

// WaitReady() waits up to `timeout_ms` (-1: without limit) for one report.
// Returns 1 with `*tag` set, or 0 when the time ran out or a signal came.
// `*peer_closed` tells whether the peer had already ended its sending side
// (or reset the connection) when the report was made: its end may then wait
// behind bytes still to be read, with no report of its own to come.
int WaitReady(int poller, int timeout_ms, uint64_t* tag, bool* peer_closed);

// MakeWakePipe() creates a pipe (close-on-exec, non-blocking ends) in
// `fds` (read end, write end). Returns 0 or -errno.
int MakeWakePipe(int fds[2]);

}  // namespace platform
