/*
 * Runs the page's Remote commands over the shared service: each reads or changes Remote state
 * inside one with_state or update call on the inner state and returns the state view built there.
 * Work outside that state, such as syncing workers, emitting the change event and writing the
 * clipboard, happens after that call returns. When unavailable_reason gives a reason, it is
 * returned as the error before the state is touched, except in remote_copy_pairing_code, where
 * only its closing snapshot checks it.
 */
#include "velmora/pairing/remote_commands.hpp"

#include "velmora/common/app_handle.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {
namespace {

using remote::RemoteState;

}  // namespace

Result<json::Value> remote_state_snapshot(const ServicePtr& service) {
  if (const auto& reason = remote::unavailable_reason(*service)) return fail(*reason);
  auto& inner = *service->inner();
  return inner.with_state([&](RemoteState& s) -> Result<json::Value> {
    // An expired pairing is dropped in memory only: it was never saved.
    if (s.active_pairing && inner.now_ms() >= s.active_pairing->expires_at_ms) s.active_pairing.reset();
    return remote::build_state_view(s);
  });
}

Result<json::Value> remote_get_state(const ServicePtr& service) { return remote_state_snapshot(service); }

Result<json::Value> remote_set_enabled(AppHandle& app, Runtime& runtime, RemoteRuntime& remote_runtime,
                                       bool enabled) {
  const ServicePtr& service = remote_runtime.service();
  if (const auto& reason = remote::unavailable_reason(*service)) return fail(*reason);
  json::Value view;
  auto& inner = *service->inner();
  // The first callback edits a copy of the persisted state; the view is captured in the second,
  // after the live state has been adjusted.
  auto changed = inner.update<void>(
      [&](remote::PersistedRemoteState& copy) -> Status {
        copy.enabled = enabled;
        return success();
      },
      [&](RemoteState& s) {
        // Disabling drops the pairing and forgets online and busy routes; enabling leaves them as
        // they are.
        if (!enabled) {
          s.active_pairing.reset();
          s.online_routes.clear();
          s.busy_routes.clear();
        }
        view = remote::build_state_view(s);
      });
  if (!changed.ok()) return std::move(changed).take_error();
  // Workers are synchronised after the state lock is released.
  VELMORA_TRY(remote_runtime.sync_workers(app, runtime));
  remote::emit_remote_state_changed(app, view);
  return view;
}

Result<json::Value> remote_copy_pairing_code(AppHandle& app, const ServicePtr& service) {
  auto& inner = *service->inner();
  auto payload = inner.with_state([&](RemoteState& s) -> Result<std::string> {
    if (!s.active_pairing) return fail("No active Remote pairing code");
    // Unlike remote_state_snapshot, an expired pairing is reported here but not reset.
    if (inner.now_ms() >= s.active_pairing->expires_at_ms) return fail("Remote pairing code has expired");
    return s.active_pairing->payload_text;
  });
  if (!payload.ok()) return std::move(payload).take_error();
  // The clipboard is written from the copied payload after with_state has returned.
  if (!app.write_clipboard_text(*payload).ok()) return fail("Could not copy the Remote pairing code");
  return remote_state_snapshot(service);
}

}  // namespace velmora::pairing
