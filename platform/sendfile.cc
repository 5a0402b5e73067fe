#include "platform/sendfile.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#if defined(__APPLE__)
#include <sys/socket.h>
#include <sys/uio.h>
#else
#include <sys/sendfile.h>
#endif

namespace platform {
namespace {

// Errors of the file end the body where it stops; every other error
// (a reset, a timed-out or unreachable peer, a network gone down) is a
// failed write that ends the reply.
bool IsFileError(int err) {
#if defined(__APPLE__)
  return err == EIO || err == ENXIO || err == ENOTSUP;
#else
  // EINVAL and EOVERFLOW: a file the kernel cannot transfer from.
  return err == EIO || err == ENXIO || err == ENOTSUP || err == EINVAL || err == EOVERFLOW;
#endif
}

}  // namespace

#if defined(__APPLE__)

int64_t SendFileToSocket(int sock, int file_fd, int64_t count) {
  off_t offset = ::lseek(file_fd, 0, SEEK_CUR);
  if (offset < 0) return 0;
  int64_t sent = 0;
  int result = 0;
  while (sent < count) {
    off_t len = count - sent;
    int r = ::sendfile(file_fd, sock, offset + sent, &len, nullptr, 0);
    sent += len;
    if (r == 0 && len == 0) break;  // end of file
    if (r != 0 && errno != EINTR && errno != EAGAIN) {
      result = IsFileError(errno) ? 0 : -1;
      break;
    }
  }
  ::lseek(file_fd, offset + sent, SEEK_SET);
  return result < 0 ? -1 : sent;
}

#else

int64_t SendFileToSocket(int sock, int file_fd, int64_t count) {
  constexpr int64_t kMaxStep = 0x7ffff000;  // Linux transfers at most this per call
  int64_t sent = 0;
  while (sent < count) {
    int64_t step = count - sent < kMaxStep ? count - sent : kMaxStep;
    ssize_t n = ::sendfile(sock, file_fd, nullptr, static_cast<size_t>(step));
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == 0) break;  // end of file
    if (errno == EINTR || errno == EAGAIN) continue;
    if (!IsFileError(errno)) return -1;
    break;
  }
  return sent;
}

#endif

}  // namespace platform
