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

int64_t SendFileNow(int sock, int file_fd, int64_t* offset, int64_t count) {
  // A length of 0 asks macOS to send up to the end of the file.
  if (count <= 0) return 0;
  off_t at = offset != nullptr ? *offset : ::lseek(file_fd, 0, SEEK_CUR);
  if (at < 0) return 0;
  for (;;) {
    off_t len = count;
    int r = ::sendfile(file_fd, sock, at, &len, nullptr, 0);
    const int err = errno;
    if (len > 0) {  // some bytes went, also when it then stopped
      if (offset != nullptr) {
        *offset = at + len;
      } else {
        ::lseek(file_fd, at + len, SEEK_SET);
      }
      return len;
    }
    if (r == 0) return 0;  // end of file
    if (err == EINTR) continue;
    if (err == EAGAIN) return kTransferNotReady;
    return IsFileError(err) ? 0 : -1;
  }
}

#else

int64_t SendFileNow(int sock, int file_fd, int64_t* offset, int64_t count) {
  constexpr int64_t kMaxStep = 0x7ffff000;  // Linux transfers at most this per call
  const size_t step = static_cast<size_t>(count < kMaxStep ? count : kMaxStep);
  for (;;) {
    off_t at = offset != nullptr ? static_cast<off_t>(*offset) : 0;
    ssize_t n = ::sendfile(sock, file_fd, offset != nullptr ? &at : nullptr, step);
    if (n >= 0) {
      if (offset != nullptr) *offset = at;
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return kTransferNotReady;
    return IsFileError(errno) ? 0 : -1;
  }
}

#endif

}  // namespace platform
