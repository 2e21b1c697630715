// Interim until the relay subsystem lands: no workers are started.
#include "velmora/relay/route_workers.hpp"

#include "velmora/remote_state/remote_service.hpp"

namespace velmora::relay {

Status sync_route_workers(const std::shared_ptr<remote::RemoteService>& service, AppHandle&, Runtime&) {
  if (const auto& reason = remote::unavailable_reason(*service)) return fail(*reason);
  return success();
}

}  // namespace velmora::relay
