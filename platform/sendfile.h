// The kernel's file-to-socket transfer, on a non-blocking socket.
#pragma once

#include <cstdint>

namespace platform {

// kTransferNotReady: the socket takes no byte now.
inline constexpr int64_t kTransferNotReady = -2;

// SendFileNow() sends up to `count` bytes of the open file `file_fd` to the
// non-blocking socket `sock` without waiting for the socket: from
// `*offset`, which it advances, or with `offset` null from the file's
// current offset, which it advances. Returns the bytes sent (> 0), 0 when
// the file ended or a read of it failed before any byte went,
// kTransferNotReady when the socket takes nothing now, or -1 when writing
// to the socket failed. On Linux the transfer has no per-call SIGPIPE
// guard, so it must run on a thread that blocks SIGPIPE
// (BlockPipeSignalInThisThread); on macOS the socket's SO_NOSIGPIPE is the
// guard.
int64_t SendFileNow(int sock, int file_fd, int64_t* offset, int64_t count);

}  // namespace platform
