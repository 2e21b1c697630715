// The Linux sleep inhibitor: a systemd-logind "sleep" lock in mode "block",
// held as the file descriptor logind hands out and released by closing it.
#pragma once

#include <memory>

#include "velmora/platform/sleep_inhibitor.hpp"

namespace velmora::platform_linux {

// Connects to the system bus lazily, at the first acquire. Calls on the bus
// time out after a few seconds.
std::unique_ptr<platform::SleepInhibitor> make_logind_sleep_inhibitor();

}  // namespace velmora::platform_linux
