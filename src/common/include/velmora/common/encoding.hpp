// The small text forms several parts write, read or check: hex digits,
// percent escapes, base64, unsigned decimals and HTTP header names and
// values. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class HexCase { lower, upper };

// Appends two hex digits a byte.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);
std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);
std::string to_hex(std::string_view bytes, HexCase letters = HexCase::lower);

// The value of one hex digit of either case; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends "%" and two upper-case hex digits for `byte`.
void append_percent_escape(std::string& out, unsigned char byte);

// `text` with every byte `keep` refuses percent-escaped; with `space_as_plus`
// a space is written "+" (form encoding) instead.
template <class Keep>
std::string percent_encode(std::string_view text, Keep keep, bool space_as_plus = false) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) out.push_back(ch);
    else if (space_as_plus && c == ' ') out.push_back('+');
    else append_percent_escape(out, c);
  }
  return out;
}

// Each "%" followed by two hex digits (either case) becomes that byte; every
// other byte stays, a "%" without two digits and "+" included. The bytes need
// not be UTF-8.
std::string percent_decode(std::string_view text);

// Base64 in its canonical form only: each byte string has exactly one text,
// so decoding refuses white space, other alphabets and stray bits in the last
// character. `url` is the URL-safe alphabet ("-", "_") never padded, as every
// Remote text uses it; `standard` is "+" and "/", padded with "=" to whole
// groups of four.
enum class Base64 { url, standard };

void base64_append(std::string& out, std::span<const std::uint8_t> bytes, Base64 form);
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 form);
// Replaces the bytes of `buffer` from `at` on with their text, in place
// (reserve the room first to spare a reallocation).
void base64_encode_tail(std::string& buffer, std::size_t at, Base64 form);

// The bytes, or nothing when the text is not canonical.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 form);
// The byte count of a canonical text, or nothing when it is not one; reads
// the text once and allocates nothing.
std::optional<std::size_t> base64_decoded_size(std::string_view text, Base64 form);
// Decodes a canonical text into `out`, which has room for its bytes; their
// count, or nothing (`out` then holds garbage). `out` may be the text's own
// storage, or any place before it: no byte is written ahead of its characters.
std::optional<std::size_t> base64_decode_to(std::string_view text, std::uint8_t* out, Base64 form);

// "+"? then decimal digits only, fitting `T` (an unsigned type); nullopt
// otherwise, an empty text included.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<T>(c - '0');
    // Checked before the step: a wrap may land on any value, 0 included.
    if (value > (static_cast<T>(~T{0}) - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// A header name: one or more token characters.
bool is_header_name(std::string_view name);
// What a header line may carry as its value: tabs and visible bytes, those
// above ASCII included; no other control byte and no DEL.
bool is_header_value(std::string_view value);
// The stricter form for values this program signs or types: tabs and
// visible ASCII only.
bool is_ascii_header_value(std::string_view value);

}  // namespace velmora
