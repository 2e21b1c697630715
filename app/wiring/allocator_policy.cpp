/*
 * Fixes glibc's mmap threshold at LARGE_BLOCK_BYTES; mallopt returning anything but 1 becomes a
 * failed Status.
 */
#include "velmora/app/allocator_policy.hpp"

#include <malloc.h>

namespace velmora::app {

Status keep_large_blocks_mapped() {
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES)) != 1)
    return fail("the allocator kept its own threshold for large blocks");
  return success();
}

}  // namespace velmora::app
