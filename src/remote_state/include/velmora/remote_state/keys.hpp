// The desktop's long-lived Remote keys, key identifiers and the small
// validators and JSON field readers every Remote component shares. Pure
// functions except the two that draw randomness; any thread.
#pragma once

#include <string>
#include <string_view>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/remote_crypto/crypto.hpp"
#include "velmora/remote_state/records.hpp"

namespace velmora::remote {

// 64 bytes of secret material, wiped whenever a copy is destroyed.
struct DesktopKeys {
  Key32 identity_seed{};    // Ed25519 seed
  Key32 exchange_secret{};  // X25519 static secret
  DesktopKeys() = default;
  DesktopKeys(const DesktopKeys&) = default;
  DesktopKeys& operator=(const DesktopKeys&) = default;
  ~DesktopKeys() {
    secure_wipe(identity_seed.data(), identity_seed.size());
    secure_wipe(exchange_secret.data(), exchange_secret.size());
  }
};

// Fresh keys from the OS random source; its failure is the error.
Result<DesktopKeys> generate_desktop_keys();

// Public halves. OpenSSL fails here only when memory is exhausted, which
// terminates like any other allocation failure.
Key32 ed25519_public_key(const DesktopKeys& keys);
Key32 x25519_public_key(const DesktopKeys& keys);

// base64url of the first 16 bytes of SHA-256 over the key: 22 characters.
std::string key_id_from_public_key(const Key32& public_key);

PersistedRemoteState new_remote_state(const DesktopKeys& keys);
// "Remote identity does not match protected storage" on any difference.
Status verify_desktop_identity(const PersistedRemoteState& state, const DesktopKeys& keys);

// A JSON string member holding a canonical 16-byte (32-byte) text; the text
// itself is returned. Errors: "invalid Relay " + field name.
Result<std::string> json_id16_field(const json::Value& value, std::string_view field);
Result<std::string> json_key32_field(const json::Value& value, std::string_view field);
Result<std::string> map_id16_field(const json::Object& map, std::string_view field);
Result<std::string> map_key32_field(const json::Object& map, std::string_view field);

// 16 random bytes as base64url.
Result<std::string> random_message_id();

// 1..128 bytes of ASCII letters, digits, '-' and '_'.
bool is_valid_identifier(std::string_view text);
// 1..32 bytes: a letter or digit, then letters, digits, '+', '-', '.', '_'.
bool is_valid_app_version(std::string_view text);

struct ArtifactKeyAgreement {
  std::string local_identity_public_key;
  std::string peer_identity_public_key;
  std::string local_exchange_public_key;
  Key32 shared_secret{};
  std::string peer_exchange_public_key;
  ArtifactKeyAgreement() = default;
  ArtifactKeyAgreement(const ArtifactKeyAgreement&) = default;
  ArtifactKeyAgreement& operator=(const ArtifactKeyAgreement&) = default;
  ~ArtifactKeyAgreement() { secure_wipe(shared_secret.data(), shared_secret.size()); }
};

// "peer exchange key is not established", "invalid peer exchange key".
Result<ArtifactKeyAgreement> artifact_key_agreement(const DesktopKeys& keys, const PersistedDevice& device);

}  // namespace velmora::remote
