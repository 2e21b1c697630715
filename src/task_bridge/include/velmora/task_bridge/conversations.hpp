// The local agent server's conversations as the phone sees them: the session
// list cut into pages and one conversation's messages cut into a page of
// plain texts. The pure functions take what local_agent read of the replies;
// the others call the local agent server and block (any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/result.hpp"
#include "velmora/local_agent/conversations.hpp"
#include "velmora/local_agent/local_sidecar.hpp"
#include "velmora/remote_protocol/remote_event.hpp"

namespace velmora::task_bridge {

// The sessions and messages as the server's replies give them.
using local_agent::ListedSession;
using local_agent::LocalConversation;
using local_agent::LocalMessage;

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
// A page travels as one text member of its event, escaped a second time: its
// quoted size there stays within this, so with the event's other members
// (identifiers, numbers and cursors, far under 4,096 bytes) the event always
// fits the largest sealable event.
inline constexpr std::size_t PAGE_EVENT_TEXT_MAX_BYTES = remote_protocol::MAX_REMOTE_EVENT_BYTES - 4'096;

// An unsigned decimal that fits 64 bits, with an optional leading "+".
std::optional<std::uint64_t> parse_page_cursor(std::string_view cursor);

// The page of at most 30 sessions from `start` of the session list.
Result<ConversationPage> conversation_list_event(const std::vector<ListedSession>& sessions,
                                                 std::uint64_t start);

// The page of at most 60 messages before `cursor` (none: the newest), each
// {"content": text, "role": role}. A page whose JSON would pass 49,152 bytes
// keeps fewer of its newest messages and points `older_cursor` at the first
// one it left out, so every conversation opens; only a single message too
// large alone fails.
Result<ConversationView> conversation_snapshot_event(const LocalConversation& conversation,
                                                     std::optional<std::uint64_t> cursor);

// The list and snapshot pages against the local agent server; block.
Result<ConversationPage> list_local_conversations(const local_agent::Endpoint& endpoint,
                                                  std::string_view before_cursor);
Result<ConversationView> load_local_conversation(const local_agent::Endpoint& endpoint,
                                                 std::string_view conversation_id,
                                                 std::string_view before_cursor);

}  // namespace velmora::task_bridge
