// Revoking a paired phone: a signed request asks the relay to revoke the
// phone's key on its route; then the device, its tasks and its capability
// entry go, and its relay worker stops.
#include <algorithm>

#include "pairing_steps.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {

using remote::RemoteState;

std::string revocation_request_body(const std::string& route_id, const std::string& target_key_id) {
  return json::write(json::Value::object({
      {"route_id", route_id},
      {"target_key_id", target_key_id},
      {"target_role", "mobile"},
  }));
}

Result<json::Value> remove_revoked_device(remote::RemoteInner& inner, const std::string& route_id) {
  return inner.with_state([&](RemoteState& s) -> Result<json::Value> {
    // The file loses the device before the secret store loses its entry, and
    // gets it back if the delete fails: a listed device always has its entry.
    remote::PersistedRemoteState working = remote::clone_remote_state(s.persisted);
    std::erase_if(working.devices, [&](const remote::PersistedDevice& d) { return d.route_id == route_id; });
    std::erase_if(working.tasks, [&](const remote::PersistedRemoteTask& t) { return t.route_id == route_id; });
    VELMORA_TRY(inner.store().save_remote_state_file(working));
    if (auto deleted = inner.protected_storage().delete_capability_secret(route_id); !deleted.ok()) {
      // The state in memory was never changed; it is the backup to restore.
      (void)inner.store().save_remote_state_file(s.persisted);
      return std::move(deleted).take_error();
    }
    s.persisted = std::move(working);
    s.online_routes.erase(route_id);
    s.busy_routes.erase(route_id);
    return remote::build_state_view(s);
  });
}

}  // namespace velmora::pairing
