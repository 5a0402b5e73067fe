#include "platform/cpus.h"

#include <cerrno>

#if defined(__linux__)
#include <sched.h>
#include <sys/socket.h>
#endif

namespace platform {

#if defined(__linux__)

std::vector<int> UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

int PinThisThread(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return -EINVAL;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0 ? 0 : -errno;
}

int IncomingCpu(int fd) {
  int cpu = -1;
  socklen_t size = sizeof cpu;
  if (::getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &size) != 0) return -1;
  return cpu;
}

#else

std::vector<int> UsableCpus() { return {}; }

int PinThisThread(int) { return -ENOTSUP; }

int IncomingCpu(int) { return -1; }

#endif

}  // namespace platform
