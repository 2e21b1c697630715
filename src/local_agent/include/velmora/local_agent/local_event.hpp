// The reader of one text message of the local agent server's task WebSocket.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"

namespace velmora::local_agent {

inline constexpr std::size_t LOCAL_EVENT_MAX_BYTES = 16'777'216;

// A JSON object with a string `type` and, when it is an object, its `data`;
// other members are ignored.
struct LocalEvent {
  std::string type;
  std::optional<json::Value> data;
};

// One JSON value from the local agent server (an event or an HTTP reply): a
// repeated key counts once, at its first place, with its later value.
Result<json::Value> parse_local_json(std::string_view text);

// "local sidecar event too large" past 16,777,216 bytes; "invalid local
// sidecar event" for text that is not JSON or has no string `type`.
Result<LocalEvent> read_local_event(std::string_view text);

// The server's first message, read as every other one: "invalid local
// sidecar ready event" for text that is not JSON, "local sidecar did not
// become ready" when its `type` is not the string "ready".
Status read_ready_event(std::string_view text);

// The events of a task turn, with what the session takes of their data.
// Texts the data lacks (or holds as another kind) are empty; JSON texts are
// written compact with their keys in byte order. Names and texts come as the
// server sent them: the session bounds them.
namespace task_event {
struct AssistantDelta {
  std::string text;
  bool operator==(const AssistantDelta&) const = default;
};
struct AssistantMessage {
  std::string text;
  bool operator==(const AssistantMessage&) const = default;
};
struct ToolProposed {
  std::string name;
  std::string arguments_json;  // "null" without arguments
  bool operator==(const ToolProposed&) const = default;
};
struct ToolStarted {
  std::string name;
  bool operator==(const ToolStarted&) const = default;
};
struct ToolFinished {
  std::string name;
  bool ok = false;        // its status is exactly "ok"
  std::string data_json;  // the whole data, "null" without
  bool operator==(const ToolFinished&) const = default;
};
struct PermissionRequired {
  std::string name;
  std::string data_json;  // the whole data, "null" without
  bool operator==(const PermissionRequired&) const = default;
};
struct QuestionRequested {
  std::string data_json;  // the whole data, "{}" without
  bool operator==(const QuestionRequested&) const = default;
};
struct DirectoryRequested {
  std::string reason, path;
  bool writable = false;
  bool operator==(const DirectoryRequested&) const = default;
};
struct PlanProposed {
  std::string plan;
  bool operator==(const PlanProposed&) const = default;
};
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};
// "error" or "input_rejected".
struct Failed {
  bool operator==(const Failed&) const = default;
};
struct TurnDone {
  bool operator==(const TurnDone&) const = default;
};
// Any other type: nothing to do but what every event does.
struct Other {
  bool operator==(const Other&) const = default;
};
}  // namespace task_event
using TaskEvent =
    std::variant<task_event::AssistantDelta, task_event::AssistantMessage, task_event::ToolProposed,
                 task_event::ToolStarted, task_event::ToolFinished, task_event::PermissionRequired,
                 task_event::QuestionRequested, task_event::DirectoryRequested, task_event::PlanProposed,
                 task_event::Interrupted, task_event::Failed, task_event::TurnDone, task_event::Other>;

// The event of one message, with the errors of `read_local_event`.
Result<TaskEvent> read_task_event(std::string_view text);

}  // namespace velmora::local_agent
