#include "velmora/task_bridge/local_event.hpp"

namespace velmora::task_bridge {

Result<LocalEvent> read_local_event(std::string_view text) {
  if (text.size() > LOCAL_EVENT_MAX_BYTES) return fail("local sidecar event too large");
  // The strict reader: a repeated key is refused rather than guessed at, so
  // what the desktop re-serialises for the phone is always valid JSON.
  auto event = json::parse(text);
  if (!event) return fail("invalid local sidecar event");
  const json::Value* type = event->find("type");
  if (!type || !type->is_string()) return fail("invalid local sidecar event");
  // The event can be megabytes: its parts are moved out of the tree, never copied.
  LocalEvent out;
  for (auto& [key, value] : event->as_object()) {
    if (key == "type") out.type = std::move(value.as_string());
    else if (key == "data" && value.is_object()) out.data = std::move(value);
  }
  return out;
}

}  // namespace velmora::task_bridge
