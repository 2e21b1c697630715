// The Remote envelope: one event, signed by its sender's Ed25519 identity and
// encrypted with AES-256-GCM under the route's link key, bound to the route,
// both devices' keys, the frame's sequence and nonce, and the event's session
// and type. Layout: "VLR1" | sender X25519 key (32) | session hash (16) |
// type hash (16) | signature (64) | ciphertext + tag. Neither operation keeps
// state or takes a lock; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/common/clock.hpp"
#include "velmora/common/result.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/records.hpp"

namespace velmora::remote {

using Hash16 = std::array<std::uint8_t, 16>;

inline constexpr std::string_view ENVELOPE_MAGIC = "VLR1";
inline constexpr std::size_t ENVELOPE_HEAD_BYTES = 132;
inline constexpr std::size_t MIN_ENVELOPE_BYTES = 149;
inline constexpr std::size_t MAX_ENVELOPE_BYTES = 261'120;

// The content fields of a relay.ciphertext frame.
struct SealedEnvelope {
  std::string message_id;
  std::string nonce;
  std::string ciphertext;
  std::uint64_t sequence = 0;
  std::uint64_t ack = 0;
  std::uint64_t sent_at = 0;
};

struct OpenedEnvelope {
  remote_protocol::RemoteEvent event;
  std::string sender_exchange_key;  // base64url of envelope bytes 4..35
};

Hash16 session_hash(std::string_view session_id);
Hash16 type_hash(std::string_view type_name);
std::string envelope_key_id(const Key32& public_key);
std::string envelope_signature_transcript(std::string_view route_id, std::string_view sender_identity_key,
                                          std::string_view recipient_identity_key, std::uint64_t sequence,
                                          std::string_view nonce, std::string_view sender_exchange_key,
                                          const Hash16& session, const Hash16& type,
                                          std::span<const std::uint8_t> ciphertext_with_tag);
std::string envelope_aad(std::string_view route_id, std::string_view sender_key_id,
                         std::string_view recipient_key_id, std::string_view sender_identity_key,
                         std::string_view recipient_identity_key, const Hash16& session, const Hash16& type,
                         std::uint64_t sequence);
// The route's AES-256-GCM key, the same in both directions: desktop keys
// always stand before the phone's in the info. "invalid peer exchange key",
// "Remote key derivation failed".
Result<Key32> derive_link_key(const DesktopKeys& keys, std::string_view route_id,
                              std::string_view phone_exchange_key, std::string_view desktop_identity_key,
                              std::string_view phone_identity_key, std::string_view desktop_exchange_key);

// Seals a desktop event for the device's route. Reads the OS random source
// (nonce, message id) and the clock (sent_at).
Result<SealedEnvelope> seal_envelope(const DesktopKeys& keys, const PersistedDevice& device,
                                     std::uint64_t sequence, std::uint64_t ack,
                                     const remote_protocol::RemoteEvent& event,
                                     const Clock& clock = SystemClock::instance());
// Opens a phone's envelope from a relay.ciphertext frame, checking in order:
// frame fields, nonce, envelope size and magic, pinned exchange key, phone
// identity, signature, decryption, event, role, binding. The failures after
// decryption (event, role, binding: an authentic envelope whose event is
// refused) are ErrorKind::frame_bound.
Result<OpenedEnvelope> open_envelope(const DesktopKeys& keys, const PersistedDevice& device,
                                     const remote_protocol::RelayCiphertext& frame);
// The same with the public key of `keys`' identity seed given: a holder of
// the keys that keeps it spares an Ed25519 derivation per envelope.
Result<OpenedEnvelope> open_envelope(const DesktopKeys& keys, const Key32& identity_public_key,
                                     const PersistedDevice& device,
                                     const remote_protocol::RelayCiphertext& frame);

namespace detail {
// Sealing with the random inputs given, for reproducible vectors in tests.
Result<SealedEnvelope> seal_envelope_with(const DesktopKeys& keys, const PersistedDevice& device,
                                          std::uint64_t sequence, std::uint64_t ack,
                                          const remote_protocol::RemoteEvent& event,
                                          const std::array<std::uint8_t, 12>& nonce, std::string message_id,
                                          std::uint64_t sent_at);
}  // namespace detail

}  // namespace velmora::remote
