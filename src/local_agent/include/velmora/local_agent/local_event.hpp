// The reader of one text message of the local agent server's task WebSocket.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace velmora::local_agent
