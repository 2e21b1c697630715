// Relay frames: the JSON messages on a route's relay WebSocket (apart from the
// two heartbeat texts). The desktop writes only relay.ack and relay.ciphertext;
// the other kinds come from the relay. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/common/result.hpp"

namespace velmora::remote_protocol {

inline constexpr std::size_t MAX_RELAY_FRAME_BYTES = 262'144;
// Largest decoded envelope a relay.ciphertext frame may carry.
inline constexpr std::size_t MAX_RELAY_CIPHERTEXT_BYTES = 262'144;

struct RelayAck {
  std::uint64_t ack = 0;
  bool operator==(const RelayAck&) const = default;
};
struct RelayCiphertext {
  std::string message_id;  // 16 bytes, canonical base64url
  std::uint64_t sequence = 0;
  std::uint64_t ack = 0;
  std::uint64_t sent_at = 0;
  std::string nonce;       // 12 bytes, canonical base64url
  std::string ciphertext;  // envelope bytes, base64url
  bool operator==(const RelayCiphertext&) const = default;
};
struct RelayAccepted {
  std::uint64_t sequence = 0;
  bool operator==(const RelayAccepted&) const = default;
};
struct RelayError {
  std::string code;
  bool operator==(const RelayError&) const = default;
};

// An error code as the relay gives it and the Remote events carry it: at
// most 64 bytes, each a-z, 0-9 or "_". Frames and events need at least one;
// the error body of a relay's HTTP reply may hold the empty code.
bool is_error_code(std::string_view text, bool allow_empty = false);

struct RelayPresence {
  std::string role;  // "mobile" or "desktop"
  bool online = false;
  std::uint64_t at = 0;
  bool operator==(const RelayPresence&) const = default;
};

using RelayFrame = std::variant<RelayAck, RelayCiphertext, RelayAccepted, RelayError, RelayPresence>;

// Reads one received text message; the size bound is tested before parsing.
Result<RelayFrame> decode_relay_frame(std::string_view text);
// Writes relay.ack or relay.ciphertext compactly; relay-only kinds fail with
// "server-only Relay frame".
Result<std::string> encode_relay_frame(const RelayFrame& frame);
// The checks every holder of a relay.ciphertext applies (reader, writer, and
// envelope opening).
Status validate_relay_ciphertext_fields(const RelayCiphertext& fields);

}  // namespace velmora::remote_protocol
