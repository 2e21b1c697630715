#include "velmora/remote_state/envelope.hpp"

#include <cstring>

#include "velmora/remote_state/base64url.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/remote_state/transcript.hpp"

namespace velmora::remote {
namespace {

Hash16 labelled_hash16(std::string_view label, std::string_view text) {
  auto digest = sha256(join_transcript({label, text}));
  Hash16 out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

std::string b64(const Hash16& h) { return b64url_encode(h); }

// Wipes a key when it goes out of scope.
struct WipedKey {
  Key32 key{};
  ~WipedKey() { secure_wipe(key.data(), key.size()); }
};

}  // namespace

Hash16 session_hash(std::string_view session_id) { return labelled_hash16(labels::kSessionHash, session_id); }
Hash16 type_hash(std::string_view type_name) { return labelled_hash16(labels::kTypeHash, type_name); }
std::string envelope_key_id(const Key32& public_key) { return key_id_from_public_key(public_key); }

std::string envelope_signature_transcript(std::string_view route_id, std::string_view sender_identity_key,
                                          std::string_view recipient_identity_key, std::uint64_t sequence,
                                          std::string_view nonce, std::string_view sender_exchange_key,
                                          const Hash16& session, const Hash16& type,
                                          std::span<const std::uint8_t> ciphertext_with_tag) {
  return join_transcript({labels::kEnvelopeSignature, route_id, sender_identity_key, recipient_identity_key,
                          std::to_string(sequence), nonce, sender_exchange_key, b64(session), b64(type),
                          b64url_encode(ciphertext_with_tag)});
}

std::string envelope_aad(std::string_view route_id, std::string_view sender_key_id, std::string_view recipient_key_id,
                         std::string_view sender_identity_key, std::string_view recipient_identity_key,
                         const Hash16& session, const Hash16& type, std::uint64_t sequence) {
  return join_transcript({labels::kEnvelopeAad, route_id, sender_key_id, recipient_key_id, sender_identity_key,
                          recipient_identity_key, b64(session), b64(type), std::to_string(sequence)});
}

Result<Key32> derive_link_key(const DesktopKeys& keys, std::string_view route_id, std::string_view phone_exchange_key,
                              std::string_view desktop_identity_key, std::string_view phone_identity_key,
                              std::string_view desktop_exchange_key) {
  auto peer = decode_b64_key32(phone_exchange_key);
  if (!peer) return fail("invalid peer exchange key");
  WipedKey secret;
  secret.key = keys.exchange_secret;
  auto shared = x25519_shared_secret(secret.key, *peer);
  secure_wipe(secret.key.data(), secret.key.size());
  // An all-zero agreement (a low-order phone key) is refused: the key itself is at fault.
  if (!shared.ok()) return fail("invalid peer exchange key");
  WipedKey shared_key;
  shared_key.key = *shared;
  secure_wipe(shared->data(), shared->size());
  const Digest32 salt = sha256(join_transcript({labels::kLinkKeySalt, route_id}));
  const std::string info = join_transcript({labels::kLinkKeyInfo, route_id, desktop_identity_key, phone_identity_key,
                                            desktop_exchange_key, phone_exchange_key});
  auto okm = hkdf_sha256(shared_key.key, salt, as_bytes(info), 32);
  if (!okm.ok()) return fail("Remote key derivation failed");
  Key32 link{};
  std::memcpy(link.data(), okm->data(), link.size());
  secure_wipe(okm->data(), okm->size());
  return link;
}

namespace detail {

Result<SealedEnvelope> seal_envelope_with(const DesktopKeys& keys, const PersistedDevice& device,
                                          std::uint64_t sequence, std::uint64_t ack, const relay::RemoteEvent& event,
                                          const std::array<std::uint8_t, 12>& nonce, std::string message_id,
                                          std::uint64_t sent_at) {
  if (sequence < 1 || sequence > relay::MAX_WIRE_INTEGER || ack > relay::MAX_WIRE_INTEGER)
    return fail("invalid Remote sequence");
  const std::size_t type_index = event.payload.index();
  if (!relay::desktop_may_send(type_index)) return fail("Remote event role is forbidden");
  const Key32 identity = ed25519_public_key(keys);
  const std::string desktop_key_id = envelope_key_id(identity);
  if (event.device_id != desktop_key_id) return fail("Remote event sender mismatch");
  if (!device.peer_exchange_public_key) return fail("peer exchange key is not established");

  const std::string nonce_text = b64url_encode(nonce);
  const Hash16 session = session_hash(event.session_id);
  const Hash16 type = type_hash(relay::remote_event_type_name(type_index));
  const std::string desktop_identity = b64url_encode(identity);
  const Key32 exchange = x25519_public_key(keys);
  const std::string desktop_exchange = b64url_encode(exchange);
  auto link = derive_link_key(keys, device.route_id, *device.peer_exchange_public_key, desktop_identity,
                              device.peer_identity_public_key, desktop_exchange);
  if (!link.ok()) return std::move(link).take_error();
  WipedKey link_key;
  link_key.key = *link;
  secure_wipe(link->data(), link->size());
  const std::string aad = envelope_aad(device.route_id, desktop_key_id, device.peer_key_id, desktop_identity,
                                       device.peer_identity_public_key, session, type, sequence);
  VELMORA_TRY(relay::validate_remote_event(event));
  auto json_text = relay::encode_remote_event(event);
  if (!json_text.ok()) return std::move(json_text).take_error();
  auto sealed = aes256gcm_seal(link_key.key, nonce, as_bytes(aad), as_bytes(*json_text));
  if (!sealed.ok()) return fail("Remote encryption failed");

  const std::string transcript =
      envelope_signature_transcript(device.route_id, desktop_identity, device.peer_identity_public_key, sequence,
                                    nonce_text, desktop_exchange, session, type, *sealed);
  auto signature = ed25519_sign(keys.identity_seed, as_bytes(transcript));
  if (!signature.ok()) return fail("Remote encryption failed");

  Bytes envelope(ENVELOPE_HEAD_BYTES + sealed->size());
  std::memcpy(envelope.data(), ENVELOPE_MAGIC.data(), 4);
  std::memcpy(envelope.data() + 4, exchange.data(), 32);
  std::memcpy(envelope.data() + 36, session.data(), 16);
  std::memcpy(envelope.data() + 52, type.data(), 16);
  std::memcpy(envelope.data() + 68, signature->data(), 64);
  std::memcpy(envelope.data() + ENVELOPE_HEAD_BYTES, sealed->data(), sealed->size());

  SealedEnvelope out;
  out.message_id = std::move(message_id);
  out.nonce = nonce_text;
  out.ciphertext = b64url_encode(envelope);
  out.sequence = sequence;
  out.ack = ack;
  out.sent_at = sent_at;
  return out;
}

}  // namespace detail

Result<SealedEnvelope> seal_envelope(const DesktopKeys& keys, const PersistedDevice& device, std::uint64_t sequence,
                                     std::uint64_t ack, const relay::RemoteEvent& event, const Clock& clock) {
  // The checks that need no randomness come first, so a refused event draws none.
  if (sequence < 1 || sequence > relay::MAX_WIRE_INTEGER || ack > relay::MAX_WIRE_INTEGER)
    return fail("invalid Remote sequence");
  std::array<std::uint8_t, 12> nonce{};
  if (!random_bytes(nonce).ok()) return fail("Remote encryption failed");
  auto sealed = detail::seal_envelope_with(keys, device, sequence, ack, event, nonce, std::string(), 0);
  if (!sealed.ok()) return sealed;
  auto message_id = random_message_id();
  if (!message_id.ok()) return fail("Remote encryption failed");
  sealed->message_id = std::move(message_id).value();
  sealed->sent_at = now_ms(clock);
  return sealed;
}

Result<OpenedEnvelope> open_envelope(const DesktopKeys& keys, const PersistedDevice& device,
                                     const relay::RelayCiphertext& frame) {
  VELMORA_TRY(relay::validate_relay_ciphertext_fields(frame));
  auto nonce = decode_b64_nonce12(frame.nonce);
  if (!nonce) return fail("invalid Relay nonce");
  auto envelope = b64url_decode(frame.ciphertext);
  if (!envelope) return fail("invalid Remote envelope");
  const Bytes& env = *envelope;
  if (env.size() < MIN_ENVELOPE_BYTES || env.size() > MAX_ENVELOPE_BYTES ||
      std::memcmp(env.data(), ENVELOPE_MAGIC.data(), 4) != 0)
    return fail("invalid Remote envelope");

  const std::string sender_exchange = b64url_encode(std::span<const std::uint8_t>(env.data() + 4, 32));
  if (device.peer_exchange_public_key && *device.peer_exchange_public_key != sender_exchange)
    return fail("Remote exchange key changed");
  Hash16 session{}, type{};
  std::memcpy(session.data(), env.data() + 36, 16);
  std::memcpy(type.data(), env.data() + 52, 16);
  const std::span<const std::uint8_t> signature(env.data() + 68, 64);
  const std::span<const std::uint8_t> ciphertext(env.data() + ENVELOPE_HEAD_BYTES, env.size() - ENVELOPE_HEAD_BYTES);

  const Key32 identity = ed25519_public_key(keys);
  const std::string desktop_identity = b64url_encode(identity);
  const std::string desktop_exchange = b64url_encode(x25519_public_key(keys));
  const std::string desktop_key_id = envelope_key_id(identity);
  const std::string transcript =
      envelope_signature_transcript(device.route_id, device.peer_identity_public_key, desktop_identity,
                                    frame.sequence, frame.nonce, sender_exchange, session, type, ciphertext);

  auto phone_identity = decode_b64_key32(device.peer_identity_public_key);
  if (!phone_identity || !ed25519_is_valid_point(*phone_identity)) return fail("invalid peer identity");
  if (!ed25519_verify(*phone_identity, as_bytes(transcript), signature))
    return fail("Remote signature verification failed");

  auto link = derive_link_key(keys, device.route_id, sender_exchange, desktop_identity,
                              device.peer_identity_public_key, desktop_exchange);
  if (!link.ok()) return std::move(link).take_error();
  WipedKey link_key;
  link_key.key = *link;
  secure_wipe(link->data(), link->size());
  const std::string aad = envelope_aad(device.route_id, device.peer_key_id, desktop_key_id,
                                       device.peer_identity_public_key, desktop_identity, session, type,
                                       frame.sequence);
  auto plaintext = aes256gcm_open(link_key.key, *nonce, as_bytes(aad), ciphertext);
  if (!plaintext.ok()) return fail("Remote decryption failed");

  auto event = relay::decode_remote_event(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!event.ok()) return std::move(event).take_error();
  const std::size_t type_index = event->payload.index();
  if (!relay::phone_may_send(type_index)) return fail("Remote event role is forbidden");
  if (event->device_id != device.peer_key_id || session_hash(event->session_id) != session ||
      type_hash(relay::remote_event_type_name(type_index)) != type)
    return fail("Remote envelope binding mismatch");
  OpenedEnvelope out;
  out.event = std::move(event).value();
  out.sender_exchange_key = sender_exchange;
  return out;
}

}  // namespace velmora::remote
