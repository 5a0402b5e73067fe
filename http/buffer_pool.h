// Shared 4096-byte blocks for the connections' read and write buffers.
//
// A connection holds its buffers only while it has bytes in them: an idle
// keep-alive connection gives them back, so thousands of idle connections
// cost no buffer memory, while an active one still has its own 4096-byte
// read and write buffers for as long as it uses them. Each thread keeps a
// few free blocks at hand, so a worker serving request after request takes
// and gives back its blocks without a lock; beyond those, a shared list
// keeps at most kMaxFreeBlocks, enough for a burst of requests, and frees
// the rest. ReleaseIdle() empties the shared list when the server has gone
// idle and returns the freed memory to the system.
#pragma once

#include <cstddef>

namespace http {

class BufferPool {
 public:
  static constexpr size_t kBlockSize = 4096;
  // Free blocks the shared list keeps; blocks given back beyond it are freed.
  static constexpr size_t kMaxFreeBlocks = 32;
  // Acquire() returns a block of kBlockSize bytes (never null).
  static char* Acquire();
  // Release() gives a block back; null is ignored.
  static void Release(char* block);
  // ReleaseIdle() frees the shared list's blocks, then has the allocator
  // return freed memory to the system (platform::ReturnFreedMemory). The
  // blocks that threads keep at hand stay with them.
  static void ReleaseIdle();
  // The blocks in the shared list now.
  static size_t FreeBlocks();
};

}  // namespace http
