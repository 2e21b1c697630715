// Interim until Remote state and pairing land: only the stand-by service exists.
#include "velmora/pairing/remote_commands.hpp"

#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {
namespace {

// Every command but the pairing-code copy answers with this: the service's unavailable reason when
// it has one, otherwise a fixed lock-unavailable text, so none of them reaches Remote state.
Result<json::Value> standby(const ServicePtr& service) {
  if (const auto& reason = remote::unavailable_reason(*service)) return fail(*reason);
  return fail("Remote state lock is unavailable");
}

}  // namespace

Result<json::Value> remote_get_state(const ServicePtr& s) { return standby(s); }
Result<json::Value> remote_set_enabled(AppHandle&, Runtime&, const ServicePtr& s, bool) { return standby(s); }
Result<json::Value> remote_start_pairing(AppHandle&, const ServicePtr& s) { return standby(s); }
Result<json::Value> remote_refresh_pairing(AppHandle&, const ServicePtr& s) { return standby(s); }
Result<json::Value> remote_confirm_pairing(AppHandle&, Runtime&, const ServicePtr& s) { return standby(s); }
Result<json::Value> remote_cancel_pairing(AppHandle&, const ServicePtr& s) { return standby(s); }
// Fails with the same text as an absent pairing without looking at the service, so it never
// reports an unavailable reason.
Result<json::Value> remote_copy_pairing_code(AppHandle&, const ServicePtr&) {
  return fail("No active Remote pairing code");
}
Result<json::Value> remote_revoke_device(AppHandle&, Runtime&, const ServicePtr& s, const std::string&) {
  return standby(s);
}

}  // namespace velmora::pairing
