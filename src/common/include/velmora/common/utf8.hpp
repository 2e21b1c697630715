// UTF-8 text: validation, decoding, encoding, counting, Unicode white space
// and trimming. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// The first fault of a byte string: how many bytes before it are valid and,
// unless the text ends inside a sequence, how long the bad sequence is (the
// longest prefix that could still have begun a valid character, at least 1).
struct Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
std::optional<Fault> find_fault(std::string_view text);
bool is_valid(std::string_view text);

// The length of the valid character that starts at `at`; 0 when none does.
std::size_t sequence_length(std::string_view text, std::size_t at);

// Decodes the character at `at` and moves past it. An invalid sequence comes
// back as U+FFFD and is skipped as one maximal bad part, so any byte string
// decodes.
char32_t decode_next(std::string_view text, std::size_t& at);

// Appends the UTF-8 form of the scalar `c` (at most U+10FFFF).
void append(std::string& out, char32_t c);

// The characters of valid UTF-8 text: the bytes that start one.
std::size_t count(std::string_view text);
// The UTF-16 code units of valid UTF-8 text: two for each character above
// U+FFFF, one for every other.
std::size_t utf16_units(std::string_view text);

// Replaces each maximal invalid part with U+FFFD.
std::string to_valid(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes Unicode white space at both ends; invalid bytes are not white space.
std::string_view trim(std::string_view text);

}  // namespace velmora::utf8
