#include "http/buffer_pool.h"

#include <mutex>
#include <vector>

namespace http {
namespace {

// Blocks kept for reuse beyond this are freed.
constexpr size_t kMaxFreeBlocks = 1024;

struct FreeList {
  std::mutex mu;
  std::vector<char*> blocks;
};

FreeList& Blocks() {
  static FreeList* list = new FreeList;  // lives for the whole process
  return *list;
}

}  // namespace

char* BufferPool::Acquire() {
  FreeList& list = Blocks();
  {
    std::lock_guard<std::mutex> lock(list.mu);
    if (!list.blocks.empty()) {
      char* block = list.blocks.back();
      list.blocks.pop_back();
      return block;
    }
  }
  return new char[kBlockSize];
}

void BufferPool::Release(char* block) {
  if (block == nullptr) return;
  FreeList& list = Blocks();
  {
    std::lock_guard<std::mutex> lock(list.mu);
    if (list.blocks.size() < kMaxFreeBlocks) {
      list.blocks.push_back(block);
      return;
    }
  }
  delete[] block;
}

}  // namespace http
