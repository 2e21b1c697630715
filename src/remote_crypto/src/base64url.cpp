#include "velmora/remote_crypto/base64url.hpp"

#include <cstring>

namespace velmora::remote {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> kSextets = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Two characters per table entry, for the twelve bits they encode: a group
// is two lookups.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[static_cast<std::size_t>(i)] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

// The four characters of the group `v` (24 bits) at `o`.
inline void put_group(unsigned char* o, std::uint32_t v) {
  std::memcpy(o, kPairs[v >> 12].data(), 2);
  std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
}

// Each sextet already in its place of a group's 24 bits, and bit 31 set for
// a byte outside the alphabet: a group is four lookups and one test.
constexpr std::uint32_t kBad = 0x80000000u;
template <int Shift>
constexpr std::array<std::uint32_t, 256> kPlaced = [] {
  std::array<std::uint32_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << Shift;
  return t;
}();

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_fixed(std::string_view text) {
  // Canonical decoding already makes re-encoding equal the input.
  std::array<std::uint8_t, N> out{};
  if (text.size() != (N * 4 + 2) / 3 || !b64url_decode_to(text, out.data())) return std::nullopt;
  return out;
}

}  // namespace

void b64url_append(std::string& out, std::span<const std::uint8_t> bytes) {
  // Encoded through a small stack buffer and appended, so the output's
  // storage is written once (a resize would zero it first).
  constexpr std::size_t kGroups = 512;
  char buf[kGroups * 4];
  out.reserve(out.size() + (bytes.size() / 3) * 4 + 3);
  const std::uint8_t* in = bytes.data();
  std::size_t full = bytes.size() / 3;
  while (full > 0) {
    const std::size_t groups = full < kGroups ? full : kGroups;
    auto* o = reinterpret_cast<unsigned char*>(buf);
    for (std::size_t i = 0; i < groups; ++i, in += 3, o += 4)
      put_group(o, (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2]);
    out.append(buf, groups * 4);
    full -= groups;
  }
  if (const std::size_t rest = bytes.size() % 3) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
}

void b64url_encode_tail(std::string& buffer, std::size_t at) {
  const std::size_t n = buffer.size() - at, full = n / 3, rest = n % 3;
  buffer.resize(at + full * 4 + (rest ? rest + 1 : 0));
  auto* base = reinterpret_cast<unsigned char*>(buffer.data()) + at;
  // Back to front: group g's text ends where group g + 1's bytes began at the
  // latest, so every group's bytes are read before anything overwrites them.
  if (rest) {
    const unsigned char* in = base + full * 3;
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    unsigned char* o = base + full * 4;
    o[0] = static_cast<unsigned char>(kAlphabet[(v >> 18) & 63]);
    o[1] = static_cast<unsigned char>(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) o[2] = static_cast<unsigned char>(kAlphabet[(v >> 6) & 63]);
  }
  for (std::size_t g = full; g-- > 0;) {
    const unsigned char* in = base + g * 3;
    put_group(base + g * 4, (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2]);
  }
}

std::string b64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  b64url_append(out, bytes);
  return out;
}

std::optional<std::size_t> b64url_decode_to(std::string_view text, std::uint8_t* out) {
  // A length of 1 mod 4 cannot come from any byte string.
  if (text.size() % 4 == 1) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out;
  // Whole groups: each one's four characters are read before its three
  // bytes are written, so `out` may be the text's own storage.
  for (std::size_t g = text.size() / 4; g > 0; --g, in += 4, o += 3) {
    const std::uint32_t v = kPlaced<18>[in[0]] | kPlaced<12>[in[1]] | kPlaced<6>[in[2]] | kPlaced<0>[in[3]];
    if (v & kBad) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  const std::size_t rest = text.size() % 4;
  if (rest != 0) {
    const int a = kSextets[in[0]], b = kSextets[in[1]], c = rest == 3 ? kSextets[in[2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // Leftover bits must be zero, or two texts would name the same bytes.
    if (rest == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0) return std::nullopt;
    *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    if (rest == 3) *o++ = static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2));
  }
  return static_cast<std::size_t>(o - out);
}

std::optional<std::size_t> b64url_decoded_size(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The alphabet as range tests on bytes, in fixed-size blocks the compiler
  // turns into vector code: a frame's ciphertext is checked before decoding.
  const auto bad = [](std::uint8_t c) -> std::uint8_t {
    const auto letter = static_cast<std::uint8_t>((c | 0x20) - 'a');
    const auto digit = static_cast<std::uint8_t>(c - '0');
    const std::uint8_t bad_letter = letter >= 26 ? 1 : 0;
    const std::uint8_t bad_digit = digit >= 10 ? 1 : 0;
    const std::uint8_t not_dash = c != '-' ? 1 : 0;
    const std::uint8_t not_underscore = c != '_' ? 1 : 0;
    return static_cast<std::uint8_t>(bad_letter & bad_digit & not_dash & not_underscore);
  };
  constexpr int kBlock = 64;
  std::size_t i = 0;
  for (; i + kBlock <= text.size(); i += kBlock) {
    std::uint8_t any = 0;
    for (int k = 0; k < kBlock; ++k) any |= bad(in[i + static_cast<std::size_t>(k)]);
    if (any) return std::nullopt;
  }
  for (; i < text.size(); ++i)
    if (bad(in[i])) return std::nullopt;
  const std::size_t rest = text.size() % 4;
  if (rest == 2 && (kSextets[in[text.size() - 1]] & 0x0F) != 0) return std::nullopt;
  if (rest == 3 && (kSextets[in[text.size() - 1]] & 0x03) != 0) return std::nullopt;
  return text.size() / 4 * 3 + (rest ? rest - 1 : 0);
}

std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text) {
  auto size = b64url_decoded_size(text);
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> out(*size);
  if (!b64url_decode_to(text, out.data())) return std::nullopt;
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
