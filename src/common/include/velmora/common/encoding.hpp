// The small text forms several parts write or check: hex digits, percent
// escapes, unsigned decimals and HTTP header names and values. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

enum class HexCase { lower, upper };

// Appends two hex digits a byte.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);
std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);
std::string to_hex(std::string_view bytes, HexCase letters = HexCase::lower);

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
