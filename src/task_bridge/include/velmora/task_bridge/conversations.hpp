// The local agent server's conversations as the phone sees them: the session
// list cut into pages and one conversation's messages cut into a page of
// plain texts. The pure functions take the replies as parsed; the others call
// the local agent server and block (any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/local_agent/local_sidecar.hpp"
#include "velmora/remote_protocol/remote_event.hpp"

namespace velmora::task_bridge {

// One page of the conversation list.
struct ConversationPage {
  std::string conversations_json;
  bool has_more = false;
  std::string older_cursor;
  bool operator==(const ConversationPage&) const = default;
};

// One page of a conversation, newest messages last.
struct ConversationView {
  bool active = false;
  std::string messages_json;
  bool has_more = false;
  std::string older_cursor;
  bool operator==(const ConversationView&) const = default;
};

inline constexpr std::size_t CONVERSATION_LIST_PAGE = 30;
inline constexpr std::size_t CONVERSATION_MESSAGE_PAGE = 60;
inline constexpr std::size_t SNAPSHOT_MAX_BYTES = 49'152;
inline constexpr std::size_t MESSAGE_TEXT_MAX_CHARS = 2'000;
inline constexpr std::size_t MESSAGE_TEXT_MAX_BYTES = 8'000;
// A page travels as one text member of its event, escaped a second time: its
// quoted size there stays within this, so with the event's other members
// (identifiers, numbers and cursors, far under 4,096 bytes) the event always
// fits the largest sealable event.
inline constexpr std::size_t PAGE_EVENT_TEXT_MAX_BYTES = remote_protocol::MAX_REMOTE_EVENT_BYTES - 4'096;

// An unsigned decimal that fits 64 bits, with an optional leading "+".
std::optional<std::uint64_t> parse_page_cursor(std::string_view cursor);

// The page of at most 30 sessions from `start` of a GET /v1/sessions reply.
Result<ConversationPage> conversation_list_event(const json::Value& reply, std::uint64_t start);

// Appends the plain text of a message's content (texts, arrays of parts,
// objects with "text" or "content"), down to depth 4, 32 elements of an
// array, and no new part once the text holds 8,000 bytes.
void flatten_message_text(const json::Value& value, std::string& text, unsigned depth);

// {"content": text, "role": role} of a user or assistant message with a
// visible text; nothing for a message the phone does not show.
std::optional<json::Value> convert_local_message(const json::Value& message);

// The page of at most 60 messages before `cursor` (none: the newest). A page
// whose JSON would pass 49,152 bytes keeps fewer of its newest messages and
// points `older_cursor` at the first one it left out, so every conversation
// opens; only a single message too large alone fails.
Result<ConversationView> conversation_snapshot_event(const json::Value& sessions, const json::Value& messages,
                                                     std::string_view conversation_id,
                                                     std::optional<std::uint64_t> cursor);

// The list and snapshot pages against the local agent server; block.
Result<ConversationPage> list_local_conversations(const local_agent::Endpoint& endpoint,
                                                  std::string_view before_cursor);
Result<ConversationView> load_local_conversation(const local_agent::Endpoint& endpoint,
                                                 std::string_view conversation_id,
                                                 std::string_view before_cursor);

}  // namespace velmora::task_bridge
