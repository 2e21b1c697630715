/*
 * Cuts text to a prefix bounded both by a character count and by the size its JSON escaping would
 * take, and checks tool JSON, tool names and local text against fixed limits. clamp_json_prefix
 * does the character-by-character walk, and clamp_json_text keeps only the text from that walk.
 */
#include "velmora/local_agent/bounds.hpp"

#include "velmora/common/json.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::local_agent {

namespace {

// What the cut weighs a character at: as the JSON writer escapes it, but
// U+007F to U+009F at 6 bytes, as a writer that escapes them would write
// them.
std::size_t json_weight(char32_t c) { return c >= 0x7F && c <= 0x9F ? 6 : json::escaped_size(c); }

}  // namespace

// Stops at whichever limit comes first. For example, "abcdef" with max_chars 3 keeps "abc" and
// reports 3 bytes consumed.
ClampedText clamp_json_prefix(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  ClampedText out;
  std::size_t chars = 0;
  std::size_t escaped = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < max_chars) {
    std::size_t next = i;
    char32_t c = utf8::decode_next(text, next);
    // A decoded zero is written out as U+FFFD, so the result never holds a NUL.
    if (c == 0) c = 0xFFFD;
    const std::size_t weight = json_weight(c);
    if (escaped + weight > max_bytes) break;
    utf8::append(out.text, c);
    escaped += weight;
    ++chars;
    i = next;
  }
  // consumed is the number of input bytes used up to where the walk stopped.
  out.consumed = i;
  // An empty result becomes a single space, so the text is never empty even though consumed stays
  // 0.
  if (out.text.empty()) out.text = " ";
  return out;
}

std::string clamp_json_text(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  return clamp_json_prefix(text, max_chars, max_bytes).text;
}

std::string bounded_tool_json(std::string text) {
  // Three tests run in order: the character count, whether the text parses as JSON, and its quoted
  // size. A failure on any one returns the fixed truncation marker.
  if (utf8::count(text) > 49'152) return std::string(TRUNCATED_TOOL_JSON);
  if (!json::parse(text).ok()) return std::string(TRUNCATED_TOOL_JSON);
  if (json::quoted_size(text) >= 40'961) return std::string(TRUNCATED_TOOL_JSON);
  return text;
}

std::string sanitize_tool_name(std::string_view name, std::string_view fallback) {
  std::string kept;
  for (char ch : name) {
    // The 128-character cap counts only the characters kept, so dropped characters do not use it
    // up.
    if (kept.size() == 128) break;
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '.' || ch == '_';
    if (ok) kept += ch;
  }
  return kept.empty() ? std::string(fallback) : kept;
}

// Fails when the text has too many characters or holds a NUL. Otherwise it returns a copy of the
// text.
Result<std::string> check_local_text(std::string_view text, std::size_t max_chars, std::string_view label) {
  if (utf8::count(text) > max_chars || text.find('\0') != std::string_view::npos)
    return fail("invalid local " + std::string(label), ErrorKind::invalid);
  return std::string(text);
}

}  // namespace velmora::local_agent
