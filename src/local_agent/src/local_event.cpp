/*
 * Turns the local server's event texts into typed values. parse_local_json is the shared parser,
 * which lets a later duplicate key win. read_local_event caps the size, requires a string type and
 * moves the type and object data out. read_task_event then maps each known type onto a task_event
 * alternative, moving strings out of the data. read_ready_event only checks that a "ready" event
 * arrived.
 */
#include "velmora/local_agent/local_event.hpp"

namespace velmora::local_agent {

namespace {

// The member `key` of `data` when it is a string, moved out; else empty.
std::string take_string(std::optional<json::Value>& data, std::string_view key) {
  // Calls as_object, so the data must be an object, which read_local_event guarantees. The string
  // is moved out, so taking the same key a second time yields empty.
  if (!data) return {};
  for (auto& [name, value] : data->as_object())
    if (name == key) return value.is_string() ? std::move(value.as_string()) : std::string();
  return {};
}

// True only when the key holds the boolean true.
bool is_true(const std::optional<json::Value>& data, std::string_view key) {
  const json::Value* v = data ? data->find(key) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

std::string data_json(const std::optional<json::Value>& data, std::string_view absent) {
  // When there is no data, the fallback text is returned as given.
  return data ? json::write_sorted(*data) : std::string(absent);
}

}  // namespace

Result<json::Value> parse_local_json(std::string_view text) {
  // As in Remote's own formats: members the desktop ignores must not refuse
  // a reply, and what it re-serialises for the phone never repeats a key.
  json::ParseOptions options;
  options.later_key_wins = true;
  return json::parse(text, options);
}

Result<LocalEvent> read_local_event(std::string_view text) {
  // The size is checked before parsing, so an oversized text is never parsed.
  if (text.size() > LOCAL_EVENT_MAX_BYTES) return fail("local sidecar event too large");
  auto event = parse_local_json(text);
  if (!event) return fail("invalid local sidecar event", ErrorKind::invalid);
  const json::Value* type = event->find("type");
  if (!type || !type->is_string()) return fail("invalid local sidecar event", ErrorKind::invalid);
  // The event can be megabytes: its parts are moved out of the tree, never copied.
  LocalEvent out;
  for (auto& [key, value] : event->as_object()) {
    // Data is kept only when it is an object. Any other data leaves out.data empty, and readers
    // then fall back to empty or "null".
    if (key == "type") out.type = std::move(value.as_string());
    else if (key == "data" && value.is_object()) out.data = std::move(value);
  }
  return out;
}

Status read_ready_event(std::string_view text) {
  auto event = parse_local_json(text);
  if (!event) return fail("invalid local sidecar ready event");
  const json::Value* type = event->find("type");
  if (!type || !type->is_string() || type->as_string() != "ready")
    return fail("local sidecar did not become ready");
  return success();
}

Result<TaskEvent> read_task_event(std::string_view text) {
  auto read = read_local_event(text);
  if (!read) return std::move(read).take_error();
  const std::string& type = read->type;
  auto& data = read->data;
  namespace e = task_event;
  if (type == "assistant_delta") return TaskEvent{e::AssistantDelta{take_string(data, "text")}};
  if (type == "assistant_message") return TaskEvent{e::AssistantMessage{take_string(data, "text")}};
  if (type == "tool_proposed") {
    const json::Value* args = data ? data->find("arguments") : nullptr;
    // The arguments are written as sorted JSON, or as "null" when they are absent.
    return TaskEvent{e::ToolProposed{take_string(data, "name"), args ? json::write_sorted(*args) : "null"}};
  }
  if (type == "tool_started") return TaskEvent{e::ToolStarted{take_string(data, "name")}};
  if (type == "tool_finished") {
    const json::Value* status = data ? data->find("status") : nullptr;
    // ok holds only when status is the string "ok".
    const bool ok = status && status->is_string() && status->as_string() == "ok";
    // The output is the whole data, name included: written before the name is taken.
    std::string output = data_json(data, "null");
    return TaskEvent{e::ToolFinished{take_string(data, "name"), ok, std::move(output)}};
  }
  if (type == "permission_required") {
    // The summary is the whole data, written before the name is moved out of it.
    std::string summary = data_json(data, "null");
    return TaskEvent{e::PermissionRequired{take_string(data, "name"), std::move(summary)}};
  }
  if (type == "question_requested") return TaskEvent{e::QuestionRequested{data_json(data, "{}")}};
  if (type == "directory_requested") {
    // writable is read before the string takes, although it does not depend on them.
    const bool writable = is_true(data, "writable");
    return TaskEvent{e::DirectoryRequested{take_string(data, "reason"), take_string(data, "path"), writable}};
  }
  if (type == "plan_proposed") return TaskEvent{e::PlanProposed{take_string(data, "plan")}};
  if (type == "interrupted") return TaskEvent{e::Interrupted{}};
  // Both types become Failed, and no detail from the data is kept.
  if (type == "error" || type == "input_rejected") return TaskEvent{e::Failed{}};
  if (type == "turn_done") return TaskEvent{e::TurnDone{}};
  // An unknown type becomes Other rather than an error.
  return TaskEvent{e::Other{}};
}

}  // namespace velmora::local_agent
