// Confirming a claimed pairing: the relay issues the desktop's capability for
// the new route, the token goes to the secret store, and the pairing becomes a
// saved device whose relay worker then starts.
#include <algorithm>

#include "pairing_steps.hpp"
#include "velmora/common/app_handle.hpp"
#include "velmora/pairing/relay_requests.hpp"
#include "velmora/pairing/remote_commands.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/relay/relay_https.hpp"
#include "velmora/relay/route_workers.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/secret_text.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {

using remote::RemoteState;

namespace {

// What the confirmation takes from the pairing in progress.
struct ClaimedPairing {
  std::string route_id;
  std::string pairing_id;
  std::string desktop_confirm_token;
  std::string mobile_public_key;
  std::string mobile_key_id;
};

// The relay's capability for the new route. The token is wiped on every path.
struct IssuedCapability {
  std::string token;
  std::string key_id;
  IssuedCapability() = default;
  IssuedCapability(const IssuedCapability&) = delete;
  IssuedCapability& operator=(const IssuedCapability&) = delete;
  ~IssuedCapability() { remote::wipe_text(token); }
};

Status read_confirmation(const json::Value& reply, const std::string& claimed_key_id,
                         const remote::DesktopKeys& keys, IssuedCapability& out) {
  VELMORA_TRY(expect_relay_fields(reply, {"status", "mobile_key_id", "capability"}));
  const json::Value& status = *reply.find("status");
  const json::Value& key_id = *reply.find("mobile_key_id");
  if (!status.is_string() || status.as_string() != "paired" || !key_id.is_string() ||
      key_id.as_string() != claimed_key_id)
    return fail("invalid Relay pairing confirmation");

  const json::Value& capability = *reply.find("capability");
  if (!capability.is_object()) return fail("invalid Relay capability");
  const json::Object& members = capability.as_object();
  VELMORA_TRY(expect_relay_object_fields(members, {"token", "role", "public_key", "key_id"}));
  const remote::Key32 desktop_public = remote::ed25519_public_key(keys);
  const json::Value& role = *capability.find("role");
  const json::Value& public_key = *capability.find("public_key");
  if (!role.is_string() || role.as_string() != "desktop" || !public_key.is_string() ||
      public_key.as_string() != remote::b64url_encode(desktop_public))
    return fail("Relay capability identity mismatch");

  auto token = remote::map_key32_field(members, "token");
  if (!token.ok()) return std::move(token).take_error();
  out.token = std::move(*token);
  auto capability_key_id = remote::map_id16_field(members, "key_id");
  if (!capability_key_id.ok()) return std::move(capability_key_id).take_error();
  if (*capability_key_id != remote::key_id_from_public_key(desktop_public))
    return fail("Relay capability key mismatch");
  out.key_id = std::move(*capability_key_id);
  return success();
}

}  // namespace

json::Value confirm_request_body(const std::string& route_id, const std::string& pairing_id,
                                 const std::string& desktop_confirm_token,
                                 const std::string& mobile_public_key) {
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

Result<json::Value> remote_confirm_pairing(AppHandle& app, Runtime& runtime, RemoteRuntime& remote_runtime) {
  const ServicePtr& service = remote_runtime.service();
  if (const auto& reason = remote::unavailable_reason(*service)) return fail(*reason);
  auto& inner = *service->inner();
  auto claimed = inner.with_state([](RemoteState& s) -> Result<ClaimedPairing> {
    if (!s.active_pairing) return fail("no active Remote pairing");
    const auto& p = *s.active_pairing;
    if (!p.mobile_claim) return fail("the mobile claim has not been verified");
    // The expiry is not consulted: the relay's answer decides.
    return ClaimedPairing{p.route_id, p.pairing_id, p.desktop_confirm_token,
                          p.mobile_claim->mobile_public_key, p.mobile_claim->mobile_key_id};
  });
  if (!claimed.ok()) return std::move(claimed).take_error();
  const ClaimedPairing& c = *claimed;

  auto reply = call_relay_json(
      *relay::relay_https_client(remote_runtime.workers()), "/v1/pairings/desktop-confirm",
      confirm_request_body(c.route_id, c.pairing_id, c.desktop_confirm_token, c.mobile_public_key));
  if (!reply.ok()) return std::move(reply).take_error();
  remote::WipeJsonOnExit wipe_reply(*reply);  // it holds the capability token
  IssuedCapability capability;
  VELMORA_TRY(read_confirmation(*reply, c.mobile_key_id, inner.keys(), capability));

  Status stored = [&] {
    remote::CapabilitySecret secret(std::move(capability.token));
    remote::WipeTextOnExit wipe_secret(secret.token);
    return inner.protected_storage().store_capability_secret(c.route_id, secret);
  }();
  if (!stored.ok()) return std::move(stored).take_error();

  auto view = commit_confirmed_pairing(*service, c.route_id, c.mobile_public_key, c.mobile_key_id,
                                       std::move(capability.key_id));
  if (!view.ok()) {
    discard_uncommitted_capability(inner, c.route_id);
    return view;
  }
  // Starts the new route's worker when Remote is enabled.
  VELMORA_TRY(remote_runtime.sync_workers(app, runtime));
  remote::emit_remote_state_changed(app, *view);
  return view;
}

}  // namespace velmora::pairing
