// In-memory stand-ins for the Remote state's platform parts. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_app_handle.hpp"
#include "velmora/common/app_handle.hpp"
#include "velmora/platform/secret_store.hpp"
#include "velmora/remote_state/state_store.hpp"

namespace velmora::remote::fakes {

// Keeps items in a map keyed by the (service, account) pair. unavailable makes all three
// SecretStore calls fail; fail_deletes affects only delete_secret.
class MemorySecretStore final : public platform::SecretStore {
 public:
  Result<std::optional<std::string>> read_secret(std::string_view service,
                                                 std::string_view account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unavailable) return fail("Secret Service is not reachable: fake");
    auto it = items_.find({std::string(service), std::string(account)});
    // A missing item is a success with an empty optional, not an error.
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write_secret(std::string_view service, std::string_view account, std::string_view text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unavailable) return fail("Secret Service is not reachable: fake");
    items_[{std::string(service), std::string(account)}] = std::string(text);
    return success();
  }
  Status delete_secret(std::string_view service, std::string_view account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unavailable || fail_deletes) return fail("Secret Service is not reachable: fake");
    // Erasing an absent item still succeeds.
    items_.erase({std::string(service), std::string(account)});
    return success();
  }

  // get, put and size ignore both failure flags, so a test can seed or inspect items while the
  // store acts unreachable.
  std::optional<std::string> get(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find({service, account});
    return it == items_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void put(const std::string& service, const std::string& account, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_[{service, account}] = text;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  // Read under mutex_ on each store call; tests assign them directly.
  bool unavailable = false;
  bool fail_deletes = false;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// Wraps a real store; saves fail while `fail_saves` is set. Counts saves.
class FlakyStateStore final : public RemoteStateStore {
 public:
  explicit FlakyStateStore(std::shared_ptr<RemoteStateStore> inner) : inner_(std::move(inner)) {}
  // Loads always pass through; only saves can be made to fail.
  Result<std::optional<PersistedRemoteState>> load_remote_state_file() override {
    return inner_->load_remote_state_file();
  }
  Status save_remote_state_file(const PersistedRemoteState& state) override {
    // attempts counts every call and saves only the forwarded ones. Three saves with fail_saves
    // set during the first leave attempts at 3 and saves at 2.
    ++attempts;
    if (fail_saves) return fail("could not write Remote state: disk full");
    ++saves;
    return inner_->save_remote_state_file(state);
  }
  // Set and read from other threads than the saving one.
  std::atomic<bool> fail_saves = false;
  std::atomic<int> attempts = 0;
  std::atomic<int> saves = 0;

 private:
  std::shared_ptr<RemoteStateStore> inner_;
};

using RecordingAppHandle = velmora::fakes::FakeAppHandle;

}  // namespace velmora::remote::fakes
