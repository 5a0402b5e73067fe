/*
 * Wraps the system calls for thread affinity, a socket's incoming CPU and a thread's CPU use;
 * outside Linux, stubs report that nothing is known. A ThreadTimer must be filled by the thread it
 * describes, and other threads then pass it to the two reading functions.
 */
#include "platform/cpus.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include <string>
#include <string_view>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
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
  // CPU_SET needs an index within the fixed-size set, so other values are refused first.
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

bool ThisThreadTimer(ThreadTimer* timer) {
#if defined(__linux__)
  // Elsewhere tid stays -1.
  timer->tid = static_cast<int>(::syscall(SYS_gettid));
#endif
  return pthread_getcpuclockid(pthread_self(), &timer->cpu_clock) == 0;
}

int64_t ThreadCpuNanos(const ThreadTimer& timer) {
  struct timespec now;
  if (clock_gettime(timer.cpu_clock, &now) != 0) return -1;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool ThreadRunnable(const ThreadTimer& timer) {
#if defined(__linux__)
  // "tid (name) S ...": the state follows the last ')'.
  if (timer.tid < 0) return false;
  const std::string path = "/proc/self/task/" + std::to_string(timer.tid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  // A failed read gives an empty view, which ends as "not runnable".
  const std::string_view stat(text, n > 0 ? static_cast<size_t>(n) : 0);
  // Searches from the end because the name may itself contain ')': in "7 (a) b) R" the last one is
  // followed by a space and the state.
  const size_t close_paren = stat.rfind(')');
  return close_paren != std::string_view::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'R';
#else
  (void)timer;
  return false;
#endif
}

}  // namespace platform
