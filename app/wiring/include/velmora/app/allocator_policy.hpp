// The allocator policy of the velmora process, which only its start-up sets:
// it holds for every library in the process.
#pragma once

#include <cstddef>

#include "velmora/common/result.hpp"

namespace velmora::app {

// Blocks of at least this size get a mapping of their own.
inline constexpr std::size_t LARGE_BLOCK_BYTES = 128 * 1024;

// Every block of LARGE_BLOCK_BYTES or more gets a mapping of its own, which
// goes back to the system as the block is freed. glibc's default raises its
// threshold to the largest mapped block freed so far, so that the local agent
// server's messages (up to 16 MiB each) and what is parsed from them later
// land in its heaps, which keep the freed memory: one turn of large messages
// left the process hundreds of MiB larger for good. Fixing the threshold ends
// that adjustment (of the heap trim threshold too). The cost: a mapping and
// an unmapping per large block. Call first in `main`, before any thread
// starts.
Status keep_large_blocks_mapped();

}  // namespace velmora::app
