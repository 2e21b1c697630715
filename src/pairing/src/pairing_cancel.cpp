// remote_cancel_pairing: cancels the pairing at the relay while it is still
// valid there, then forgets it, unless another pairing has replaced it.
#include "velmora/common/app_handle.hpp"
#include "velmora/pairing/relay_requests.hpp"
#include "velmora/pairing/remote_commands.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/relay/relay_https.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {

Result<json::Value> remote_cancel_pairing(AppHandle& app, RemoteRuntime& remote_runtime) {
  const ServicePtr& service = remote_runtime.service();
  if (const auto& reason = remote::unavailable_reason(*service)) return fail(*reason);
  auto& inner = *service->inner();
  struct Copied {
    std::string route_id;
    std::string pairing_id;
    std::string desktop_confirm_token;
    std::uint64_t expires_at_ms = 0;
  };
  auto copied = inner.with_state([](remote::RemoteState& s) -> Result<std::optional<Copied>> {
    if (!s.active_pairing) return std::optional<Copied>();
    const auto& p = *s.active_pairing;
    return std::optional<Copied>(Copied{p.route_id, p.pairing_id, p.desktop_confirm_token, p.expires_at_ms});
  });
  if (!copied.ok()) return std::move(copied).take_error();
  if (!*copied) {
    // Nothing to cancel: the current view, emitted like any other answer.
    auto view = remote_state_snapshot(service);
    if (!view.ok()) return std::move(view).take_error();
    remote::emit_remote_state_changed(app, *view);
    return std::move(*view);
  }
  const Copied& pairing = **copied;

  // An expired pairing is already dead at the relay.
  if (pairing.expires_at_ms > inner.now_ms()) {
    const json::Value request = json::Value::object({{"desktop_confirm_token", pairing.desktop_confirm_token},
                                                     {"pairing_id", pairing.pairing_id},
                                                     {"route_id", pairing.route_id}});
    auto reply = relay_json_request(*relay::relay_https_client(remote_runtime.workers()),
                                    "/v1/pairings/cancel", request);
    if (!reply.ok()) return std::move(reply).take_error();
    const bool cancelled =
        (reply->status >= 200 && reply->status <= 299) || reply->status == 404 || reply->status == 410;
    if (!cancelled) {
      return fail("Relay pairing cancellation failed (" + reply->relay_error_code.value_or("unknown_error") +
                  ")");
    }
  }

  auto view = inner.with_state([&](remote::RemoteState& s) -> Result<json::Value> {
    // Only the pairing cancelled above goes; a newer one stays.
    if (s.active_pairing && s.active_pairing->route_id == pairing.route_id &&
        s.active_pairing->pairing_id == pairing.pairing_id) {
      s.active_pairing.reset();
    }
    return remote::build_state_view(s);
  });
  if (!view.ok()) return std::move(view).take_error();
  remote::emit_remote_state_changed(app, *view);
  return std::move(*view);
}

}  // namespace velmora::pairing
