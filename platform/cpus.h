// Which CPUs a thread runs on: the CPUs this process may use, pinning a
// thread to one of them, the CPU that handles a connection's packets, and
// how much CPU time a thread has used.
// Linux has all three; elsewhere (macOS) there is no pinning and no
// incoming CPU, and the callers keep one queue for every CPU.
#pragma once

#include <time.h>

#include <cstdint>
#include <vector>

namespace platform {

// UsableCpus() lists, in ascending order, the CPUs the calling thread may
// run on; empty where the system does not say (or does not let a thread be
// pinned).
std::vector<int> UsableCpus();

// PinThisThread() keeps the calling thread on `cpu` from now on. Returns 0
// or -errno (-ENOTSUP where threads cannot be pinned).
int PinThisThread(int cpu);

// IncomingCpu() is the CPU whose kernel path last handled a packet of the
// connected socket `fd`: on loopback, the CPU the peer ran on when it sent.
// -1 when unknown.
int IncomingCpu(int fd);

// A thread's use of the CPU, readable by other threads while it lives:
// the CPU time it has used (in the kernel too), and, where the system
// tells (Linux), whether it is running or ready to run right now. A thread
// that waits in a call is neither; one that works is ready to run even
// while a loaded system keeps it from a CPU.
struct ThreadTimer {
  clockid_t cpu_clock{};
  int tid = -1;  // Linux: the thread's id, for its state
};
// ThisThreadTimer() fills `timer` for the calling thread. False when there
// is no way to tell.
bool ThisThreadTimer(ThreadTimer* timer);
// ThreadCpuNanos() reads its CPU time: nanoseconds so far, or -1.
int64_t ThreadCpuNanos(const ThreadTimer& timer);
// ThreadRunnable() is true when the thread runs or is ready to run now;
// false when it waits (or the system does not tell).
bool ThreadRunnable(const ThreadTimer& timer);

}  // namespace platform
