// The local agent server's conversation calls.
#include "velmora/local_agent/conversations.hpp"

#include <algorithm>

#include "velmora/common/utf8.hpp"
#include "velmora/local_agent/bounds.hpp"
#include "velmora/local_agent/local_event.hpp"

namespace velmora::local_agent {

namespace {

// These limits bound how deep and how wide flatten_message_text goes into message content.
constexpr unsigned kFlattenMaxDepth = 4;
constexpr std::size_t kFlattenMaxElements = 32;

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // Returns a pointer into the object, or null when the key is missing or its value is not a
  // string.
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<std::string> optional_string(const json::Value& object, std::string_view key) {
  const std::string* v = string_member(object, key);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// A session counts as working only when its liveness is exactly "working".
bool is_working(const json::Value& session) {
  const std::string* liveness = string_member(session, "liveness");
  return liveness && *liveness == "working";
}

const json::Array* array_member(const json::Value& reply, std::string_view key) {
  const json::Value* v = reply.find(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

}  // namespace

// An id is 1 to 128 characters drawn from letters, digits, '-' and '_'. Session, delivery and
// inbox item ids are all held to this rule.
bool is_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Fails only when "sessions" is missing or is not an array. An entry without a string id is kept
// with an empty id, and a non-string title or time becomes nullopt.
Result<std::vector<ListedSession>> read_local_sessions(const json::Value& reply) {
  const json::Array* list = array_member(reply, "sessions");
  if (!list) return fail("invalid local conversation list", ErrorKind::invalid);
  std::vector<ListedSession> sessions;
  sessions.reserve(list->size());
  for (const auto& s : *list)
    sessions.push_back({optional_string(s, "session_id").value_or(std::string()), optional_string(s, "title"),
                        optional_string(s, "updated_at"), is_working(s)});
  return sessions;
}

// Strings are joined with newlines, arrays contribute their first 32 items, and objects use a
// string "text" or else their "content". For example, [{"text":"hi"},"there"] becomes "hi\nthere".
// The size test runs before each append, so one string can run past the cap, which
// read_local_message then clamps.
void flatten_message_text(const json::Value& value, std::string& text, unsigned depth) {
  if (depth > kFlattenMaxDepth || text.size() >= MESSAGE_TEXT_MAX_BYTES) return;
  if (value.is_string()) {
    if (!text.empty()) text += '\n';
    text += value.as_string();
  } else if (value.is_array()) {
    const auto& items = value.as_array();
    const std::size_t count = std::min(items.size(), kFlattenMaxElements);
    for (std::size_t i = 0; i < count; ++i) flatten_message_text(items[i], text, depth + 1);
  } else if (value.is_object()) {
    // An object whose "text" is not a string falls through to its "content".
    if (const json::Value* t = value.find("text"); t && t->is_string()) {
      flatten_message_text(*t, text, depth + 1);
    } else if (const json::Value* c = value.find("content")) {
      flatten_message_text(*c, text, depth + 1);
    }
  }
}

std::optional<LocalMessage> read_local_message(const json::Value& message) {
  const std::string* role = string_member(message, "role");
  // Messages whose role is anything other than user or assistant are skipped.
  if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
  const json::Value* content = message.find("content");
  if (!content) return std::nullopt;
  std::string text;
  flatten_message_text(*content, text, 0);
  text = clamp_json_text(text, MESSAGE_TEXT_MAX_CHARS, MESSAGE_TEXT_MAX_BYTES);
  // A message that is empty or only whitespace after clamping is skipped.
  if (utf8::trim(text).empty()) return std::nullopt;
  return LocalMessage{*role, std::move(text)};
}

// Each call flattens and clamps the stored raw message again. The index must be below the number
// of stored messages.
std::optional<LocalMessage> LocalConversation::message(std::uint64_t index) const {
  return read_local_message(messages_[static_cast<std::size_t>(index)]);
}

// The first session entry whose id matches supplies the working flag. The messages array is moved
// out of the reply, which is why it is taken by value.
Result<LocalConversation> read_local_conversation(const json::Value& sessions, json::Value messages,
                                                  std::string_view session_id) {
  if (!is_session_id(session_id)) return fail("invalid conversation id", ErrorKind::invalid);
  const json::Value* session = nullptr;
  if (const json::Array* list = array_member(sessions, "sessions"))
    for (const auto& s : *list)
      if (const std::string* id = string_member(s, "session_id"); id && *id == session_id) {
        session = &s;
        break;
      }
  if (!session) return fail("conversation is unavailable");
  // The messages are moved out of the reply; each is read when its page asks.
  json::Array* items = nullptr;
  if (messages.is_object())
    for (auto& [key, value] : messages.as_object())
      if (key == "messages" && value.is_array()) items = &value.as_array();
  if (!items) return fail("invalid local conversation snapshot", ErrorKind::invalid);
  // The working flag comes from the session list, not from the messages reply.
  return LocalConversation(is_working(*session), std::move(*items));
}

Result<std::vector<ListedSession>> fetch_local_sessions(const Endpoint& endpoint) {
  auto reply = local_sidecar_get(endpoint, {"v1", "sessions"});
  if (!reply) return std::move(reply).take_error();
  return read_local_sessions(*reply);
}

// Both replies are fetched before the session is looked up, so an id missing from the list still
// costs the messages request.
Result<LocalConversation> fetch_local_conversation(const Endpoint& endpoint, const std::string& session_id) {
  if (!is_session_id(session_id)) return fail("invalid conversation id", ErrorKind::invalid);
  auto sessions = local_sidecar_get(endpoint, {"v1", "sessions"});
  if (!sessions) return std::move(sessions).take_error();
  auto messages = local_sidecar_get(endpoint, {"v1", "sessions", session_id, "messages"});
  if (!messages) return std::move(messages).take_error();
  return read_local_conversation(*sessions, std::move(*messages), session_id);
}

Status deliver_local_message(const Endpoint& endpoint, const std::string& conversation_id,
                             const std::string& content, const std::string& delivery_id) {
  // The content must be 1 to DELIVERY_MAX_BYTES bytes, and both ids must pass is_session_id.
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
  // No reply at all means the call failed, and a bad status means the server rejected it.
  if (reply.outcome == Outcome::no_reply) return fail("local conversation continuation failed");
  if (reply.outcome == Outcome::bad_status) return fail("local conversation continuation was rejected");
  if (reply.outcome != Outcome::complete)
    return fail("invalid local conversation continuation response", ErrorKind::invalid);
  auto value = parse_local_json(reply.body);
  if (!value) return fail("invalid local conversation continuation response", ErrorKind::invalid);
  if (!value->is_object()) return fail("local conversation continuation was rejected");
  // Any key other than the three known ones rejects the reply.
  for (const auto& [key, _] : value->as_object())
    if (key != "ok" && key != "delivery" && key != "delivery_id")
      return fail("local conversation continuation was rejected");
  const json::Value* ok = value->find("ok");
  const json::Value* echoed = value->find("delivery_id");
  // ok must be true, and delivery_id must echo the id that was sent exactly.
  if (!ok || !ok->is_bool() || !ok->as_bool() || !echoed || !echoed->is_string() ||
      echoed->as_string() != delivery_id)
    return fail("local conversation continuation was rejected");
  const json::Value* delivery = value->find("delivery");
  // The delivery must be "started" or "steered". Any other value is treated as an invalid reply.
  if (!delivery || !delivery->is_string() ||
      (delivery->as_string() != "started" && delivery->as_string() != "steered"))
    return fail("invalid local conversation continuation response", ErrorKind::invalid);
  return success();
}

}  // namespace velmora::local_agent
