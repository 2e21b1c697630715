// Canonical base64url (URL-safe alphabet, never padded) as every Remote text
// encoding uses it. Decoding accepts exactly one text per byte string: no
// padding, no other alphabet, no white space, no stray bits in the last
// character. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::remote {

std::string b64url_encode(std::span<const std::uint8_t> bytes);
// The same text appended to `out`, for building a larger text in place.
void b64url_append(std::string& out, std::span<const std::uint8_t> bytes);
// Replaces the bytes of `buffer` from `at` on with their text, in place
// (reserve the room first to spare a reallocation).
void b64url_encode_tail(std::string& buffer, std::size_t at);

// The bytes, or nothing when the text is not canonical base64url.
std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text);
// The byte count of a canonical text, or nothing when it is not one; reads
// the text once and allocates nothing.
std::optional<std::size_t> b64url_decoded_size(std::string_view text);
// Decodes a canonical text into `out`, which has room for its bytes; their
// count, or nothing (`out` then holds garbage). `out` may be the text's own
// storage, or any place before it: no byte is written ahead of its characters.
std::optional<std::size_t> b64url_decode_to(std::string_view text, std::uint8_t* out);

// Fixed-size decoders: canonical text of exactly 16 (22 chars), 32 (43 chars)
// or 12 (16 chars) bytes, else nothing.
std::optional<std::array<std::uint8_t, 16>> decode_b64_id16(std::string_view text);
std::optional<std::array<std::uint8_t, 32>> decode_b64_key32(std::string_view text);
std::optional<std::array<std::uint8_t, 12>> decode_b64_nonce12(std::string_view text);

}  // namespace velmora::remote
