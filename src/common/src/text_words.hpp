// Eight bytes at a time for the text scanners: a long string is mostly runs
// that need nothing, and testing them a word at a time (instead of a byte)
// keeps a 64 KiB event's JSON and UTF-8 passes short.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace velmora::text_words {

inline constexpr bool kUsable = std::endian::native == std::endian::little;
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t load(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Non-zero exactly when some byte of `x` is below `n` (n at most 0x80).
inline std::uint64_t any_below(std::uint64_t x, unsigned n) { return (x - kOnes * n) & ~x & kHigh; }
inline std::uint64_t any_equal(std::uint64_t x, unsigned char c) { return any_below(x ^ (kOnes * c), 1); }

// No byte a JSON string must escape: none below 0x20, no quote, no backslash.
inline bool json_plain(std::uint64_t x) {
  return (any_below(x, 0x20) | any_equal(x, '"') | any_equal(x, '\\')) == 0;
}

inline bool ascii(std::uint64_t x) { return (x & kHigh) == 0; }

// Four whole two-byte UTF-8 characters (lead 0xC2..0xDF, then 0x80..0xBF).
inline bool two_byte_characters(std::uint64_t x) {
  return (x & 0xC0E0C0E0C0E0C0E0ULL) == 0x80C080C080C080C0ULL &&
         (((x & 0x001E001E001E001EULL) + 0x001E001E001E001EULL) & 0x0020002000200020ULL) ==
             0x0020002000200020ULL;
}

}  // namespace velmora::text_words
