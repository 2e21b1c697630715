// Canonical base64url (URL-safe alphabet, never padded) as every Remote text
// encoding uses it: the url form of common's base64, under the names the
// Remote code uses, and fixed-size decoders for its keys and identifiers.
// Decoding accepts exactly one text per byte string: no padding, no other
// alphabet, no white space, no stray bits in the last character. Pure
// functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/encoding.hpp"

namespace velmora::remote {

inline std::string b64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64::url);
}
// The same text appended to `out`, for building a larger text in place.
inline void b64url_append(std::string& out, std::span<const std::uint8_t> bytes) {
  base64_append(out, bytes, Base64::url);
}
// Replaces the bytes of `buffer` from `at` on with their text, in place
// (reserve the room first to spare a reallocation).
inline void b64url_encode_tail(std::string& buffer, std::size_t at) {
  base64_encode_tail(buffer, at, Base64::url);
}

// The bytes, or nothing when the text is not canonical base64url.
inline std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text) {
  return base64_decode(text, Base64::url);
}
// The byte count of a canonical text, or nothing when it is not one; reads
// the text once and allocates nothing.
inline std::optional<std::size_t> b64url_decoded_size(std::string_view text) {
  return base64_decoded_size(text, Base64::url);
}
// Decodes a canonical text into `out`, which has room for its bytes; their
// count, or nothing (`out` then holds garbage). `out` may be the text's own
// storage, or any place before it: no byte is written ahead of its characters.
inline std::optional<std::size_t> b64url_decode_to(std::string_view text, std::uint8_t* out) {
  return base64_decode_to(text, out, Base64::url);
}

// Fixed-size decoders: canonical text of exactly 16 (22 chars), 32 (43 chars)
// or 12 (16 chars) bytes, else nothing.
std::optional<std::array<std::uint8_t, 16>> decode_b64_id16(std::string_view text);
std::optional<std::array<std::uint8_t, 32>> decode_b64_key32(std::string_view text);
std::optional<std::array<std::uint8_t, 12>> decode_b64_nonce12(std::string_view text);

}  // namespace velmora::remote
