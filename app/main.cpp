// The velmora executable: the desktop shell's start-up over the Linux layers.
#include "velmora/app/linux_platform.hpp"

int main(int argc, char** argv) {
  velmora::shell::desktop_main(argc, argv, velmora::app::linux_desktop_platform());
}
