/*
 * Builds the Remote service from protected storage and the state file, and keeps the shared
 * in-memory state of paired routes. load_remote_service starts up in a fixed order. It checks the
 * metadata, then loads the desktop identity or makes and stores one. Next it loads the state file
 * and checks it against that identity, or creates and saves a new one. It then checks that each
 * device has a unique route and a stored capability secret, and finally mends task records.
 * new_ephemeral_remote_service builds a stand-by service from throwaway keys and a reason instead.
 * The route helpers change the online and busy sets through RemoteInner, and each change sends a
 * fresh view from build_state_view to the app.
 */
#include "velmora/remote_state/remote_service.hpp"

#include <cstdlib>

#include "velmora/common/app_handle.hpp"
#include "velmora/common/log.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/remote_state/validation.hpp"

namespace velmora::remote {
namespace {

// Wraps the process-wide clock in a shared_ptr whose deleter does nothing, so RemoteInner can hold
// an injected clock and the default one the same way without ever freeing the singleton.
std::shared_ptr<const Clock> system_clock() {
  return std::shared_ptr<const Clock>(&SystemClock::instance(), [](const Clock*) {});
}

// Stands in where no secret store was given: every call fails, which the
// protected storage reports as unavailable.
class NoSecretStore final : public platform::SecretStore {
 public:
  Result<std::optional<std::string>> read_secret(std::string_view, std::string_view) override {
    return none();
  }
  Status write_secret(std::string_view, std::string_view, std::string_view) override { return none(); }
  Status delete_secret(std::string_view, std::string_view) override { return none(); }

 private:
  static Error none() { return fail("no secret store"); }
};

struct TaskKeyHash {
  std::size_t operator()(const std::tuple<std::string, std::string, std::string>& k) const {
    std::hash<std::string> h;
    return h(std::get<0>(k)) ^ (h(std::get<1>(k)) * 31) ^ (h(std::get<2>(k)) * 131);
  }
};

}  // namespace

std::uint64_t now_ms(const Clock& clock) {
  const std::int64_t ms = clock.now_ms();
  // Clamps a reading before the epoch to 0, since casting a negative int64 to uint64 would give a
  // huge time: -5 gives 0, 1700 stays 1700.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() { return now_ms(SystemClock::instance()); }

RemoteInner::RemoteInner(LocalDeviceMetadata metadata, std::shared_ptr<RemoteStateStore> store,
                         std::shared_ptr<ProtectedRemoteStorage> protected_storage, DesktopKeys keys,
                         PersistedRemoteState persisted, std::shared_ptr<const Clock> clock)
    : metadata_(std::move(metadata)),
      store_(std::move(store)),
      protected_storage_(std::move(protected_storage)),
      keys_(keys),
      identity_public_key_(ed25519_public_key(keys_)),
      desktop_key_id_(key_id_from_public_key(identity_public_key_)),
      clock_(clock ? std::move(clock) : system_clock()) {
  state_.persisted = std::move(persisted);
}

std::uint64_t RemoteInner::now_ms() const { return remote::now_ms(*clock_); }

// Reads the poisoned flag under the same mutex that guards the state.
bool RemoteInner::lock_poisoned() const {
  std::lock_guard<std::mutex> lock(lock_);
  return poisoned_;
}

// Returns a full copy; callers edit the copy and leave the live state untouched until the change
// is saved, as set_route_online does.
PersistedRemoteState clone_remote_state(const PersistedRemoteState& state) { return state; }

// Accepts only the two desktop platforms, so metadata naming any other stops the load before keys
// or the state file are read.
Status validate_local_metadata(const LocalDeviceMetadata& m) {
  if (!is_valid_device_name(m.device_name) || (m.platform != "windows" && m.platform != "macos") ||
      !is_valid_app_version(m.app_version))
    return fail("invalid local Remote device metadata", ErrorKind::invalid);
  return success();
}

Result<std::shared_ptr<RemoteService>> load_remote_service(const LocalDeviceMetadata& metadata,
                                                           const std::filesystem::path& state_file,
                                                           RemoteServiceParts parts) {
  // Without a given secret store, every secret call made through protected storage fails.
  auto secrets = parts.secret_store ? parts.secret_store : std::make_shared<NoSecretStore>();
  auto protected_storage = std::make_shared<ProtectedRemoteStorage>(secrets);
  VELMORA_TRY(validate_local_metadata(metadata));
  auto store = parts.state_store ? parts.state_store : make_file_state_store(state_file);

  // An identity already in protected storage is used as it is. Only when none is stored is a fresh
  // one generated and written, and a failed write ends the load with that error.
  auto stored_keys = protected_storage->load_desktop_identity();
  if (!stored_keys.ok()) return std::move(stored_keys).take_error();
  DesktopKeys keys;
  if (*stored_keys) {
    keys = **stored_keys;
    (*stored_keys).reset();
  } else {
    auto fresh = generate_desktop_keys();
    if (!fresh.ok()) return std::move(fresh).take_error();
    keys = *fresh;
    VELMORA_TRY(protected_storage->store_desktop_identity(keys));
  }

  auto loaded = store->load_remote_state_file();
  if (!loaded.ok()) return std::move(loaded).take_error();
  PersistedRemoteState persisted;
  // An existing state file must belong to these keys. A missing one is replaced by a new state for
  // them, saved before the service is built.
  if (*loaded) {
    persisted = std::move(**loaded);
    VELMORA_TRY(verify_desktop_identity(persisted, keys));
  } else {
    persisted = new_remote_state(keys);
    VELMORA_TRY(store->save_remote_state_file(persisted));
  }

  // Route ids seen so far, also used below to check tasks against known routes. A second device
  // with the same route id fails the whole load, as does a device whose capability secret is
  // missing.
  std::unordered_set<std::string> routes;
  for (const auto& device : persisted.devices) {
    VELMORA_TRY(validate_persisted_device(device, keys));
    if (!routes.insert(device.route_id).second) return fail("duplicate Remote route");
    auto secret = protected_storage->load_capability_secret(device.route_id);
    if (!secret.ok()) return std::move(secret).take_error();
    if (!*secret) return fail("Remote capability is unavailable");
  }
  // A task record the checks refuse costs that record, never the paired
  // devices: a completed one keeps its place without the prompt it should no
  // longer hold, any other is dropped; one log line each.
  std::unordered_set<std::tuple<std::string, std::string, std::string>, TaskKeyHash> task_keys;
  bool mended = false;
  std::vector<PersistedRemoteTask> kept;
  kept.reserve(persisted.tasks.size());
  for (auto& task : persisted.tasks) {
    auto valid = validate_persisted_task(task, routes);
    if (!valid.ok()) {
      mended = true;
      // Worked case: a completed record that failed only because it still held a pending approval
      // passes once the prompt fields are cleared, so it is kept. An open record that fails any
      // check is dropped even if clearing would make it pass.
      PersistedRemoteTask cleared = task;
      cleared.pending_approval_id.reset();
      cleared.pending_approval_expires_at_ms.reset();
      cleared.pending_interaction_id.reset();
      cleared.pending_interaction_kind.reset();
      cleared.pending_interaction_expires_at_ms.reset();
      if (!task.completed || !validate_persisted_task(cleared, routes).ok()) {
        log_line("Remote task record dropped: ", valid.error());
        continue;
      }
      task = std::move(cleared);
    }
    // The first record for a route, remote session and task id wins; later ones with the same key
    // are dropped, whether or not they were repaired.
    if (!task_keys.emplace(task.route_id, task.remote_session_id, task.task_id).second) {
      mended = true;
      log_line("Remote task record dropped: duplicate Remote task");
      continue;
    }
    // Logged only once the repaired record is sure to be kept.
    if (!valid.ok()) log_line("Remote task record repaired: ", valid.error());
    kept.push_back(std::move(task));
  }
  // Only records that passed remain, in their original order.
  persisted.tasks = std::move(kept);
  // Memory and remote.json agree from the start; a failed save only delays
  // that to the next change.
  if (mended) {
    if (auto saved = store->save_remote_state_file(persisted); !saved.ok())
      log_line("Remote state not saved after mending its task records: ", saved.error());
  }

  auto inner = std::make_shared<RemoteInner>(metadata, std::move(store), std::move(protected_storage), keys,
                                             std::move(persisted), std::move(parts.clock));
  // A loaded service is given nullopt, so it reports no unavailable reason.
  return std::make_shared<RemoteService>(std::move(inner), std::nullopt);
}

std::shared_ptr<RemoteService> new_ephemeral_remote_service(const std::filesystem::path& state_file,
                                                            std::string reason,
                                                            const LocalDeviceMetadata& metadata) {
  auto keys = generate_desktop_keys();
  if (!keys.ok()) {
    // Without a random source no key may be made at all, not even a throwaway.
    log_line("Remote keys could not be generated: ", keys.error());
    std::abort();
  }
  // The stand-by service never reaches protected storage.
  auto protected_storage = std::make_shared<ProtectedRemoteStorage>(std::make_shared<NoSecretStore>());
  // The state comes fresh from the throwaway keys; nothing is read from state_file here.
  auto inner =
      std::make_shared<RemoteInner>(metadata, make_file_state_store(state_file), std::move(protected_storage),
                                    *keys, new_remote_state(*keys), nullptr);
  return std::make_shared<RemoteService>(std::move(inner), std::move(reason));
}

// Returns startup_error(). load_remote_service builds its service with nullopt there, and
// new_ephemeral_remote_service builds its service with its reason.
const std::optional<std::string>& unavailable_reason(const RemoteService& service) {
  return service.startup_error();
}

bool is_route_online(RemoteInner& inner, const std::string& route_id) {
  auto online =
      inner.with_state([&](RemoteState& s) -> Result<bool> { return s.online_routes.count(route_id) > 0; });
  // A failed with_state counts as offline rather than surfacing the error.
  return online.ok() && *online;
}

void set_route_online(RemoteInner& inner, const std::string& route_id, bool online, AppHandle& app) {
  (void)inner.with_state([&](RemoteState& s) -> Status {
    if (online) {
      s.online_routes.insert(route_id);
      // The stamp is saved like every other change: memory takes it only
      // after a good save, so memory and remote.json never disagree.
      PersistedRemoteState copy = clone_remote_state(s.persisted);
      // Only the first device with this route id gets the stamp.
      for (auto& device : copy.devices) {
        if (device.route_id == route_id) {
          device.last_seen_at_ms = inner.now_ms();
          break;
        }
      }
      // If the save fails, the route stays marked online in memory but the stamp is lost; the view
      // below is sent either way.
      if (auto saved = inner.store().save_remote_state_file(copy); saved.ok()) s.persisted = std::move(copy);
      else log_line("Remote presence stamp not saved: ", saved.error());
    } else {
      // Going offline also clears any busy mark, since the view ranks busy above both online and
      // offline.
      s.online_routes.erase(route_id);
      s.busy_routes.erase(route_id);
    }
    emit_remote_state_changed(app, build_state_view(s));
    return success();
  });
}

void set_route_busy(RemoteInner& inner, const std::string& route_id, bool busy, AppHandle& app) {
  (void)inner.with_state([&](RemoteState& s) -> Status {
    if (busy) s.busy_routes.insert(route_id);
    else s.busy_routes.erase(route_id);
    emit_remote_state_changed(app, build_state_view(s));
    return success();
  });
}

// The first lambda removes the route's device and every task record of the route from the copy.
// The second acts on the live state: it clears the online and busy marks, deletes the capability
// secret (a failure is only logged) and sends a new view.
void forget_route(RemoteInner& inner, const std::string& route_id, AppHandle& app) {
  (void)inner.update<void>(
      [&](PersistedRemoteState& copy) -> Status {
        std::erase_if(copy.devices, [&](const PersistedDevice& d) { return d.route_id == route_id; });
        std::erase_if(copy.tasks, [&](const PersistedRemoteTask& t) { return t.route_id == route_id; });
        return success();
      },
      [&](RemoteState& s) {
        s.online_routes.erase(route_id);
        s.busy_routes.erase(route_id);
        if (auto deleted = inner.protected_storage().delete_capability_secret(route_id); !deleted.ok())
          log_line("Remote capability of a forgotten route was not deleted: ", deleted.error());
        emit_remote_state_changed(app, build_state_view(s));
      });
}

Result<PersistedDevice> get_device(RemoteInner& inner, const std::string& route_id) {
  return inner.with_state([&](RemoteState& s) -> Result<PersistedDevice> {
    for (const auto& device : s.persisted.devices)
      if (device.route_id == route_id) return device;
    return fail("Remote device is unavailable", ErrorKind::unavailable);
  });
}

namespace {

// Worked case: a device with five pending frames yields a copy holding frames 0 and 1, while the
// live record keeps all five. With none or one pending, the copy holds that many. Missing routes
// give unavailable.
Result<PersistedDevice> device_front(RemoteState& s, const std::string& route_id) {
  for (auto& device : s.persisted.devices) {
    if (device.route_id != route_id) continue;
    // Copies everything but the window (set aside under the lock), then its
    // first two frames.
    std::vector<PersistedPendingFrame> window = std::move(device.pending);
    device.pending.clear();
    PersistedDevice front = device;
    device.pending = std::move(window);
    // std::min caps the head at two frames, so the iterator never goes past end.
    const auto head_end = device.pending.begin() + std::min<std::ptrdiff_t>(2, std::ssize(device.pending));
    front.pending.assign(device.pending.begin(), head_end);
    return front;
  }
  return fail("Remote device is unavailable", ErrorKind::unavailable);
}

}  // namespace

Result<PersistedDevice> get_device_front(RemoteInner& inner, const std::string& route_id) {
  return inner.with_state([&](RemoteState& s) { return device_front(s, route_id); });
}

std::optional<Result<PersistedDevice>> try_get_device_front(RemoteInner& inner, const std::string& route_id) {
  // Same as get_device_front but through try_with_state, whose optional result is passed straight
  // back.
  return inner.try_with_state([&](RemoteState& s) { return device_front(s, route_id); });
}

json::Value build_state_view(const RemoteState& state) {
  const auto& p = state.persisted;
  json::Array devices;
  for (const auto& d : p.devices) {
    // Busy outranks online, and a route in neither set shows offline.
    const char* status = state.busy_routes.count(d.route_id)     ? "busy"
                         : state.online_routes.count(d.route_id) ? "online"
                                                                 : "offline";
    devices.push_back(json::Value::object({
        {"id", d.route_id},
        {"name", d.name},
        {"platform", d.platform},
        {"app_version", d.app_version},
        {"paired_at", json::Value(d.paired_at_ms / 1000)},
        {"last_seen_at", d.last_seen_at_ms ? json::Value(*d.last_seen_at_ms / 1000) : json::Value()},
        {"public_key_fingerprint", d.peer_key_id},
        {"status", status},
    }));
  }
  // Left default-constructed when no pairing is active.
  json::Value pairing;
  if (state.active_pairing) {
    const auto& a = *state.active_pairing;
    pairing = json::Value::object({
        {"pairing_id", a.pairing_id},
        {"expires_at", json::Value(a.expires_at_ms / 1000)},
        {"qr_svg", a.qr_svg},
        {"mobile_key_id", a.mobile_claim ? json::Value(a.mobile_claim->mobile_key_id) : json::Value()},
    });
  }
  // Status precedence is disabled, then an active pairing (awaiting_confirmation once a mobile
  // claim is in), then online if any route is online. After that comes connecting when devices are
  // paired but none is online, and ready when there are no devices.
  const char* status = !p.enabled ? "disabled"
                       : state.active_pairing
                           ? (state.active_pairing->mobile_claim ? "awaiting_confirmation" : "pairing")
                       : !state.online_routes.empty() ? "online"
                       : !p.devices.empty()           ? "connecting"
                                                      : "ready";
  return json::Value::object({
      {"enabled", p.enabled},
      {"relay_url", "wss://" + std::string(remote_protocol::DEFAULT_RELAY_HOST) + "/v1/connect"},
      {"status", status},
      {"desktop_id", p.desktop_id},
      {"devices", json::Value(std::move(devices))},
      {"pairing", std::move(pairing)},
  });
}

// Has the same keys as build_state_view, with status loading, enabled false and an empty desktop
// id.
json::Value loading_state_view() {
  return json::Value::object({
      {"enabled", false},
      {"relay_url", "wss://" + std::string(remote_protocol::DEFAULT_RELAY_HOST) + "/v1/connect"},
      {"status", "loading"},
      {"desktop_id", ""},
      {"devices", json::Value(json::Array{})},
      {"pairing", json::Value()},
  });
}

// The emit result is discarded, so a failed emit never turns the calling change into a failure.
void emit_remote_state_changed(AppHandle& app, const json::Value& view) {
  (void)app.emit(REMOTE_STATE_CHANGED_EVENT, view);
}

}  // namespace velmora::remote
