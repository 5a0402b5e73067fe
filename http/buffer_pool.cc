#include "http/buffer_pool.h"

#include <mutex>
#include <vector>

#include "platform/memory.h"

namespace http {
namespace {

// Blocks each thread keeps at hand, so that the blocks a worker takes and
// gives back for every request need no lock.
constexpr size_t kThreadBlocks = 4;

struct FreeList {
  std::mutex mu;
  std::vector<char*> blocks;
};

FreeList& Blocks() {
  static FreeList* list = new FreeList;  // lives for the whole process
  return *list;
}

void ReleaseShared(char* block) {
  FreeList& list = Blocks();
  {
    std::lock_guard<std::mutex> lock(list.mu);
    if (list.blocks.size() < BufferPool::kMaxFreeBlocks) {
      list.blocks.push_back(block);
      return;
    }
  }
  delete[] block;
}

// A thread's blocks go to the shared list when the thread ends.
struct ThreadBlocks {
  char* blocks[kThreadBlocks];
  size_t count = 0;
  ~ThreadBlocks() {
    while (count > 0) ReleaseShared(blocks[--count]);
  }
};

ThreadBlocks& AtHand() {
  thread_local ThreadBlocks at_hand;
  return at_hand;
}

}  // namespace

char* BufferPool::Acquire() {
  ThreadBlocks& at_hand = AtHand();
  if (at_hand.count > 0) return at_hand.blocks[--at_hand.count];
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
  ThreadBlocks& at_hand = AtHand();
  if (at_hand.count < kThreadBlocks) {
    at_hand.blocks[at_hand.count++] = block;
    return;
  }
  ReleaseShared(block);
}

void BufferPool::ReleaseIdle() {
  std::vector<char*> blocks;
  {
    FreeList& list = Blocks();
    std::lock_guard<std::mutex> lock(list.mu);
    blocks.swap(list.blocks);
  }
  for (char* block : blocks) delete[] block;
  blocks = std::vector<char*>();  // its storage too, before the trim
  platform::ReturnFreedMemory();
}

size_t BufferPool::FreeBlocks() {
  FreeList& list = Blocks();
  std::lock_guard<std::mutex> lock(list.mu);
  return list.blocks.size();
}

}  // namespace http
