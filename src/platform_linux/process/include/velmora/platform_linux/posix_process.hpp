// The Linux process launcher: fork and execve with a prepared argument vector
// and environment, standard input on /dev/null, every other inherited
// descriptor closed, and optionally PR_SET_PDEATHSIG.
#pragma once

#include <memory>

#include "velmora/platform/process.hpp"

namespace velmora::platform_linux {

std::unique_ptr<platform::ProcessLauncher> make_posix_process_launcher();

}  // namespace velmora::platform_linux
