/*
 * Derives and checks the desktop's Remote identity from two secrets, an identity seed and an
 * exchange secret. generate_desktop_keys fills both with random bytes. new_remote_state turns them
 * into the public record: both public keys, base64url-encoded, and a desktop id hashed from the
 * identity key. verify_desktop_identity re-derives all three values to match a stored record
 * against the secrets. The field readers accept JSON text only when it decodes to a 16-byte id or
 * a 32-byte key, and artifact_key_agreement combines the local exchange secret with a paired
 * device's exchange key.
 */
#include "velmora/remote_state/keys.hpp"

#include <cstdlib>

#include "velmora/remote_crypto/base64url.hpp"

namespace velmora::remote {
namespace {

// Callers of the public-key helpers get no error path: a failed derivation from stored secrets
// ends the process instead of returning.
Key32 must(Result<Key32> key) {
  if (!key.ok()) std::abort();
  return *key;
}

template <class Decode>
Result<std::string> key_text_field(const json::Value* member, std::string_view field, Decode decode) {
  // A missing member, a non-string and text the decoder rejects all give the same invalid error
  // naming the field. On success the original text is returned, not the decoded bytes.
  if (!member || !member->is_string() || !decode(member->as_string()))
    return fail("invalid Relay " + std::string(field), ErrorKind::invalid);
  return member->as_string();
}

// Linear scan that returns the first member with that name, so when a name repeats, the earliest
// one is read.
const json::Value* find_in(const json::Object& map, std::string_view field) {
  for (const auto& [k, v] : map)
    if (k == field) return &v;
  return nullptr;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Result<DesktopKeys> generate_desktop_keys() {
  DesktopKeys keys;
  VELMORA_TRY(random_bytes(keys.identity_seed));
  VELMORA_TRY(random_bytes(keys.exchange_secret));
  return keys;
}

Key32 ed25519_public_key(const DesktopKeys& keys) {
  return must(ed25519_public_key_from_seed(keys.identity_seed));
}
Key32 x25519_public_key(const DesktopKeys& keys) {
  return must(x25519_public_key_from_secret(keys.exchange_secret));
}

// The id is the first 16 of the 32 SHA-256 digest bytes, base64url-encoded, so it changes whenever
// the identity key does.
std::string key_id_from_public_key(const Key32& public_key) {
  auto digest = sha256(public_key);
  return b64url_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

PersistedRemoteState new_remote_state(const DesktopKeys& keys) {
  PersistedRemoteState state;
  const Key32 identity = ed25519_public_key(keys);
  state.schema_version = REMOTE_STATE_SCHEMA_VERSION;
  state.enabled = true;
  state.desktop_id = key_id_from_public_key(identity);
  state.identity_public_key = b64url_encode(identity);
  state.exchange_public_key = b64url_encode(x25519_public_key(keys));
  return state;
}

// Any single mismatch fails, for example a record whose desktop_id belongs to another identity
// key.
Status verify_desktop_identity(const PersistedRemoteState& state, const DesktopKeys& keys) {
  const Key32 identity = ed25519_public_key(keys);
  if (b64url_encode(identity) != state.identity_public_key ||
      b64url_encode(x25519_public_key(keys)) != state.exchange_public_key ||
      key_id_from_public_key(identity) != state.desktop_id)
    return fail("Remote identity does not match protected storage");
  return success();
}

Result<std::string> json_id16_field(const json::Value& value, std::string_view field) {
  return key_text_field(value.is_object() ? value.find(field) : nullptr, field,
                        [](std::string_view t) { return decode_b64_id16(t).has_value(); });
}

Result<std::string> json_key32_field(const json::Value& value, std::string_view field) {
  return key_text_field(value.is_object() ? value.find(field) : nullptr, field,
                        [](std::string_view t) { return decode_b64_key32(t).has_value(); });
}

Result<std::string> map_id16_field(const json::Object& map, std::string_view field) {
  return key_text_field(find_in(map, field), field,
                        [](std::string_view t) { return decode_b64_id16(t).has_value(); });
}

Result<std::string> map_key32_field(const json::Object& map, std::string_view field) {
  return key_text_field(find_in(map, field), field,
                        [](std::string_view t) { return decode_b64_key32(t).has_value(); });
}

Result<std::string> random_message_id() {
  std::array<std::uint8_t, 16> bytes{};
  VELMORA_TRY(random_bytes(bytes));
  return b64url_encode(bytes);
}

bool is_valid_identifier(std::string_view text) {
  // Example: "task_01-A" passes, while an empty text, 129 characters, a space or any non-ASCII
  // byte fails.
  if (text.empty() || text.size() > 128) return false;
  for (char c : text)
    if (!is_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool is_valid_app_version(std::string_view text) {
  // The first character must be a letter or digit and the whole text at most 32 characters, so
  // "1.4.0+b2" passes while ".1" fails.
  if (text.empty() || text.size() > 32 || !is_alnum(text[0])) return false;
  for (char c : text.substr(1))
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  return true;
}

Result<ArtifactKeyAgreement> artifact_key_agreement(const DesktopKeys& keys, const PersistedDevice& device) {
  // Until the device has sent its exchange key there is nothing to agree on.
  if (!device.peer_exchange_public_key) return fail("peer exchange key is not established");
  auto peer = decode_b64_key32(*device.peer_exchange_public_key);
  if (!peer) return fail("invalid peer exchange key", ErrorKind::invalid);
  auto shared = x25519_shared_secret(keys.exchange_secret, *peer);
  // A low-order phone key gives no secret at all; name the key as the cause.
  if (!shared.ok()) return fail("invalid peer exchange key", ErrorKind::invalid);
  ArtifactKeyAgreement out;
  out.local_identity_public_key = b64url_encode(ed25519_public_key(keys));
  out.peer_identity_public_key = device.peer_identity_public_key;
  out.local_exchange_public_key = b64url_encode(x25519_public_key(keys));
  out.shared_secret = *shared;
  // The result keeps its own copy of the secret, and the temporary is wiped before returning.
  secure_wipe(shared->data(), shared->size());
  out.peer_exchange_public_key = *device.peer_exchange_public_key;
  return out;
}

}  // namespace velmora::remote
