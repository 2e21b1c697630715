/*
 * Seals desktop events into signed, encrypted envelopes for a paired phone and opens the envelopes
 * the phone sends. Both directions derive the route's link key from an X25519 agreement between
 * the desktop's exchange secret and the phone's exchange key, run through HKDF-SHA256 with a salt
 * and info bound to the route and all four public keys. The event text is sealed with AES-256-GCM
 * under an AAD naming route, key ids, identities, session and type hashes and sequence. An Ed25519
 * signature covers a transcript ending in the ciphertext's base64url text. The envelope is the
 * base64url text of a binary head (magic, sender exchange key, session hash, type hash, signature)
 * followed by that same ciphertext text.
 */
#include "velmora/remote_state/envelope.hpp"

#include <cstring>

#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/transcript.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::remote {
namespace {

// Keeps the first 16 bytes of SHA-256 over the labelled transcript; each caller's own label keeps
// session and type hashes from matching each other.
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

// The signature transcript up to and including the line feed before its
// last part, the ciphertext's base64url text, which the caller appends.
std::string signature_transcript_head(std::string_view route_id, std::string_view sender_identity_key,
                                      std::string_view recipient_identity_key, std::uint64_t sequence,
                                      std::string_view nonce, std::string_view sender_exchange_key,
                                      const Hash16& session, const Hash16& type) {
  // The empty last part leaves the text ending in the separator, so appending the ciphertext text
  // gives the same bytes as joining it as a final part.
  return join_transcript({labels::kEnvelopeSignature, route_id, sender_identity_key, recipient_identity_key,
                          std::to_string(sequence), nonce, sender_exchange_key, b64(session), b64(type), ""});
}

// The signature transcript with the ciphertext already in its base64url text.
std::string signature_transcript(std::string_view route_id, std::string_view sender_identity_key,
                                 std::string_view recipient_identity_key, std::uint64_t sequence,
                                 std::string_view nonce, std::string_view sender_exchange_key,
                                 const Hash16& session, const Hash16& type,
                                 std::string_view ciphertext_text) {
  std::string out = signature_transcript_head(route_id, sender_identity_key, recipient_identity_key, sequence,
                                              nonce, sender_exchange_key, session, type);
  // One reservation, so the append does not copy a large ciphertext text twice.
  out.reserve(out.size() + ciphertext_text.size());
  out.append(ciphertext_text);
  return out;
}

// The head is a whole number of base64 groups, so the envelope's text is the
// head's text followed by the ciphertext's.
static_assert(ENVELOPE_HEAD_BYTES % 3 == 0);
// Three bytes make four characters, so, for example, a 132-byte head is 176 characters and decodes
// on its own.
constexpr std::size_t ENVELOPE_HEAD_CHARS = ENVELOPE_HEAD_BYTES / 3 * 4;

// The desktop's exchange public key and the route's link key from one import
// of the exchange secret; OpenSSL's copy of the secret is wiped as soon as the
// agreement is made, the shared secret once the link key is derived.
struct LinkKeys {
  Key32 exchange_public{};
  std::string exchange_text;
  WipedKey link;
};

Result<Key32> link_key_from_shared(WipedKey& shared, std::string_view route_id,
                                   std::string_view phone_exchange_key, std::string_view desktop_identity_key,
                                   std::string_view phone_identity_key,
                                   std::string_view desktop_exchange_key) {
  // The HKDF info lists desktop identity, phone identity, desktop exchange and phone exchange keys
  // in fixed roles, so both directions must pass each key in its own role to reach the same link
  // key.
  const Digest32 salt = sha256(join_transcript({labels::kLinkKeySalt, route_id}));
  const std::string info = join_transcript({labels::kLinkKeyInfo, route_id, desktop_identity_key,
                                            phone_identity_key, desktop_exchange_key, phone_exchange_key});
  auto okm = hkdf_sha256(shared.key, salt, as_bytes(info), 32);
  // The shared secret is wiped before HKDF's result is checked, so the failure path leaves it
  // wiped as well.
  secure_wipe(shared.key.data(), shared.key.size());
  if (!okm.ok()) return fail("Remote key derivation failed");
  Key32 link{};
  std::memcpy(link.data(), okm->data(), link.size());
  secure_wipe(okm->data(), okm->size());
  return link;
}

// The agreement with the phone's exchange key text; "invalid peer exchange
// key" when it does not decode or is of low order.
Status agree(const X25519Secret& secret, std::string_view phone_exchange_key, WipedKey& shared) {
  // A wrong-length or non-canonical text fails to decode; a failed agreement gets the same text
  // and kind.
  auto peer = decode_b64_key32(phone_exchange_key);
  if (!peer) return fail("invalid peer exchange key", ErrorKind::invalid);
  auto agreed = secret.shared_secret(*peer);
  if (!agreed.ok()) return fail("invalid peer exchange key", ErrorKind::invalid);
  // The temporary copy of the agreement is wiped once the holder has it.
  shared.key = *agreed;
  secure_wipe(agreed->data(), agreed->size());
  return success();
}

Result<LinkKeys> link_keys(const DesktopKeys& keys, std::string_view route_id,
                           std::string_view phone_exchange_key, std::string_view desktop_identity_key,
                           std::string_view phone_identity_key) {
  LinkKeys out;
  WipedKey shared;
  {
    auto secret = X25519Secret::from_secret(keys.exchange_secret);
    if (!secret.ok()) return fail("Remote key derivation failed");
    // The public key comes from the same import, and its text goes both into the HKDF info and,
    // when sealing, into the envelope head.
    out.exchange_public = secret->public_key();
    out.exchange_text = b64url_encode(out.exchange_public);
    VELMORA_TRY(agree(*secret, phone_exchange_key, shared));
  }
  // The desktop exchange key in the info is the one derived from the stored secret, not one the
  // caller supplies.
  auto link = link_key_from_shared(shared, route_id, phone_exchange_key, desktop_identity_key,
                                   phone_identity_key, out.exchange_text);
  if (!link.ok()) return std::move(link).take_error();
  out.link.key = *link;
  secure_wipe(link->data(), link->size());
  return out;
}

}  // namespace

Hash16 session_hash(std::string_view session_id) { return labelled_hash16(labels::kSessionHash, session_id); }
Hash16 type_hash(std::string_view type_name) { return labelled_hash16(labels::kTypeHash, type_name); }
std::string envelope_key_id(const Key32& public_key) { return key_id_from_public_key(public_key); }

// The public form takes the raw ciphertext and encodes it before building the transcript.
std::string envelope_signature_transcript(std::string_view route_id, std::string_view sender_identity_key,
                                          std::string_view recipient_identity_key, std::uint64_t sequence,
                                          std::string_view nonce, std::string_view sender_exchange_key,
                                          const Hash16& session, const Hash16& type,
                                          std::span<const std::uint8_t> ciphertext_with_tag) {
  return signature_transcript(route_id, sender_identity_key, recipient_identity_key, sequence, nonce,
                              sender_exchange_key, session, type, b64url_encode(ciphertext_with_tag));
}

// Sender comes before recipient, so sealing (desktop first) and opening (phone first) yield
// different AADs for the two directions.
std::string envelope_aad(std::string_view route_id, std::string_view sender_key_id,
                         std::string_view recipient_key_id, std::string_view sender_identity_key,
                         std::string_view recipient_identity_key, const Hash16& session, const Hash16& type,
                         std::uint64_t sequence) {
  return join_transcript({labels::kEnvelopeAad, route_id, sender_key_id, recipient_key_id,
                          sender_identity_key, recipient_identity_key, b64(session), b64(type),
                          std::to_string(sequence)});
}

// Unlike link_keys, the caller supplies the desktop exchange key text, and a secret that fails to
// import gives "invalid peer exchange key".
Result<Key32> derive_link_key(const DesktopKeys& keys, std::string_view route_id,
                              std::string_view phone_exchange_key, std::string_view desktop_identity_key,
                              std::string_view phone_identity_key, std::string_view desktop_exchange_key) {
  WipedKey shared;
  {
    auto secret = X25519Secret::from_secret(keys.exchange_secret);
    if (!secret.ok()) return fail("invalid peer exchange key", ErrorKind::invalid);
    VELMORA_TRY(agree(*secret, phone_exchange_key, shared));
  }
  return link_key_from_shared(shared, route_id, phone_exchange_key, desktop_identity_key, phone_identity_key,
                              desktop_exchange_key);
}

namespace detail {

Result<SealedEnvelope> seal_envelope_with(const DesktopKeys& keys, const PersistedDevice& device,
                                          std::uint64_t sequence, std::uint64_t ack,
                                          const remote_protocol::RemoteEvent& event,
                                          const std::array<std::uint8_t, 12>& nonce, std::string message_id,
                                          std::uint64_t sent_at) {
  // The sequence must be 1 to MAX_WIRE_INTEGER; ack may be 0. For example, sequence 0 is refused
  // before any key is touched.
  if (sequence < 1 || sequence > remote_protocol::MAX_WIRE_INTEGER || ack > remote_protocol::MAX_WIRE_INTEGER)
    return fail("invalid Remote sequence", ErrorKind::invalid);
  // The payload's variant index picks both the role check and the type name that is hashed into
  // the head.
  const std::size_t type_index = event.payload.index();
  if (!remote_protocol::desktop_may_send(type_index)) return fail("Remote event role is forbidden");
  // One import of each secret serves its public key and its use.
  auto signer = Ed25519Signer::from_seed(keys.identity_seed);
  if (!signer.ok()) return fail("Remote encryption failed");
  const Key32& identity = signer->public_key();
  const std::string desktop_key_id = envelope_key_id(identity);
  // The event must name the desktop by the key id of its own identity public key.
  if (event.device_id != desktop_key_id) return fail("Remote event sender mismatch");
  // With no stored phone exchange key there is nothing to agree with.
  if (!device.peer_exchange_public_key) return fail("peer exchange key is not established");

  const std::string nonce_text = b64url_encode(nonce);
  const Hash16 session = session_hash(event.session_id);
  const Hash16 type = type_hash(remote_protocol::remote_event_type_name(type_index));
  const std::string desktop_identity = b64url_encode(identity);
  auto keys_of_link = link_keys(keys, device.route_id, *device.peer_exchange_public_key, desktop_identity,
                                device.peer_identity_public_key);
  if (!keys_of_link.ok()) return std::move(keys_of_link).take_error();
  const std::string aad = envelope_aad(device.route_id, desktop_key_id, device.peer_key_id, desktop_identity,
                                       device.peer_identity_public_key, session, type, sequence);
  VELMORA_TRY(remote_protocol::validate_remote_event(event));
  // A 64 KiB event must not cost a fresh buffer per step: one buffer holds
  // the signature transcript's head, then the event's text, which is
  // encrypted where it stands and then replaced by its base64url text; once
  // signed, the transcript's head gives way to the envelope's.
  std::string envelope_text =
      signature_transcript_head(device.route_id, desktop_identity, device.peer_identity_public_key, sequence,
                                nonce_text, keys_of_link->exchange_text, session, type);
  // The event text, and later its ciphertext and that ciphertext's text, begin at this offset.
  const std::size_t transcript_head = envelope_text.size();
  // Room for the transcript head plus the padded base64url length: a 100-byte sealed part reserves
  // (102 / 3) * 4 = 136 characters, above the 134 it needs.
  const auto text_room = [&](std::size_t sealed) { return transcript_head + (sealed + 2) / 3 * 4; };
  // The hint plus the 16-byte tag reserves enough room for the later in-place encoding to proceed
  // without reallocating.
  envelope_text.reserve(text_room(remote_protocol::encoded_remote_event_size_hint(event) + 16));
  VELMORA_TRY(remote_protocol::append_remote_event(envelope_text, event));
  // A second reservation from the real event size covers a hint that fell short.
  envelope_text.reserve(text_room(envelope_text.size() - transcript_head + 16));
  envelope_text.resize(envelope_text.size() + 16);  // room for the tag
  // The span covers the event text plus the tag room and is encrypted where it stands.
  const std::span<std::uint8_t> sealed(
      reinterpret_cast<std::uint8_t*>(envelope_text.data()) + transcript_head,
      envelope_text.size() - transcript_head);
  if (!aes256gcm_seal_in_place(keys_of_link->link.key, nonce, as_bytes(aad), sealed).ok())
    return fail("Remote encryption failed");
  // After this step the buffer is exactly the signature transcript, head followed by the
  // ciphertext's text.
  b64url_encode_tail(envelope_text, transcript_head);

  // The signature covers route, both identities, sequence, nonce, exchange key, both hashes and
  // the ciphertext.
  auto signature = signer->sign(as_bytes(envelope_text));
  if (!signature.ok()) return fail("Remote encryption failed");

  // Layout: magic at 0-3, exchange public key at 4-35, session hash at 36-51, type hash at 52-67,
  // signature at 68-131.
  std::array<std::uint8_t, ENVELOPE_HEAD_BYTES> head{};
  std::memcpy(head.data(), ENVELOPE_MAGIC.data(), 4);
  std::memcpy(head.data() + 4, keys_of_link->exchange_public.data(), 32);
  std::memcpy(head.data() + 36, session.data(), 16);
  std::memcpy(head.data() + 52, type.data(), 16);
  std::memcpy(head.data() + 68, signature->data(), 64);
  // Because the head is whole base64 groups, swapping its text in for the transcript head leaves
  // the ciphertext text in place as the envelope's tail.
  envelope_text.replace(0, transcript_head, b64url_encode(head));

  SealedEnvelope out;
  out.message_id = std::move(message_id);
  out.nonce = nonce_text;
  out.ciphertext = std::move(envelope_text);
  out.sequence = sequence;
  out.ack = ack;
  out.sent_at = sent_at;
  return out;
}

}  // namespace detail

// The message id and send time are filled only after sealing succeeds, so a refused event uses
// neither.
Result<SealedEnvelope> seal_envelope(const DesktopKeys& keys, const PersistedDevice& device,
                                     std::uint64_t sequence, std::uint64_t ack,
                                     const remote_protocol::RemoteEvent& event, const Clock& clock) {
  // The checks that need no randomness come first, so a refused event draws none.
  if (sequence < 1 || sequence > remote_protocol::MAX_WIRE_INTEGER || ack > remote_protocol::MAX_WIRE_INTEGER)
    return fail("invalid Remote sequence", ErrorKind::invalid);
  std::array<std::uint8_t, 12> nonce{};
  if (!random_bytes(nonce).ok()) return fail("Remote encryption failed");
  // A fresh random nonce for every envelope, since the link key stays the same for every envelope
  // of the route.
  auto sealed = detail::seal_envelope_with(keys, device, sequence, ack, event, nonce, std::string(), 0);
  if (!sealed.ok()) return sealed;
  auto message_id = random_message_id();
  if (!message_id.ok()) return fail("Remote encryption failed");
  sealed->message_id = std::move(message_id).value();
  sealed->sent_at = now_ms(clock);
  return sealed;
}

Result<OpenedEnvelope> open_envelope(const DesktopKeys& keys, const PersistedDevice& device,
                                     const remote_protocol::RelayCiphertext& frame) {
  // Derives the identity public key from the keys on every call; the other overload lets a caller
  // pass it in.
  return open_envelope(keys, ed25519_public_key(keys), device, frame);
}

Result<OpenedEnvelope> open_envelope(const DesktopKeys& keys, const Key32& identity_public_key,
                                     const PersistedDevice& device,
                                     const remote_protocol::RelayCiphertext& frame) {
  VELMORA_TRY(remote_protocol::validate_relay_ciphertext_fields(frame));
  auto nonce = decode_b64_nonce12(frame.nonce);
  if (!nonce) return fail("invalid Relay nonce", ErrorKind::invalid);
  // The frame's checks made the text canonical, so its length gives the size.
  const std::string_view text = frame.ciphertext;
  // For example, 178 characters give 44 * 3 + (2 - 1) = 133 bytes; a remainder of 3 adds 2.
  const std::size_t env_size = text.size() / 4 * 3 + (text.size() % 4 ? text.size() % 4 - 1 : 0);
  std::array<std::uint8_t, ENVELOPE_HEAD_BYTES> head{};
  // The size bounds, the head's own decoding and its magic are all checked before any
  // cryptographic work.
  if (env_size < MIN_ENVELOPE_BYTES || env_size > MAX_ENVELOPE_BYTES ||
      !b64url_decode_to(text.substr(0, ENVELOPE_HEAD_CHARS), head.data()) ||
      std::memcmp(head.data(), ENVELOPE_MAGIC.data(), 4) != 0)
    return fail("invalid Remote envelope", ErrorKind::invalid);

  const std::string sender_exchange = b64url_encode(std::span<const std::uint8_t>(head.data() + 4, 32));
  // A stored exchange key must match the head's; with none stored, any key is taken and handed
  // back to the caller.
  if (device.peer_exchange_public_key && *device.peer_exchange_public_key != sender_exchange)
    return fail("Remote exchange key changed");
  Hash16 session{}, type{};
  std::memcpy(session.data(), head.data() + 36, 16);
  std::memcpy(type.data(), head.data() + 52, 16);
  const std::span<const std::uint8_t> signature(head.data() + 68, 64);

  const Key32& identity = identity_public_key;
  const std::string desktop_identity = b64url_encode(identity);
  const std::string desktop_key_id = envelope_key_id(identity);
  // The transcript ends with the ciphertext's text, the frame text's tail.
  // Once the signature holds, that tail is decoded and decrypted where it
  // stands: the event's bytes take no buffer of their own.
  const std::string_view sealed_text = text.substr(ENVELOPE_HEAD_CHARS);
  // The same transcript as sealing with the roles swapped: the phone's identity is the sender and
  // the desktop's the recipient.
  std::string transcript =
      signature_transcript(device.route_id, device.peer_identity_public_key, desktop_identity, frame.sequence,
                           frame.nonce, sender_exchange, session, type, sealed_text);
  {
    // Verification itself refuses a key that is not a point; the slow full
    // check only picks the error text once it has failed.
    auto phone_identity = decode_b64_key32(device.peer_identity_public_key);
    if (!phone_identity) return fail("invalid peer identity", ErrorKind::invalid);
    // The signature is checked before any key agreement or decryption.
    if (!ed25519_verify(*phone_identity, as_bytes(transcript), signature))
      return fail(ed25519_is_valid_point(*phone_identity) ? "Remote signature verification failed"
                                                          : "invalid peer identity");
  }

  // Uses the head's exchange key, which equals the stored key whenever one is stored.
  auto keys_of_link =
      link_keys(keys, device.route_id, sender_exchange, desktop_identity, device.peer_identity_public_key);
  if (!keys_of_link.ok()) return std::move(keys_of_link).take_error();
  // The phone's key id and identity come first here, as the phone is the sender.
  const std::string aad =
      envelope_aad(device.route_id, device.peer_key_id, desktop_key_id, device.peer_identity_public_key,
                   desktop_identity, session, type, frame.sequence);
  auto event = [&]() -> Result<remote_protocol::RemoteEvent> {
    // Decodes in place: four characters become at most three bytes, so writes never overtake
    // reads.
    auto* bytes =
        reinterpret_cast<std::uint8_t*>(transcript.data()) + (transcript.size() - sealed_text.size());
    const auto sealed_size =
        b64url_decode_to(std::string_view(reinterpret_cast<const char*>(bytes), sealed_text.size()), bytes);
    // The decoded length must equal the envelope size less the head.
    if (!sealed_size || *sealed_size != env_size - ENVELOPE_HEAD_BYTES)
      return fail("invalid Remote envelope", ErrorKind::invalid);
    const std::span<std::uint8_t> sealed(bytes, *sealed_size);
    if (!aes256gcm_open_in_place(keys_of_link->link.key, *nonce, as_bytes(aad), sealed).ok())
      return fail("Remote decryption failed");
    // From here on the envelope is the paired phone's own: what is refused
    // is its event, which the phone would send the same way every time.
    auto decoded = remote_protocol::decode_remote_event(
        std::string_view(reinterpret_cast<const char*>(bytes), sealed.size() - 16));
    // Failures after decryption carry frame_bound, while earlier ones carry invalid or no kind.
    if (!decoded.ok()) return fail(decoded.error(), ErrorKind::frame_bound);
    return decoded;
  }();
  if (!event.ok()) return std::move(event).take_error();
  const std::size_t type_index = event->payload.index();
  if (!remote_protocol::phone_may_send(type_index))
    return fail("Remote event role is forbidden", ErrorKind::frame_bound);
  // The event must name the paired phone, and the head's hashes must match its session id and type
  // name, so a head signed for one session or type cannot carry another.
  if (event->device_id != device.peer_key_id || session_hash(event->session_id) != session ||
      type_hash(remote_protocol::remote_event_type_name(type_index)) != type)
    return fail("Remote envelope binding mismatch", ErrorKind::frame_bound);
  OpenedEnvelope out;
  out.event = std::move(event).value();
  // The sender's exchange key is returned, letting a caller with none stored record it.
  out.sender_exchange_key = sender_exchange;
  return out;
}

}  // namespace velmora::remote
