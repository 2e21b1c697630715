#include "velmora/task_bridge/local_event.hpp"

namespace velmora::task_bridge {

Result<LocalEvent> read_local_event(std::string_view text) {
  if (text.size() > LOCAL_EVENT_MAX_BYTES) return fail("local sidecar event too large");
  // The strict reader: a repeated key is refused rather than guessed at, so
  // what the desktop re-serialises for the phone is always valid JSON.
  auto event = json::parse(text);
  if (!event) return fail("invalid local sidecar event", ErrorKind::invalid);
  const json::Value* type = event->find("type");
  if (!type || !type->is_string()) return fail("invalid local sidecar event", ErrorKind::invalid);
  LocalEvent out{type->as_string(), std::nullopt};
  if (const json::Value* data = event->find("data"); data && data->is_object()) out.data = *data;
  return out;
}

}  // namespace velmora::task_bridge
