// The Remote service: the desktop's Remote identity and the persisted Remote
// state behind its state lock. One instance lives for the whole application.
//
// Every change of the persisted state follows one rule: take the state lock,
// change a copy, save remote.json, and only after a good save put the copy in
// place. A failed check or save leaves memory and file as they were.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "velmora/common/clock.hpp"
#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/platform/secret_store.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/protected_storage.hpp"
#include "velmora/remote_state/records.hpp"
#include "velmora/remote_state/state_store.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::remote {

// Five texts describing this desktop, built once by the setup hook.
struct LocalDeviceMetadata {
  std::string ws_base;    // the local agent server's WebSocket base
  std::string api_token;  // the local agent server's API token
  std::string device_name;
  std::string platform;  // "windows" on the wire: the protocol has no Linux value
  std::string app_version;
};

// The phone's claim on a pairing, as the relay reported it.
struct MobileClaim {
  std::string mobile_public_key;  // base64url of its Ed25519 identity key
  std::string mobile_key_id;      // base64url of that key's identifier
};

// The pairing in progress: never saved, so a restart forgets it. The pairing
// commands fill it; Remote state only holds it and shows it.
struct ActivePairing {
  std::string route_id;
  std::string pairing_id;
  std::string pairing_token;          // goes to the phone inside the payload
  std::string desktop_confirm_token;  // authorises the desktop's refresh, confirm and cancel
  std::string qr_svg;
  std::string payload_text;  // the pairing payload JSON the QR code carries
  std::optional<MobileClaim> mobile_claim;
  std::uint64_t expires_at_ms = 0;
};

// Everything behind the state lock.
struct RemoteState {
  PersistedRemoteState persisted;
  std::optional<ActivePairing> active_pairing;
  std::unordered_set<std::string> online_routes;
  std::unordered_set<std::string> busy_routes;
};

// What the service is built from. The secret store is the executable's
// choice (without one, protected storage is unavailable); a null state store
// or clock takes remote.json at the given path and the system clock.
struct RemoteServiceParts {
  std::shared_ptr<platform::SecretStore> secret_store;
  std::shared_ptr<RemoteStateStore> state_store;
  std::shared_ptr<const Clock> clock;
};

// Milliseconds since the Unix epoch; 0 before 1970.
std::uint64_t now_ms(const Clock& clock);
std::uint64_t now_ms();

// The shared body of the service. Immutable apart from the state behind the
// lock; any thread.
class RemoteInner {
 public:
  RemoteInner(LocalDeviceMetadata metadata, std::shared_ptr<RemoteStateStore> store,
              std::shared_ptr<ProtectedRemoteStorage> protected_storage, DesktopKeys keys,
              PersistedRemoteState persisted, std::shared_ptr<const Clock> clock);

  const LocalDeviceMetadata& metadata() const { return metadata_; }
  const DesktopKeys& keys() const { return keys_; }
  // The public half of the desktop's identity key, and its key identifier,
  // which every event it makes names: worked out once, not for each event or
  // envelope.
  const Key32& identity_public_key() const { return identity_public_key_; }
  const std::string& desktop_key_id() const { return desktop_key_id_; }
  ProtectedRemoteStorage& protected_storage() const { return *protected_storage_; }
  RemoteStateStore& store() const { return *store_; }
  std::uint64_t now_ms() const;

  // Runs `fn(state)`, which returns a Result, under the state lock; "Remote
  // state lock is unavailable" when poisoned. An exception escaping `fn`
  // poisons the lock for good. Never call another locking operation from
  // inside `fn`.
  template <class Fn>
  auto with_state(Fn&& fn) -> std::invoke_result_t<Fn, RemoteState&>;
  // The same when the lock is free at once; nothing while another holder has
  // it (a save holds it for milliseconds on a disk), so a caller on a shared
  // thread can go on at once or take the blocking pool instead of waiting.
  template <class Fn>
  auto try_with_state(Fn&& fn) -> std::optional<std::invoke_result_t<Fn, RemoteState&>>;

  // The state-operation rule: `change` edits a copy of the persisted state and
  // returns Result<T>; its failure saves nothing. The copy is saved and put in
  // place only after a good save. `after_commit` (optional) runs under the
  // lock on the new state, e.g. to emit the view.
  template <class T>
  Result<T> update(const std::function<Result<T>(PersistedRemoteState&)>& change,
                   const std::function<void(RemoteState&)>& after_commit = {});

  // For tests: whether an earlier holder of the lock failed abnormally.
  bool lock_poisoned() const;

 private:
  class Guard;

  LocalDeviceMetadata metadata_;
  std::shared_ptr<RemoteStateStore> store_;
  std::shared_ptr<ProtectedRemoteStorage> protected_storage_;
  DesktopKeys keys_;
  Key32 identity_public_key_;
  std::string desktop_key_id_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex lock_;
  bool poisoned_ = false;  // guarded by lock_
  RemoteState state_;
};

class RemoteService {
 public:
  RemoteService(std::shared_ptr<RemoteInner> inner, std::optional<std::string> startup_error)
      : inner_(std::move(inner)), startup_error_(std::move(startup_error)) {}

  const std::shared_ptr<RemoteInner>& inner() const { return inner_; }
  const std::optional<std::string>& startup_error() const { return startup_error_; }

 private:
  std::shared_ptr<RemoteInner> inner_;
  std::optional<std::string> startup_error_;
};

// Loads (or on a first start creates) the identity, secrets and remote.json.
// Touches no network and starts no worker. Any thread; called once at setup.
Result<std::shared_ptr<RemoteService>> load_remote_service(const LocalDeviceMetadata& metadata,
                                                           const std::filesystem::path& state_file,
                                                           RemoteServiceParts parts);

// The stand-by service used when loading failed: fresh keys and state, nothing
// read or saved, and every Remote command fails with `reason`.
std::shared_ptr<RemoteService> new_ephemeral_remote_service(const std::filesystem::path& state_file,
                                                            std::string reason,
                                                            const LocalDeviceMetadata& metadata);

// Set only in the stand-by service.
const std::optional<std::string>& unavailable_reason(const RemoteService& service);

// "invalid local Remote device metadata" unless the name, platform and
// version are of their forms.
Status validate_local_metadata(const LocalDeviceMetadata& metadata);

PersistedRemoteState clone_remote_state(const PersistedRemoteState& state);

// Route presence. These report no failure; on a poisoned lock they do nothing
// (is_route_online answers false). The setters emit the view to the page.
bool is_route_online(RemoteInner& inner, const std::string& route_id);
void set_route_online(RemoteInner& inner, const std::string& route_id, bool online, AppHandle& app);
void set_route_busy(RemoteInner& inner, const std::string& route_id, bool busy, AppHandle& app);
// Removes the route's device and tasks, then its capability secret.
void forget_route(RemoteInner& inner, const std::string& route_id, AppHandle& app);
// A copy of the route's device, or "Remote device is unavailable".
Result<PersistedDevice> get_device(RemoteInner& inner, const std::string& route_id);
// The same with `pending` cut to its first two frames: readers that send the
// window's head (and the frame after it, as the head's acceptance is saved) or
// check sequences need not copy the whole window (up to 64 sealed frames) on
// every step.
Result<PersistedDevice> get_device_front(RemoteInner& inner, const std::string& route_id);
// get_device_front when the state lock is free at once; nothing while it is held.
std::optional<Result<PersistedDevice>> try_get_device_front(RemoteInner& inner, const std::string& route_id);

// The page's snapshot of the state (built under the lock by the caller).
inline constexpr std::string_view REMOTE_STATE_CHANGED_EVENT = "velmora-remote-state-changed";
json::Value build_state_view(const RemoteState& state);
// The view while start-up is still loading the service (status "loading",
// disabled, no devices, no pairing).
json::Value loading_state_view();
void emit_remote_state_changed(AppHandle& app, const json::Value& view);

// ---- template definitions ----

class RemoteInner::Guard {
 public:
  explicit Guard(const RemoteInner& inner)
      : inner_(inner), lock_(inner.lock_), exceptions_(std::uncaught_exceptions()) {}
  Guard(const RemoteInner& inner, std::try_to_lock_t)
      : inner_(inner), lock_(inner.lock_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
  ~Guard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
      const_cast<RemoteInner&>(inner_).poisoned_ = true;
  }
  bool owns_lock() const { return lock_.owns_lock(); }
  bool poisoned() const { return inner_.poisoned_; }

 private:
  const RemoteInner& inner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

template <class Fn>
auto RemoteInner::with_state(Fn&& fn) -> std::invoke_result_t<Fn, RemoteState&> {
  Guard guard(*this);
  if (guard.poisoned()) return fail("Remote state lock is unavailable", ErrorKind::transient);
  return fn(state_);
}

template <class Fn>
auto RemoteInner::try_with_state(Fn&& fn) -> std::optional<std::invoke_result_t<Fn, RemoteState&>> {
  Guard guard(*this, std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  if (guard.poisoned()) return fail("Remote state lock is unavailable", ErrorKind::transient);
  return fn(state_);
}

template <class T>
Result<T> RemoteInner::update(const std::function<Result<T>(PersistedRemoteState&)>& change,
                              const std::function<void(RemoteState&)>& after_commit) {
  Guard guard(*this);
  if (guard.poisoned()) return fail("Remote state lock is unavailable", ErrorKind::transient);
  PersistedRemoteState copy = clone_remote_state(state_.persisted);
  Result<T> result = change(copy);
  if (!result.ok()) return result;
  if (auto saved = store_->save_remote_state_file(copy); !saved.ok()) return std::move(saved).take_error();
  state_.persisted = std::move(copy);
  if (after_commit) after_commit(state_);
  return result;
}

}  // namespace velmora::remote
