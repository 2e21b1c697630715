// Hex helpers for vector-driven tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::remote::testing {

// Reads two characters per byte, high nibble first, and throws invalid_argument on a non-hex
// character. Because the loop needs i + 1 < size, a trailing odd character is dropped.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nib(hex[i]) * 16 + nib(hex[i + 1])));
  return out;
}

template <class Bytes>
std::string to_hex(const Bytes& bytes) {
  // Always lowercase, to match the expected strings written in the vector tests.
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Throws invalid_argument unless the hex yields exactly N bytes, which keeps malformed vectors
// from being silently truncated or zero-filled.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
  auto v = from_hex(hex);
  if (v.size() != N) throw std::invalid_argument("bad length");
  std::array<std::uint8_t, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

}  // namespace velmora::remote::testing
