// Text rules shared by the frame and event codecs: canonical base64url length
// checks, identifier and version rules. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::remote_protocol::wire {

// True when `text` is the one canonical base64url text of `bytes` bytes.
bool is_canonical_b64url_of(std::string_view text, std::size_t bytes);

bool is_valid_identifier(std::string_view text);
bool is_valid_app_version(std::string_view text);

}  // namespace velmora::remote_protocol::wire
