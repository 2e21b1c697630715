// remote_start_pairing: a new route and one-time pairing credentials from the
// relay, checked strictly, shown to the page as the pairing payload's QR code.
#include "velmora/common/app_handle.hpp"
#include "velmora/pairing/pairing_payload.hpp"
#include "velmora/pairing/relay_requests.hpp"
#include "velmora/pairing/remote_commands.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/relay/relay_https.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {

namespace {

// Holds the reply's values until the state commit in remote_start_pairing moves them into the
// ActivePairing.
struct IssuedPairing {
  std::string route_id;
  std::string pairing_id;
  std::string pairing_token;
  std::string desktop_confirm_token;
  std::uint64_t expires_at_ms = 0;
};

// Every listed field must be present, and the protocol version must be exactly 1. The three keys
// and the ID are read by their typed field readers before the expiry is checked.
Result<IssuedPairing> read_start_reply(const json::Value& reply, std::uint64_t now_ms) {
  VELMORA_TRY(expect_relay_fields(reply, {"protocol_version", "route_id", "pairing_id", "pairing_token",
                                          "desktop_confirm_token", "expires_at"}));
  std::uint64_t version = 0;
  if (!reply.find("protocol_version")->get_u64(version) || version != 1) {
    return fail("unsupported Relay protocol version");
  }
  IssuedPairing out;
  auto route_id = remote::json_key32_field(reply, "route_id");
  if (!route_id.ok()) return std::move(route_id).take_error();
  auto pairing_id = remote::json_id16_field(reply, "pairing_id");
  if (!pairing_id.ok()) return std::move(pairing_id).take_error();
  auto pairing_token = remote::json_key32_field(reply, "pairing_token");
  if (!pairing_token.ok()) return std::move(pairing_token).take_error();
  auto confirm_token = remote::json_key32_field(reply, "desktop_confirm_token");
  if (!confirm_token.ok()) return std::move(confirm_token).take_error();
  // The expiry must be strictly later than now. Because the subtraction runs only after that test,
  // it cannot wrap: with now 1000, an expiry of 1000 fails, while 1500 passes if 500 ms is within
  // PAIRING_MAX_LIFETIME_MS.
  if (!reply.find("expires_at")->get_u64(out.expires_at_ms) || out.expires_at_ms <= now_ms ||
      out.expires_at_ms - now_ms > PAIRING_MAX_LIFETIME_MS) {
    return fail("invalid Relay pairing expiry");
  }
  // The output is filled only after every check has passed, so a failure returns no partial
  // pairing.
  out.route_id = std::move(*route_id);
  out.pairing_id = std::move(*pairing_id);
  out.pairing_token = std::move(*pairing_token);
  out.desktop_confirm_token = std::move(*confirm_token);
  return out;
}

}  // namespace

Result<json::Value> remote_start_pairing(AppHandle& app, RemoteRuntime& remote_runtime) {
  const ServicePtr& service = remote_runtime.service();
  if (const auto& reason = remote::unavailable_reason(*service)) return fail(*reason);
  auto& inner = *service->inner();
  // The enabled flag is read under the lock, and the lock is released before the relay request.
  VELMORA_TRY(inner.with_state([](remote::RemoteState& s) -> Status {
    if (!s.persisted.enabled) return fail("Velmora Remote must be enabled before pairing");
    return success();
  }));

  // The same client sends the request and supplies the origin written into the payload, so the
  // phone is given the relay that issued the pairing.
  const auto client = relay::relay_https_client(remote_runtime.workers());
  const json::Value request = json::Value::object(
      {{"desktop_public_key", remote::b64url_encode(remote::ed25519_public_key(inner.keys()))}});
  auto reply = call_relay_json(*client, "/v1/pairings", request);
  if (!reply.ok()) return std::move(reply).take_error();
  // The expiry is judged against the clock once the reply is in.
  auto issued = read_start_reply(*reply, inner.now_ms());
  if (!issued.ok()) return std::move(issued).take_error();

  auto payload = build_pairing_payload(inner.keys(), inner.metadata(), client->origin(), issued->route_id,
                                       issued->pairing_id, issued->pairing_token, issued->expires_at_ms);
  if (!payload.ok()) return std::move(payload).take_error();
  // The payload and QR code are built before the lock is taken again, so a failure here leaves the
  // state untouched and holds the lock only for the swap.
  auto svg = pairing_qr_svg(*payload);
  if (!svg.ok()) return std::move(svg).take_error();

  auto view = inner.with_state([&](remote::RemoteState& s) -> Result<json::Value> {
    // Whatever pairing was in progress is forgotten; the last start wins.
    remote::ActivePairing pairing;
    pairing.route_id = std::move(issued->route_id);
    pairing.pairing_id = std::move(issued->pairing_id);
    pairing.pairing_token = std::move(issued->pairing_token);
    pairing.desktop_confirm_token = std::move(issued->desktop_confirm_token);
    pairing.qr_svg = std::move(*svg);
    pairing.payload_text = std::move(*payload);
    pairing.expires_at_ms = issued->expires_at_ms;
    // This replaces any active pairing, even one with a recorded mobile claim; the old one is not
    // cancelled at the relay here.
    s.active_pairing = std::move(pairing);
    return remote::build_state_view(s);
  });
  if (!view.ok()) return std::move(view).take_error();
  // The state change is emitted after the lock is released, with the view built while the lock was
  // held.
  remote::emit_remote_state_changed(app, *view);
  return std::move(*view);
}

}  // namespace velmora::pairing
