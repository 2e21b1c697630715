#include "velmora/common/encoding.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmora {
namespace {

const char* digits(HexCase letters) {
  return letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
}

bool is_token_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// ---- base64 ----

template <Base64 Form>
constexpr const char* kAlphabet =
    Form == Base64::url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <Base64 Form>
constexpr std::array<std::int8_t, 256> kSextets = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet<Form>[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Two characters per table entry, for the twelve bits they encode: a group
// is two lookups.
template <Base64 Form>
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i)
    t[static_cast<std::size_t>(i)] = {kAlphabet<Form>[i >> 6], kAlphabet<Form>[i & 63]};
  return t;
}();

// The four characters of the group `v` (24 bits) at `o`.
template <Base64 Form>
inline void put_group(unsigned char* o, std::uint32_t v) {
  std::memcpy(o, kPairs<Form>[v >> 12].data(), 2);
  std::memcpy(o + 2, kPairs<Form>[v & 0xFFF].data(), 2);
}

// Each sextet already in its place of a group's 24 bits, and bit 31 set for
// a byte outside the alphabet: a group is four lookups and one test.
constexpr std::uint32_t kBad = 0x80000000u;
template <Base64 Form, int Shift>
constexpr std::array<std::uint32_t, 256> kPlaced = [] {
  std::array<std::uint32_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet<Form>[i])] = static_cast<std::uint32_t>(i) << Shift;
  return t;
}();

// The characters of a group's last 1 or 2 bytes, with the padding the form
// wants.
template <Base64 Form>
inline unsigned char* put_rest(unsigned char* o, const std::uint8_t* in, std::size_t rest) {
  const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
  *o++ = static_cast<unsigned char>(kAlphabet<Form>[(v >> 18) & 63]);
  *o++ = static_cast<unsigned char>(kAlphabet<Form>[(v >> 12) & 63]);
  if (rest == 2) *o++ = static_cast<unsigned char>(kAlphabet<Form>[(v >> 6) & 63]);
  if constexpr (Form == Base64::standard) {
    *o++ = '=';
    if (rest == 1) *o++ = '=';
  }
  return o;
}

// The text's length for `n` bytes.
template <Base64 Form>
constexpr std::size_t encoded_size(std::size_t n) {
  if constexpr (Form == Base64::standard) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0);
}

template <Base64 Form>
void append_impl(std::string& out, std::span<const std::uint8_t> bytes) {
  // Encoded through a small stack buffer and appended, so the output's
  // storage is written once (a resize would zero it first).
  constexpr std::size_t kGroups = 512;
  unsigned char buf[kGroups * 4];
  out.reserve(out.size() + encoded_size<Form>(bytes.size()));
  const std::uint8_t* in = bytes.data();
  std::size_t full = bytes.size() / 3;
  while (full > 0) {
    const std::size_t groups = full < kGroups ? full : kGroups;
    unsigned char* o = buf;
    for (std::size_t i = 0; i < groups; ++i, in += 3, o += 4)
      put_group<Form>(o, (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2]);
    out.append(reinterpret_cast<const char*>(buf), groups * 4);
    full -= groups;
  }
  if (const std::size_t rest = bytes.size() % 3) {
    const unsigned char* end = put_rest<Form>(buf, in, rest);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(end - buf));
  }
}

template <Base64 Form>
void encode_tail_impl(std::string& buffer, std::size_t at) {
  const std::size_t n = buffer.size() - at, full = n / 3, rest = n % 3;
  buffer.resize(at + encoded_size<Form>(n));
  auto* base = reinterpret_cast<unsigned char*>(buffer.data()) + at;
  // Back to front: group g's text ends where group g + 1's bytes began at the
  // latest, so every group's bytes are read before anything overwrites them.
  if (rest) {
    // Copied first: the last group's text overlaps its own bytes.
    const std::uint8_t last[2] = {base[full * 3], rest == 2 ? base[full * 3 + 1] : std::uint8_t{0}};
    put_rest<Form>(base + full * 4, last, rest);
  }
  for (std::size_t g = full; g-- > 0;) {
    const unsigned char* in = base + g * 3;
    put_group<Form>(base + g * 4, (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2]);
  }
}

// The text without its padding: the standard form pads to whole groups with
// at most two "="; nothing when the padding is not of that form.
template <Base64 Form>
std::optional<std::string_view> unpadded(std::string_view text) {
  if constexpr (Form == Base64::standard) {
    if (text.size() % 4 != 0) return std::nullopt;
    for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
  }
  return text;
}

template <Base64 Form>
std::optional<std::size_t> decode_to_impl(std::string_view text, std::uint8_t* out) {
  const auto body = unpadded<Form>(text);
  if (!body) return std::nullopt;
  text = *body;
  // A length of 1 mod 4 cannot come from any byte string.
  if (text.size() % 4 == 1) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out;
  // Whole groups: each one's four characters are read before its three
  // bytes are written, so `out` may be the text's own storage.
  for (std::size_t g = text.size() / 4; g > 0; --g, in += 4, o += 3) {
    const std::uint32_t v = kPlaced<Form, 18>[in[0]] | kPlaced<Form, 12>[in[1]] | kPlaced<Form, 6>[in[2]] |
                            kPlaced<Form, 0>[in[3]];
    if (v & kBad) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  const std::size_t rest = text.size() % 4;
  if (rest != 0) {
    const int a = kSextets<Form>[in[0]], b = kSextets<Form>[in[1]], c = rest == 3 ? kSextets<Form>[in[2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // Leftover bits must be zero, or two texts would name the same bytes.
    if (rest == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0) return std::nullopt;
    *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    if (rest == 3) *o++ = static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2));
  }
  return static_cast<std::size_t>(o - out);
}

template <Base64 Form>
std::optional<std::size_t> decoded_size_impl(std::string_view text) {
  const auto body = unpadded<Form>(text);
  if (!body) return std::nullopt;
  text = *body;
  if (text.size() % 4 == 1) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The alphabet as range tests on bytes, in fixed-size blocks the compiler
  // turns into vector code: a frame's ciphertext is checked before decoding.
  constexpr auto c62 = static_cast<std::uint8_t>(kAlphabet<Form>[62]);
  constexpr auto c63 = static_cast<std::uint8_t>(kAlphabet<Form>[63]);
  const auto bad = [](std::uint8_t c) -> std::uint8_t {
    const auto letter = static_cast<std::uint8_t>((c | 0x20) - 'a');
    const auto digit = static_cast<std::uint8_t>(c - '0');
    const std::uint8_t bad_letter = letter >= 26 ? 1 : 0;
    const std::uint8_t bad_digit = digit >= 10 ? 1 : 0;
    const std::uint8_t not_62 = c != c62 ? 1 : 0;
    const std::uint8_t not_63 = c != c63 ? 1 : 0;
    return static_cast<std::uint8_t>(bad_letter & bad_digit & not_62 & not_63);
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
  if (rest == 2 && (kSextets<Form>[in[text.size() - 1]] & 0x0F) != 0) return std::nullopt;
  if (rest == 3 && (kSextets<Form>[in[text.size() - 1]] & 0x03) != 0) return std::nullopt;
  return text.size() / 4 * 3 + (rest ? rest - 1 : 0);
}

}  // namespace

void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase letters) {
  const char* hex = digits(letters);
  out.reserve(out.size() + bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0F]);
  }
}

std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters) {
  std::string out;
  append_hex(out, bytes, letters);
  return out;
}

std::string to_hex(std::string_view bytes, HexCase letters) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), letters);
}

void append_percent_escape(std::string& out, unsigned char byte) {
  const char* hex = digits(HexCase::upper);
  out.push_back('%');
  out.push_back(hex[byte >> 4]);
  out.push_back(hex[byte & 0x0F]);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void base64_append(std::string& out, std::span<const std::uint8_t> bytes, Base64 form) {
  if (form == Base64::url) append_impl<Base64::url>(out, bytes);
  else append_impl<Base64::standard>(out, bytes);
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 form) {
  std::string out;
  base64_append(out, bytes, form);
  return out;
}

void base64_encode_tail(std::string& buffer, std::size_t at, Base64 form) {
  if (form == Base64::url) encode_tail_impl<Base64::url>(buffer, at);
  else encode_tail_impl<Base64::standard>(buffer, at);
}

std::optional<std::size_t> base64_decode_to(std::string_view text, std::uint8_t* out, Base64 form) {
  return form == Base64::url ? decode_to_impl<Base64::url>(text, out)
                             : decode_to_impl<Base64::standard>(text, out);
}

std::optional<std::size_t> base64_decoded_size(std::string_view text, Base64 form) {
  return form == Base64::url ? decoded_size_impl<Base64::url>(text)
                             : decoded_size_impl<Base64::standard>(text);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 form) {
  auto size = base64_decoded_size(text, form);
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> out(*size);
  if (!base64_decode_to(text, out.data(), form)) return std::nullopt;
  return out;
}

bool is_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

bool is_ascii_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

}  // namespace velmora
