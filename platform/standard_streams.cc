#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool ReserveStandardDescriptors(const char* placeholder) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int flags = (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY;
    int got;
    do {
      got = ::open(placeholder, flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    // The lowest free number is taken, and the lower standard ones are open
    // by now, so `got` is `fd`; anything else is moved there.
    if (got != fd) {
      int moved = ::dup2(got, fd);
      ::close(got);
      if (moved != fd) return false;
    }
  }
  return true;
}

}  // namespace platform
