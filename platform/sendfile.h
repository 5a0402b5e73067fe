// The kernel's file-to-socket transfer.
#pragma once

#include <cstdint>

namespace platform {

// SendFileToSocket() sends up to `count` bytes of the open file `file_fd`,
// from its current offset (which it advances), to the socket `sock`.
// Returns the bytes sent: fewer than `count` when the file ended or a read
// of it failed first; -1 when writing to the socket failed. On Linux the
// transfer has no per-call SIGPIPE guard, so it must run on a thread that
// blocks SIGPIPE (BlockPipeSignalInThisThread); on macOS the socket's
// SO_NOSIGPIPE is the guard.
int64_t SendFileToSocket(int sock, int file_fd, int64_t count);

}  // namespace platform
