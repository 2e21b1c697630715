// The Linux single-instance guard: an flock'd lock file and a Unix socket in
// a private runtime folder.
#pragma once

#include <functional>

#include "velmora/platform/instance_guard.hpp"

namespace velmora::platform_linux {

// A platform::InstanceClaimer.
Result<platform::InstanceClaim> claim_single_instance(
    const platform::InstanceOptions& options, const platform::SecondStart& self,
    std::function<void(platform::SecondStart)> on_second_start);

}  // namespace velmora::platform_linux
