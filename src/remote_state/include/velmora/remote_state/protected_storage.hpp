// The Remote secrets in the system secret store, under the service
// "org.quintarox.velmora.remote.v2": the desktop identity (account
// "desktop-identity-v1") and one relay capability token per paired route
// ("capability-v1-" + route id). Record texts are wiped after use. Every
// store failure reads "protected Remote storage is unavailable". Stateless;
// any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/common/result.hpp"
#include "velmora/platform/secret_store.hpp"
#include "velmora/remote_state/keys.hpp"

namespace velmora::remote {

inline constexpr std::string_view kProtectedService = "org.quintarox.velmora.remote.v2";
inline constexpr std::string_view kIdentityAccount = "desktop-identity-v1";
inline constexpr std::string_view kCapabilityAccountPrefix = "capability-v1-";

// The relay's bearer token for one route; wiped when destroyed.
struct CapabilitySecret {
  std::string token;
  CapabilitySecret() = default;
  explicit CapabilitySecret(std::string t) : token(std::move(t)) {}
  CapabilitySecret(const CapabilitySecret&) = default;
  CapabilitySecret& operator=(const CapabilitySecret&) = default;
  // The whole buffer: bytes past the size may hold an earlier, longer value.
  ~CapabilitySecret() { secure_wipe(token.data(), token.capacity()); }
};

class ProtectedRemoteStorage {
 public:
  explicit ProtectedRemoteStorage(std::shared_ptr<platform::SecretStore> store) : store_(std::move(store)) {}

  // Nothing: no entry. "protected Remote identity is invalid" for a bad record.
  Result<std::optional<DesktopKeys>> load_desktop_identity();
  Status store_desktop_identity(const DesktopKeys& keys);
  // Nothing: no entry. "protected Remote capability is invalid" for a bad record.
  Result<std::optional<CapabilitySecret>> load_capability_secret(std::string_view route_id);
  Status store_capability_secret(std::string_view route_id, const CapabilitySecret& secret);
  // A missing entry counts as deleted.
  Status delete_capability_secret(std::string_view route_id);

  // The record texts, exposed for tests of the stored form.
  static std::string encode_identity_record(const DesktopKeys& keys);
  static std::string encode_capability_record(const CapabilitySecret& secret);

 private:
  Result<std::optional<std::string>> read_protected_entry(std::string_view account);
  Status write_protected_entry(std::string_view account, std::string_view text);

  std::shared_ptr<platform::SecretStore> store_;
};

}  // namespace velmora::remote
