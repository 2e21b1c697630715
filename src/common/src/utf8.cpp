/*
 * Validates, decodes, encodes, counts and repairs UTF-8 text, and trims Unicode white space from
 * both ends. lead_of classifies a first byte and gives the allowed range for the second byte.
 * sequence_at uses it to walk one sequence and returns either its width or the length of the bad
 * part. decode_valid then builds the code point from a sequence that has already been checked.
 * find_fault, sequence_length, decode_next, to_valid and trim all go through sequence_at, so they
 * agree on where a bad part ends.
 */
#include "velmora/common/utf8.hpp"

#include "text_words.hpp"

namespace velmora::utf8 {
namespace {

// Returned by decode_next once per bad part, and treated by trim as a place to stop.
constexpr char32_t kReplacement = 0xFFFD;

// The width of the sequence `lead` starts and the range its second byte must
// fall in; width 0 for a byte that starts nothing.
struct Lead {
  std::size_t width = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  if (c >= 0xF1 && c <= 0xF3) return {4};
  // What is left is 0x80–0xC1 (continuation bytes and the two-byte overlong leads) and 0xF5–0xFF,
  // and none of these start a sequence.
  return {};
}

// The length of the valid sequence at `at`, or 0 with `bad` set to the
// length of the maximal bad part (0 when the text ends inside it).
std::size_t sequence_at(std::string_view text, std::size_t at, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const Lead lead = lead_of(byte(at));
  if (lead.width == 0) {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < lead.width; ++k) {
    // The text ends inside the sequence, and bad 0 tells callers to take the whole rest as one bad
    // part.
    if (at + k >= text.size()) {
      bad = 0;
      return 0;
    }
    // Only the second byte has a range that depends on the lead byte. Every later byte may be any
    // continuation byte, 0x80–0xBF.
    const unsigned char low = k == 1 ? lead.low : 0x80;
    const unsigned char high = k == 1 ? lead.high : 0xBF;
    if (byte(at + k) < low || byte(at + k) > high) {
      // bad = k counts the lead byte and the valid continuations before the failing byte, so the
      // failing byte starts the next attempt. For example, E2 82 41 gives bad 2, and 0x41 is read
      // next as its own character.
      bad = k;
      return 0;
    }
  }
  return lead.width;
}

char32_t decode_valid(std::string_view text, std::size_t at, std::size_t width) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // Masking with 0x7F >> width keeps 5, 4 or 3 payload bits for widths 2, 3 and 4. For example, C3
  // A9 gives (0xC3 & 0x1F) = 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t c = width == 1 ? lead : static_cast<char32_t>(lead & (0x7F >> width));
  for (std::size_t k = 1; k < width; ++k) c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3Fu);
  return c;
}

}  // namespace

// Returns the offset of the first bad part and its length. The length is empty when the text ends
// inside a sequence.
std::optional<Fault> find_fault(std::string_view text) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    // ASCII and two-byte characters, most of any text, without the general walk.
    if constexpr (text_words::kUsable) {
      // The word path runs only while 8 bytes remain. When a word passes either test, all 8 bytes
      // are skipped, and the shorter tail goes through the byte loop.
      if (i + 8 <= text.size()) {
        const std::uint64_t x = text_words::load(p + i);
        if (text_words::ascii(x) || text_words::two_byte_characters(x)) {
          i += 8;
          continue;
        }
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // Same rule as sequence_at for leads C2–DF, whose second byte may be any continuation byte.
    if (p[i] >= 0xC2 && p[i] <= 0xDF && i + 1 < text.size() && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t width = sequence_at(text, i, bad);
    if (width == 0) return Fault{i, bad == 0 ? std::nullopt : std::optional<std::size_t>(bad)};
    i += width;
  }
  return std::nullopt;
}

bool is_valid(std::string_view text) { return !find_fault(text).has_value(); }

// Gives 0 both for a position past the end and for a bad sequence, without telling them apart.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  std::size_t bad = 0;
  return at < text.size() ? sequence_at(text, at, bad) : 0;
}

char32_t decode_next(std::string_view text, std::size_t& at) {
  std::size_t bad = 0;
  const std::size_t width = sequence_at(text, at, bad);
  if (width == 0) {
    // A truncated tail moves to the end, and any other bad part skips at least one byte, so a
    // decoding loop always finishes.
    at = bad == 0 ? text.size() : at + bad;
    return kReplacement;
  }
  const char32_t c = decode_valid(text, at, width);
  at += width;
  return c;
}

// c is encoded by its range alone. For example, 0xE9 gives 0xC3 0xA9.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Counts bytes that are not continuation bytes (10xxxxxx), which equals the number of code points
// for valid text.
std::size_t count(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = 0, i = 0;
  // Fixed-size blocks the compiler turns into vector code: event texts are
  // counted on every frame.
  constexpr std::size_t kBlock = 64;
  for (; i + kBlock <= text.size(); i += kBlock) {
    unsigned block = 0;
    // Each block adds at most 64, so the unsigned partial sum cannot overflow.
    for (std::size_t k = 0; k < kBlock; ++k) block += (p[i + k] & 0xC0) != 0x80 ? 1u : 0u;
    n += block;
  }
  for (; i < text.size(); ++i) n += (p[i] & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// For valid input, each byte ≥ 0xF0 leads a four-byte character that takes a surrogate pair, so it
// adds one unit. One ASCII character plus one four-byte character gives 2 + 1 = 3.
std::size_t utf16_units(std::string_view text) {
  std::size_t four_byte = 0;
  for (unsigned char b : text) four_byte += b >= 0xF0 ? 1 : 0;
  return count(text) + four_byte;
}

std::string to_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t width = sequence_at(text, i, bad);
    if (width != 0) {
      out.append(text.substr(i, width));
      i += width;
    } else {
      // These are the bytes append writes for kReplacement. A truncated tail gets one of them,
      // then the loop ends.
      out += "\xEF\xBF\xBD";
      i = bad == 0 ? text.size() : i + bad;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The forward scan stops at the first bad sequence, so invalid bytes are never trimmed away.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const char32_t c = decode_next(text, next);
    if (c == kReplacement || !is_white_space(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // White space is at most three bytes long: try the sequences ending here.
    std::size_t start = end;
    // The largest white-space code point, 0x3000, fits in three bytes. The width check makes sure
    // the sequence starting at `at` ends exactly at `end`, and `end - begin` keeps the scan from
    // crossing the front cut.
    for (std::size_t width = 1; width <= 3 && width <= end - begin; ++width) {
      std::size_t at = end - width;
      std::size_t bad = 0;
      if (sequence_at(text, at, bad) == width && is_white_space(decode_valid(text, at, width))) {
        start = at;
        break;
      }
    }
    if (start == end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velmora::utf8
