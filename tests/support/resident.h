// What this process holds in memory as the kernel counts it, and heap
// memory freed where the allocator cannot give it back by itself: for
// tests of giving freed memory back (platform::ReturnFreedMemory).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace support {

// The resident set of this process in bytes (/proc/self/statm); 0 where
// it cannot be read.
inline size_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const bool read = std::fscanf(statm, "%lu %lu", &size, &resident) == 2;
  std::fclose(statm);
  return read ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// `bytes` of small blocks, each written to (so resident), then all freed
// but the last: the freed ones lie below a block still in use, so the
// allocator keeps them (free() gives back only the top of its heap) until
// it is asked to give back free pages inside the heap.
class FreedHeap {
 public:
  static constexpr size_t kBlock = 1024;
  explicit FreedHeap(size_t bytes) {
    std::vector<char*> blocks;
    blocks.reserve(bytes / kBlock);
    for (size_t i = 0; i < bytes / kBlock; ++i) {
      auto* block = static_cast<char*>(std::malloc(kBlock));
      if (block == nullptr) break;
      for (size_t at = 0; at < kBlock; at += 64) block[at] = static_cast<char>(i);
      blocks.push_back(block);
    }
    if (blocks.empty()) return;
    last_ = blocks.back();
    blocks.pop_back();
    for (char* block : blocks) std::free(block);
  }
  ~FreedHeap() { std::free(last_); }
  FreedHeap(const FreedHeap&) = delete;
  FreedHeap& operator=(const FreedHeap&) = delete;

 private:
  char* last_ = nullptr;
};

}  // namespace support
