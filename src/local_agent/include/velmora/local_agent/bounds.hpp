// Bounds for text the local agent server produces before it goes into a
// Remote event, whose fields have fixed limits. Pure; any thread. Texts are
// UTF-8 (the JSON reader guarantees it); characters are Unicode scalars.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velmora/common/result.hpp"

namespace velmora::local_agent {

// At most `max_chars` characters whose JSON-escaped size stays within
// `max_bytes`; U+0000 becomes U+FFFD; an empty result is " ".
std::string clamp_json_text(std::string_view text, std::size_t max_chars, std::size_t max_bytes);

// The same cut, also telling how many bytes of `text` it took, so the caller
// can keep the rest (the empty-text space takes nothing).
struct ClampedText {
  std::string text;
  std::size_t consumed = 0;
};
ClampedText clamp_json_prefix(std::string_view text, std::size_t max_chars, std::size_t max_bytes);

// The text unchanged when it is one JSON value of at most 49,152 characters
// whose quoted form stays under 40,961 bytes; else {"truncated":true}.
inline constexpr std::string_view TRUNCATED_TOOL_JSON = R"({"truncated":true})";
std::string bounded_tool_json(std::string text);

// Keeps A-Z, a-z, 0-9, "-", "." and "_", at most 128 of them; `fallback` when
// nothing is kept.
std::string sanitize_tool_name(std::string_view name, std::string_view fallback = "tool");

// A copy of `text`, or "invalid local <label>" when it holds more than
// `max_chars` characters or a zero byte.
Result<std::string> check_local_text(std::string_view text, std::size_t max_chars, std::string_view label);

// The limits the local task session applies.
inline constexpr std::size_t DELTA_MAX_CHARS = 16'384;
inline constexpr std::size_t COMPLETED_MAX_CHARS = 49'152;
inline constexpr std::size_t EVENT_TEXT_MAX_BYTES = 45'056;
inline constexpr std::size_t SUMMARY_MAX_CHARS = 4'096;
inline constexpr std::size_t SUMMARY_MAX_BYTES = 16'384;
inline constexpr std::size_t PROMPT_TEXT_MAX_CHARS = 16'384;

}  // namespace velmora::local_agent
