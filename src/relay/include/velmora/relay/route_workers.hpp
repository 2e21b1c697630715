// Brings the relay workers in line with the Remote state: one worker per
// paired phone while Remote is enabled, none otherwise.
#pragma once

#include <memory>

#include "velmora/common/result.hpp"

namespace velmora {
class AppHandle;
class Runtime;
}  // namespace velmora

namespace velmora::remote {
class RemoteService;
}

namespace velmora::relay {

// Starts missing workers on the runtime and cancels those of routes no longer
// paired; never waits for a connection. Fails with the service's
// unavailable_reason when it is set. Any thread.
Status sync_route_workers(const std::shared_ptr<remote::RemoteService>& service, AppHandle& app, Runtime& runtime);

}  // namespace velmora::relay
