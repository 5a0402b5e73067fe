// The shared free list of buffer blocks: bounded, and emptied by the idle
// release.
#include "http/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace http {
namespace {

// Takes `count` blocks and gives them all back, as a burst of connections
// ending together does.
void Burst(size_t count) {
  std::vector<char*> blocks;
  for (size_t i = 0; i < count; ++i) {
    blocks.push_back(BufferPool::Acquire());
    std::memset(blocks.back(), 'x', BufferPool::kBlockSize);  // each is a whole block
  }
  for (char* block : blocks) BufferPool::Release(block);
}

TEST(BufferPoolTest, FreeListKeepsAFewDozenAndIdleReleaseEmptiesIt) {
  for (size_t burst : {size_t{10}, size_t{100}, size_t{3000}}) {
    SCOPED_TRACE(burst);
    Burst(burst);
    // Some are kept for the next burst, a few dozen at most.
    EXPECT_GT(BufferPool::FreeBlocks(), 0u);
    EXPECT_LE(BufferPool::FreeBlocks(), 64u);
    BufferPool::ReleaseIdle();
    EXPECT_EQ(BufferPool::FreeBlocks(), 0u);
  }
}

}  // namespace
}  // namespace http
