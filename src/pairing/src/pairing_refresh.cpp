// remote_refresh_pairing: asks the relay, without approving anything, whether
// the phone has claimed the pairing, and records a claim whose key matches
// its announced identifier.
#include "velmora/common/app_handle.hpp"
#include "velmora/pairing/relay_requests.hpp"
#include "velmora/pairing/remote_commands.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/relay/relay_https.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {

namespace {

struct PairingRef {
  std::string route_id;
  std::string pairing_id;
  std::string desktop_confirm_token;
  std::uint64_t expires_at_ms = 0;
};

// What the pairing looked like before the request; `expired_view` is set
// when it had expired and was dropped instead.
struct RefreshStart {
  PairingRef pairing;
  std::optional<json::Value> expired_view;
};

Result<remote::MobileClaim> read_claim(const json::Value& reply, std::uint64_t expires_at_ms) {
  VELMORA_TRY(expect_relay_fields(reply, {"status", "mobile_public_key", "mobile_key_id", "expires_at"}));
  const json::Value& status = *reply.find("status");
  if (!status.is_string() || status.as_string() != "confirmation_required") {
    return fail("invalid Relay confirmation state");
  }
  std::uint64_t expires = 0;
  if (!reply.find("expires_at")->get_u64(expires) || expires != expires_at_ms) {
    return fail("Relay pairing expiry changed");
  }
  auto public_key = remote::json_key32_field(reply, "mobile_public_key");
  if (!public_key.ok()) return std::move(public_key).take_error();
  auto key_id = remote::json_id16_field(reply, "mobile_key_id");
  if (!key_id.ok()) return std::move(key_id).take_error();
  const auto key = remote::decode_b64_key32(*public_key);
  if (!key) return fail("invalid Relay mobile identity");
  if (remote::key_id_from_public_key(*key) != *key_id) return fail("Relay mobile key fingerprint mismatch");
  return remote::MobileClaim{std::move(*public_key), std::move(*key_id)};
}

// The view once the relay has answered: unchanged while the phone has not
// claimed, else with the claim recorded on the pairing that was asked about.
Result<json::Value> apply_refresh_reply(const ServicePtr& service, const RelayJsonReply& reply,
                                        const PairingRef& copied) {
  if (reply.status == 409 && reply.relay_error_code == "claim_required")
    return remote_state_snapshot(service);
  if (reply.status < 200 || reply.status > 299) {
    return fail("Relay pairing refresh failed (" + reply.relay_error_code.value_or("unknown_error") + ")");
  }
  auto claim = read_claim(reply.body, copied.expires_at_ms);
  if (!claim.ok()) return std::move(claim).take_error();
  return service->inner()->with_state([&](remote::RemoteState& s) -> Result<json::Value> {
    if (!s.active_pairing) return fail("no active Remote pairing");
    auto& p = *s.active_pairing;
    // A start, cancellation or switch-off may have run meanwhile.
    if (p.route_id != copied.route_id || p.pairing_id != copied.pairing_id) {
      return fail("Remote pairing changed while refreshing");
    }
    p.mobile_claim = std::move(*claim);
    return remote::build_state_view(s);
  });
}

}  // namespace

Result<json::Value> remote_refresh_pairing(AppHandle& app, RemoteRuntime& remote_runtime) {
  const ServicePtr& service = remote_runtime.service();
  if (const auto& reason = remote::unavailable_reason(*service)) return fail(*reason);
  auto& inner = *service->inner();
  // An expired pairing is dropped in the same hold of the lock that found it,
  // so a pairing started just after cannot be dropped in its place.
  auto start = inner.with_state([&](remote::RemoteState& s) -> Result<RefreshStart> {
    if (!s.active_pairing) return fail("no active Remote pairing");
    const auto& p = *s.active_pairing;
    RefreshStart out{{p.route_id, p.pairing_id, p.desktop_confirm_token, p.expires_at_ms}, std::nullopt};
    if (inner.now_ms() >= p.expires_at_ms) {
      s.active_pairing.reset();
      out.expired_view = remote::build_state_view(s);
    }
    return out;
  });
  if (!start.ok()) return std::move(start).take_error();
  if (start->expired_view) {
    remote::emit_remote_state_changed(app, *start->expired_view);
    return std::move(*start->expired_view);
  }
  const PairingRef& copied = start->pairing;

  const json::Value request = json::Value::object({{"approve", false},
                                                   {"desktop_confirm_token", copied.desktop_confirm_token},
                                                   {"mobile_public_key", nullptr},
                                                   {"pairing_id", copied.pairing_id},
                                                   {"route_id", copied.route_id}});
  auto reply = relay_json_request(*relay::relay_https_client(remote_runtime.workers()),
                                  "/v1/pairings/desktop-confirm", request);
  if (!reply.ok()) return std::move(reply).take_error();

  auto view = apply_refresh_reply(service, *reply, copied);
  if (!view.ok()) return std::move(view).take_error();
  remote::emit_remote_state_changed(app, *view);
  return std::move(*view);
}

}  // namespace velmora::pairing
