// The local agent server's task events: the readers, then the bounds every
// field passes before it goes into a Remote event. The bounds must hold for
// any input, and their output must be text the event writer accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "velmora/common/json.hpp"
#include "velmora/local_agent/bounds.hpp"
#include "velmora/local_agent/local_event.hpp"

using namespace velmora;
using namespace velmora::local_agent;

namespace {

std::size_t scalars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s)
    if ((b & 0xC0) != 0x80) ++n;
  return n;
}

void check_clamped(const std::string& text, std::size_t chars, std::size_t bytes) {
  const std::string clamped = clamp_json_text(text, chars, bytes);
  if (clamped.empty() || scalars(clamped) > chars) std::abort();
  if (clamped != " " && json::quote(clamped).size() > bytes + 2) std::abort();
  if (clamped.find('\0') != std::string::npos) std::abort();
  // The bounded text is valid UTF-8: the strict reader takes it back.
  if (!json::parse(json::quote(clamped)).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = read_local_event(text);
  if (!event) return 0;
  const json::Value* d = event->data ? &*event->data : nullptr;
  const json::Value* t = d ? d->find("text") : nullptr;
  if (t && t->is_string()) {
    check_clamped(t->as_string(), DELTA_MAX_CHARS, EVENT_TEXT_MAX_BYTES);
    check_clamped(t->as_string(), 3, 7);
  }
  const json::Value* name = d ? d->find("name") : nullptr;
  const std::string tool = sanitize_tool_name(name && name->is_string() ? name->as_string() : "");
  if (tool.empty() || tool.size() > 128) std::abort();
  const std::string whole = d ? json::write_sorted(*d) : "null";
  const std::string bounded = bounded_tool_json(whole);
  if (bounded != whole && bounded != TRUNCATED_TOOL_JSON) std::abort();
  if (!json::parse(bounded).ok()) std::abort();
  check_clamped(whole, SUMMARY_MAX_CHARS, SUMMARY_MAX_BYTES);
  // The typed reader takes what the plain one takes, and every JSON text it
  // writes reads back under the strict rules.
  auto typed = read_task_event(text);
  if (!typed) std::abort();
  std::visit(
      [](const auto& e) {
        if constexpr (requires { e.data_json; })
          if (!json::parse(e.data_json).ok()) std::abort();
        if constexpr (requires { e.arguments_json; })
          if (!json::parse(e.arguments_json).ok()) std::abort();
      },
      *typed);
  return 0;
}
