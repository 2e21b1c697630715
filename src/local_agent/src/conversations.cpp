// The local agent server's conversation calls.
#include "velmora/local_agent/conversations.hpp"

#include <algorithm>

#include "velmora/local_agent/local_event.hpp"

namespace velmora::local_agent {

bool is_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<json::Value> fetch_local_sessions(const Endpoint& endpoint) {
  return local_sidecar_get(endpoint, {"v1", "sessions"});
}

Result<json::Value> fetch_local_messages(const Endpoint& endpoint, const std::string& session_id) {
  return local_sidecar_get(endpoint, {"v1", "sessions", session_id, "messages"});
}

Status deliver_local_message(const Endpoint& endpoint, const std::string& conversation_id,
                             const std::string& content, const std::string& delivery_id) {
  if (!is_session_id(conversation_id) || !is_session_id(delivery_id) || content.empty() ||
      content.size() > DELIVERY_MAX_BYTES)
    return fail("invalid conversation continuation", ErrorKind::invalid);
  auto url = local_sidecar_endpoint(endpoint,
                                    {"v1", "velmora", "remote", "conversations", conversation_id, "deliver"});
  if (!url) return std::move(url).take_error();
  // Key order as the server expects: content, then delivery_id.
  auto body = json::write(json::Value::object({{"content", content}, {"delivery_id", delivery_id}}));
  auto reply = local_sidecar_request(endpoint, *url, "POST", std::move(body));
  using Outcome = LocalSidecarReply::Outcome;
  if (reply.outcome == Outcome::no_reply) return fail("local conversation continuation failed");
  if (reply.outcome == Outcome::bad_status) return fail("local conversation continuation was rejected");
  if (reply.outcome != Outcome::complete)
    return fail("invalid local conversation continuation response", ErrorKind::invalid);
  auto value = parse_local_json(reply.body);
  if (!value) return fail("invalid local conversation continuation response", ErrorKind::invalid);
  if (!value->is_object()) return fail("local conversation continuation was rejected");
  for (const auto& [key, _] : value->as_object())
    if (key != "ok" && key != "delivery" && key != "delivery_id")
      return fail("local conversation continuation was rejected");
  const json::Value* ok = value->find("ok");
  const json::Value* echoed = value->find("delivery_id");
  if (!ok || !ok->is_bool() || !ok->as_bool() || !echoed || !echoed->is_string() ||
      echoed->as_string() != delivery_id)
    return fail("local conversation continuation was rejected");
  const json::Value* delivery = value->find("delivery");
  if (!delivery || !delivery->is_string() ||
      (delivery->as_string() != "started" && delivery->as_string() != "steered"))
    return fail("invalid local conversation continuation response", ErrorKind::invalid);
  return success();
}

}  // namespace velmora::local_agent
