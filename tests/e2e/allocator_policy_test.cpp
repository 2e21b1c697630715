// The allocator policy velmora sets at start-up: a large block is mapped for
// itself and unmapped as it is freed, the first time and every time after
// (glibc's default keeps later ones in its heaps once one was freed).
#include "velmora/app/allocator_policy.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

namespace velmora::app {
namespace {

// The bytes of blocks that have a mapping of their own.
std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

TEST(AllocatorPolicy, LargeBlocksAreMappedAndGivenBackEveryTime) {
  ASSERT_TRUE(keep_large_blocks_mapped().ok());
  // The smallest large block, and one message of the local agent server.
  for (const std::size_t size : {LARGE_BLOCK_BYTES, std::size_t{16} << 20}) {
    for (int round = 0; round < 3; ++round) {
      const std::size_t before = mapped_bytes();
      void* block = std::malloc(size);
      ASSERT_NE(block, nullptr);
      asm volatile("" : : "r"(block) : "memory");  // kept, not folded away
      EXPECT_GE(mapped_bytes(), before + size) << size << " bytes, round " << round;
      std::free(block);
      EXPECT_EQ(mapped_bytes(), before) << size << " bytes, round " << round;
    }
  }
}

}  // namespace
}  // namespace velmora::app
