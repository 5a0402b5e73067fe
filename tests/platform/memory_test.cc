// Giving freed memory back to the system, seen from the kernel's count of
// resident memory: what the release cannot fake.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include "tests/support/resident.h"
#include "tests/support/sanitized.h"

namespace platform {
namespace {

TEST(MemoryTest, FreedSmallBlocksLeaveTheResidentSet) {
  if (support::kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory its own way";
  constexpr size_t kBytes = size_t{64} << 20;
  const size_t at_rest = support::ResidentBytes();
  ASSERT_GT(at_rest, 0u);
  support::FreedHeap freed(kBytes);
  const size_t held = support::ResidentBytes();
  // Freed but still resident: what the release is for.
  ASSERT_GT(held, at_rest + kBytes / 2);
  ReturnFreedMemory();
  EXPECT_LT(support::ResidentBytes(), held - kBytes / 2);
}

}  // namespace
}  // namespace platform
