// Confirming a claimed pairing: the relay issues the desktop's capability for
// the new route, the token goes to the secret store, and the pairing becomes a
// saved device whose relay worker then starts.
#include <algorithm>

#include "pairing_steps.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {

using remote::RemoteState;

json::Value confirm_request_body(const std::string& route_id, const std::string& pairing_id,
                                 const std::string& desktop_confirm_token, const std::string& mobile_public_key) {
  return json::Value::object({
      {"approve", true},
      {"desktop_confirm_token", desktop_confirm_token},
      {"mobile_public_key", mobile_public_key},
      {"pairing_id", pairing_id},
      {"route_id", route_id},
  });
}

Result<json::Value> commit_confirmed_pairing(remote::RemoteService& service, std::string route_id,
                                             std::string mobile_public_key, std::string mobile_key_id,
                                             std::string capability_key_id) {
  auto& inner = *service.inner();
  return inner.with_state([&](RemoteState& s) -> Result<json::Value> {
    // Only the route is compared: a refresh in between keeps it, while a
    // cancel, a new start or switching Remote off removes it.
    if (!s.active_pairing || s.active_pairing->route_id != route_id)
      return fail("Remote pairing changed while confirming");
    remote::PersistedRemoteState copy = remote::clone_remote_state(s.persisted);
    remote::PersistedDevice device;  // defaults are those of a fresh pairing
    device.route_id = std::move(route_id);
    device.paired_at_ms = inner.now_ms();
    device.peer_identity_public_key = std::move(mobile_public_key);
    device.peer_key_id = std::move(mobile_key_id);
    device.local_capability_key_id = std::move(capability_key_id);
    copy.devices.push_back(std::move(device));
    VELMORA_TRY(inner.store().save_remote_state_file(copy));
    s.persisted = std::move(copy);
    s.active_pairing.reset();
    return remote::build_state_view(s);
  });
}

void discard_uncommitted_capability(remote::RemoteInner& inner, const std::string& route_id) {
  // The check and the delete share one hold of the lock, so no commit can
  // save a device of this route between them.
  (void)inner.with_state([&](RemoteState& s) -> Status {
    const bool paired = std::any_of(s.persisted.devices.begin(), s.persisted.devices.end(),
                                    [&](const remote::PersistedDevice& d) { return d.route_id == route_id; });
    if (!paired) (void)inner.protected_storage().delete_capability_secret(route_id);
    return success();
  });
}

}  // namespace velmora::pairing
