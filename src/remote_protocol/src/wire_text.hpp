// Text rules shared by the frame and event codecs: canonical base64url length
// checks, identifier and version rules, UTF-8 scalar counting. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::remote_protocol::wire {

// True when `text` is the one canonical base64url text of `bytes` bytes.
bool is_canonical_b64url_of(std::string_view text, std::size_t bytes);

bool is_valid_identifier(std::string_view text);
bool is_valid_app_version(std::string_view text);
// 1..64 bytes of a-z, 0-9 and "_".
bool is_valid_error_code(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Unicode scalar values: every byte that is not a continuation byte starts one.
std::size_t count_scalars(std::string_view text);

}  // namespace velmora::remote_protocol::wire
