// The local agent server's conversations: its session list, one session's
// messages, and the delivery of a message into a running conversation.
// Each call blocks (any thread) and is bounded by the request deadline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/local_agent/local_sidecar.hpp"

namespace velmora::local_agent {

inline constexpr std::size_t DELIVERY_MAX_BYTES = 49'152;

// An identifier the server takes in its paths: 1 to 128 of A-Z, a-z, 0-9,
// "-" and "_".
bool is_session_id(std::string_view id);

// GET /v1/sessions, the reply as parsed.
Result<json::Value> fetch_local_sessions(const Endpoint& endpoint);

// GET /v1/sessions/<id>/messages, the reply as parsed.
Result<json::Value> fetch_local_messages(const Endpoint& endpoint, const std::string& session_id);

// POSTs `content` into a running conversation; success when the server
// answers that it started or steered the conversation.
Status deliver_local_message(const Endpoint& endpoint, const std::string& conversation_id,
                             const std::string& content, const std::string& delivery_id);

}  // namespace velmora::local_agent
