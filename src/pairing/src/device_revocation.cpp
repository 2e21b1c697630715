// Revoking a paired phone: a signed request asks the relay to revoke the
// phone's key on its route; then the device, its tasks and its capability
// entry go, and its relay worker stops.
#include <algorithm>

#include "pairing_steps.hpp"
#include "velmora/common/app_handle.hpp"
#include "velmora/pairing/relay_requests.hpp"
#include "velmora/pairing/remote_commands.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/relay/relay_https.hpp"
#include "velmora/relay/relay_signing.hpp"
#include "velmora/relay/route_workers.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/secret_text.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {

using remote::RemoteState;

namespace {

constexpr std::string_view kRevokePath = "/v1/devices/revoke";

// The signed headers carry the bearer token: wiped on every path.
class WipeHeadersOnExit {
 public:
  explicit WipeHeadersOnExit(relay::RelayHeaders& headers) : headers_(headers) {}
  ~WipeHeadersOnExit() {
    for (auto& [name, value] : headers_) remote::wipe_text(value);
  }
  WipeHeadersOnExit(const WipeHeadersOnExit&) = delete;
  WipeHeadersOnExit& operator=(const WipeHeadersOnExit&) = delete;

 private:
  relay::RelayHeaders& headers_;
};

// Success when the relay revoked the phone's key on the route, or no longer
// knows the route (404, whose body is not looked at).
Status check_revocation_reply(const relay::RelayHttpResult& reply, const std::string& target_key_id) {
  using Outcome = relay::RelayHttpResult::Outcome;
  if (reply.outcome == Outcome::unreachable) return fail("Relay revocation is unreachable");
  if (reply.status == 404) return success();
  if (reply.status < 200 || reply.status > 299) return fail("Relay revocation failed");
  if (reply.outcome == Outcome::too_large) return fail("Relay response is too large");
  if (reply.outcome == Outcome::read_failed) return fail("Relay revocation response failed");
  auto body = json::parse(reply.body);
  if (!body.ok()) return fail("invalid Relay revocation response");
  VELMORA_TRY(expect_relay_fields(*body, {"status", "role", "key_id"}));
  auto is = [&](std::string_view name, std::string_view expected) {
    const json::Value* member = body->find(name);
    return member->is_string() && member->as_string() == expected;
  };
  if (!is("status", "revoked") || !is("role", "mobile") || !is("key_id", target_key_id))
    return fail("Relay revocation response mismatch");
  return success();
}

// Steps up to the relay's answer; nothing local changes here.
Status revoke_at_relay(RemoteRuntime& remote_runtime, const std::string& route_id) {
  auto& inner = *remote_runtime.service()->inner();
  auto device = remote::get_device(inner, route_id);
  if (!device.ok()) return std::move(device).take_error();
  auto loaded = inner.protected_storage().load_capability_secret(route_id);
  if (!loaded.ok()) return std::move(loaded).take_error();
  if (!*loaded) return fail("Remote capability is unavailable");
  std::string& token = (*loaded)->token;
  remote::WipeTextOnExit wipe_token(token);

  relay::RelayHttpRequest request{
      "POST", std::string(kRevokePath), {}, revocation_request_body(route_id, device->peer_key_id)};
  WipeHeadersOnExit wipe_headers(request.headers);
  auto signed_headers = relay::sign_relay_request("POST", kRevokePath, route_id, "desktop", request.body,
                                                  token, inner.keys().identity_seed);
  if (!signed_headers.ok()) return std::move(signed_headers).take_error();
  request.headers = std::move(*signed_headers);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  return check_revocation_reply(relay::relay_https_client(remote_runtime.workers())->send(request),
                                device->peer_key_id);
}

}  // namespace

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
    std::erase_if(working.tasks,
                  [&](const remote::PersistedRemoteTask& t) { return t.route_id == route_id; });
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

Result<json::Value> remote_revoke_device(AppHandle& app, Runtime&, RemoteRuntime& remote_runtime,
                                         const std::string& device_id) {
  const ServicePtr& service = remote_runtime.service();
  if (const auto& reason = remote::unavailable_reason(*service)) return fail(*reason);
  if (!remote::decode_b64_key32(device_id)) return fail("invalid Remote device ID");
  // No Remote lock is held while the relay is asked.
  VELMORA_TRY(revoke_at_relay(remote_runtime, device_id));
  auto view = remove_revoked_device(*service->inner(), device_id);
  if (!view.ok()) return view;
  // The worker lock is taken only after the state lock was released.
  remote_runtime.workers().stop(device_id);
  remote::emit_remote_state_changed(app, *view);
  return view;
}

}  // namespace velmora::pairing
