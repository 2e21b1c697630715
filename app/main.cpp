// The velmora executable: the desktop shell's start-up over the Linux layers.
#include "velmora/app/allocator_policy.hpp"
#include "velmora/app/linux_platform.hpp"
#include "velmora/common/log.hpp"

int main(int argc, char** argv) {
  if (auto mapped = velmora::app::keep_large_blocks_mapped(); !mapped)
    velmora::log_line("[velmora] ", mapped.error());
  velmora::shell::desktop_main(argc, argv, velmora::app::linux_desktop_platform());
}
