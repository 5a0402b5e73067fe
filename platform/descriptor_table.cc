#include "platform/descriptor_table.h"

#if defined(__linux__)

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int GrowDescriptorTable() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -errno;
  const rlim_t most = kMostReservedDescriptors;
  const rlim_t room = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > most ? most : limit.rlim_cur;
  if (room == 0) return 0;
  // A copy at the lowest free number from the last one up: the table grows
  // to hold that number. (F_DUPFD, not dup2(), which would close a
  // descriptor that is open there.) No free number there (EMFILE): they are
  // all open, so the table holds them already.
  int err = EBADF;
  for (int source = STDIN_FILENO; source <= STDERR_FILENO; ++source) {
    const int copy = ::fcntl(source, F_DUPFD_CLOEXEC, static_cast<int>(room - 1));
    if (copy >= 0) {
      ::close(copy);
      return 0;
    }
    err = errno;
    if (err == EMFILE) return 0;
    if (err != EBADF) break;
  }
  return -err;
}

}  // namespace platform

#else  // no table to grow ahead here

namespace platform {

int GrowDescriptorTable() { return 0; }

}  // namespace platform

#endif
