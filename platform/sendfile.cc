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
      result = (errno == EPIPE || errno == ENOTCONN || errno == ECONNRESET) ? -1 : 0;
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
    // Errors of the socket end the reply; errors of the file end the body.
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ENOTSOCK) return -1;
    break;
  }
  return sent;
}

#endif

}  // namespace platform
