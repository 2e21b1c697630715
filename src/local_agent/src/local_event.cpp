#include "velmora/local_agent/local_event.hpp"

namespace velmora::local_agent {

Result<json::Value> parse_local_json(std::string_view text) {
  // As in Remote's own formats: members the desktop ignores must not refuse
  // a reply, and what it re-serialises for the phone never repeats a key.
  json::ParseOptions options;
  options.later_key_wins = true;
  return json::parse(text, options);
}

Result<LocalEvent> read_local_event(std::string_view text) {
  if (text.size() > LOCAL_EVENT_MAX_BYTES) return fail("local sidecar event too large");
  auto event = parse_local_json(text);
  if (!event) return fail("invalid local sidecar event", ErrorKind::invalid);
  const json::Value* type = event->find("type");
  if (!type || !type->is_string()) return fail("invalid local sidecar event", ErrorKind::invalid);
  // The event can be megabytes: its parts are moved out of the tree, never copied.
  LocalEvent out;
  for (auto& [key, value] : event->as_object()) {
    if (key == "type") out.type = std::move(value.as_string());
    else if (key == "data" && value.is_object()) out.data = std::move(value);
  }
  return out;
}

}  // namespace velmora::local_agent
