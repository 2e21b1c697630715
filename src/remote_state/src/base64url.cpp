/*
 * Encodes bytes as unpadded base64url text and decodes it back, including fixed-size ids, keys and
 * nonces. Encoding writes four characters per three bytes, and two or three characters for a one-
 * or two-byte remainder. Decoding refuses any character outside the alphabet, any length of 1 mod
 * 4 and any nonzero leftover bits, so each byte string has exactly one accepted text. The
 * fixed-size decoders run the general decoder and then check the length.
 */
#include "velmora/remote_state/base64url.hpp"

#include <cstring>

namespace velmora::remote {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps every byte value to its sextet, or -1 when it is not in the alphabet, so '=' padding and
// standard base64's '+' and '/' are refused.
constexpr std::array<std::int8_t, 256> kSextets = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

int sextet(char c) { return kSextets[static_cast<unsigned char>(c)]; }

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_fixed(std::string_view text) {
  // Canonical decoding already makes re-encoding equal the input.
  auto bytes = b64url_decode(text);
  // A text that decodes to the wrong number of bytes gives nothing, as a malformed one does.
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

}  // namespace

void b64url_append(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t full = bytes.size() / 3, rest = bytes.size() % 3;
  const std::size_t at = out.size();
  // Five bytes give one full group and a remainder of 2, so 4 + 3 = 7 characters; a remainder of 1
  // adds 2.
  out.resize(at + full * 4 + (rest ? rest + 1 : 0));
  char* o = out.data() + at;
  const std::uint8_t* in = bytes.data();
  for (std::size_t i = 0; i < full; ++i, in += 3) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (rest) {
    // Missing bytes count as zero, so the last character's unused low bits are zero, which is what
    // the decoder demands.
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = kAlphabet[(v >> 6) & 63];
  }
}

std::string b64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  b64url_append(out, bytes);
  return out;
}

std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text) {
  // A length of 1 mod 4 cannot come from any byte string.
  if (text.size() % 4 == 1) return std::nullopt;
  // Exact for every accepted length: 7 characters give 21 / 4 = 5 bytes, and 8 give 6.
  std::vector<std::uint8_t> out(text.size() * 3 / 4);
  std::uint8_t* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int s = sextet(c);
    if (s < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(s);
    bits += 6;
    // A byte is written once 8 bits have gathered, leaving fewer than 8 pending; bits shifted
    // above those are never read again.
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or two texts would name the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> decode_b64_id16(std::string_view text) {
  return decode_fixed<16>(text);
}
std::optional<std::array<std::uint8_t, 32>> decode_b64_key32(std::string_view text) {
  return decode_fixed<32>(text);
}
std::optional<std::array<std::uint8_t, 12>> decode_b64_nonce12(std::string_view text) {
  return decode_fixed<12>(text);
}

}  // namespace velmora::remote
