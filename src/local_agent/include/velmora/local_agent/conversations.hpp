// The local agent server's conversations: its session list, one session's
// messages, and the delivery of a message into a running conversation. The
// readers take the replies as parsed and hand out typed values (pure); the
// calls block (any thread) and are bounded by the request deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/local_agent/local_sidecar.hpp"

namespace velmora::local_agent {

inline constexpr std::size_t DELIVERY_MAX_BYTES = 49'152;

// A message's text as the phone may see it: at most 2,000 characters whose
// escaped size stays within 8,000 bytes.
inline constexpr std::size_t MESSAGE_TEXT_MAX_CHARS = 2'000;
inline constexpr std::size_t MESSAGE_TEXT_MAX_BYTES = 8'000;

// An identifier the server takes in its paths: 1 to 128 of A-Z, a-z, 0-9,
// "-" and "_".
bool is_session_id(std::string_view id);

// One entry of the session list, in the list's order.
struct ListedSession {
  std::string id;  // empty when the entry names none; may be one no path takes
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  bool working = false;  // a turn runs in it now
  bool operator==(const ListedSession&) const = default;
};

// The sessions of a GET /v1/sessions reply, every entry in its place;
// "invalid local conversation list" when it lists none as an array.
Result<std::vector<ListedSession>> read_local_sessions(const json::Value& reply);

// One message the phone may see: a user or assistant message whose plain
// text, bounded, is not blank.
struct LocalMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
  bool operator==(const LocalMessage&) const = default;
};

// One session as the snapshot needs it: whether a turn runs in it, and its
// messages, oldest first, each read only when asked for.
class LocalConversation {
 public:
  LocalConversation(bool working, json::Array messages) : working_(working), messages_(std::move(messages)) {}
  bool working() const { return working_; }
  // Every message, shown or not.
  std::uint64_t message_count() const { return messages_.size(); }
  // The message at `index` (below the count) as shown; nothing for one the
  // phone does not show.
  std::optional<LocalMessage> message(std::uint64_t index) const;

 private:
  bool working_ = false;
  json::Array messages_;
};

// The session `session_id` of a GET /v1/sessions reply with the messages of
// a GET /v1/sessions/<id>/messages reply. Fails with "invalid conversation
// id", "conversation is unavailable" (not in the list) or "invalid local
// conversation snapshot" (no array of messages).
Result<LocalConversation> read_local_conversation(const json::Value& sessions, json::Value messages,
                                                  std::string_view session_id);

// Appends the plain text of a message's content (texts, arrays of parts,
// objects with "text" or "content"), down to depth 4, 32 elements of an
// array, and no new part once the text holds 8,000 bytes.
void flatten_message_text(const json::Value& value, std::string& text, unsigned depth);

// The message as shown, from one element of a messages reply; nothing for a
// message the phone does not show.
std::optional<LocalMessage> read_local_message(const json::Value& message);

// GET /v1/sessions, read.
Result<std::vector<ListedSession>> fetch_local_sessions(const Endpoint& endpoint);

// GET /v1/sessions, then GET /v1/sessions/<id>/messages, read together.
Result<LocalConversation> fetch_local_conversation(const Endpoint& endpoint, const std::string& session_id);

// POSTs `content` into a running conversation; success when the server
// answers that it started or steered the conversation.
Status deliver_local_message(const Endpoint& endpoint, const std::string& conversation_id,
                             const std::string& content, const std::string& delivery_id);

}  // namespace velmora::local_agent
