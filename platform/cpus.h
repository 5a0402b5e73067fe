// Which CPUs a thread runs on: the CPUs this process may use, pinning a
// thread to one of them, and the CPU that handles a connection's packets.
// Linux has all three; elsewhere (macOS) there is no pinning and no
// incoming CPU, and the callers keep one queue for every CPU.
#pragma once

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

}  // namespace platform
