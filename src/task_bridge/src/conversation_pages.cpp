// The conversation list and snapshot pages.
#include <algorithm>
#include <vector>

#include "velmora/common/encoding.hpp"
#include "velmora/local_agent/bounds.hpp"
#include "velmora/task_bridge/conversations.hpp"

namespace velmora::task_bridge {

using local_agent::clamp_json_text;
using local_agent::is_session_id;

namespace {

constexpr std::size_t kTitleMaxChars = 240;
constexpr std::size_t kTitleMaxBytes = 512;
constexpr std::size_t kUpdatedAtMaxBytes = 80;

// Accepts only digits, space and + - . : T Z, up to 80 bytes; any other text is sent as an empty
// updated_at rather than failing the page.
bool is_timestamp(std::string_view text) {
  if (text.empty() || text.size() > kUpdatedAtMaxBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' ||
           c == 'Z';
  });
}

// {"content": text, "role": role}: one message as the page carries it.
std::string message_entry(const LocalMessage& message) {
  return json::write(json::Value::object({{"content", message.text}, {"role", message.role}}));
}

}  // namespace

// A cursor is a plain decimal index; text that parse_decimal rejects yields nullopt, which the
// callers report as an invalid cursor.
std::optional<std::uint64_t> parse_page_cursor(std::string_view cursor) {
  return parse_decimal<std::uint64_t>(cursor);
}

Result<ConversationPage> conversation_list_event(const std::vector<ListedSession>& sessions,
                                                 std::uint64_t start) {
  const std::uint64_t n = sessions.size();
  // start equal to the session count is allowed and gives an empty page with has_more false; only
  // a start past the end fails.
  if (start > n) return fail("invalid conversation list cursor", ErrorKind::invalid);
  // The page end is capped at the session count, so the last page is short and then has no
  // older_cursor.
  const std::uint64_t end = std::min<std::uint64_t>(n, start + CONVERSATION_LIST_PAGE);
  json::Array entries;
  for (std::uint64_t i = start; i < end; ++i) {
    const ListedSession& session = sessions[static_cast<std::size_t>(i)];
    // A session the phone could not address still takes its place on the page.
    if (!is_session_id(session.id)) continue;
    const auto& updated = session.updated_at;
    entries.push_back(json::Value::object({
        {"active", session.working},
        {"conversation_id", session.id},
        {"title",
         clamp_json_text(session.title.value_or("New conversation"), kTitleMaxChars, kTitleMaxBytes)},
        {"updated_at", updated && is_timestamp(*updated) ? *updated : std::string()},
    }));
  }
  ConversationPage page;
  page.conversations_json = json::write(json::Value(std::move(entries)));
  page.has_more = end < n;
  // The cursor is the index just past this page, and the next request starts there, so paging
  // walks the list from index 0 onward.
  if (page.has_more) page.older_cursor = std::to_string(end);
  return page;
}

Result<ConversationView> conversation_snapshot_event(const LocalConversation& conversation,
                                                     std::optional<std::uint64_t> cursor) {
  const std::uint64_t n = conversation.message_count();
  // Without a cursor the page ends at the newest message; with one, the cursor is the page's
  // exclusive end index.
  std::uint64_t end = n;
  if (cursor) {
    if (*cursor > n) return fail("invalid conversation cursor", ErrorKind::invalid);
    end = *cursor;
  }
  // The start is one page back from end, floored at zero, so a page ending before the first full
  // page starts at message 0.
  const std::uint64_t start = end > CONVERSATION_MESSAGE_PAGE ? end - CONVERSATION_MESSAGE_PAGE : 0;

  // Each kept entry with its message index and its written form, so a page
  // too large can drop its oldest entries without writing it again. A page
  // is measured twice: as written, and quoted as its event's text, where
  // every quotation mark and backslash doubles; the event must be sealable.
  struct Entry {
    std::uint64_t index;
    std::string text;
    std::size_t quoted;
  };
  std::vector<Entry> entries;
  for (std::uint64_t i = start; i < end; ++i)
    if (auto message = conversation.message(i)) {
      std::string text = message_entry(*message);
      // Subtracting 2 removes the two quotation marks json::quote puts around the text, leaving
      // only the escaped body's length.
      const std::size_t quoted = json::quote(text).size() - 2;
      entries.push_back({i, std::move(text), quoted});
    }
  std::size_t size = 2;  // "[" and "]"
  std::size_t quoted = 2;
  for (const auto& e : entries) {
    size += e.text.size();
    quoted += e.quoted;
  }
  // The commas between entries add one byte to each measure.
  if (entries.size() > 1) {
    size += entries.size() - 1;
    quoted += entries.size() - 1;
  }
  const auto too_large = [&] { return size > SNAPSHOT_MAX_BYTES || quoted > PAGE_EVENT_TEXT_MAX_BYTES; };
  std::size_t first = 0;
  // Drops the oldest entries, each with its comma, but always keeps the newest. For example, three
  // entries of 100 written bytes give 2+300+2 = 304, and dropping the first leaves 304-101 = 203.
  while (too_large() && entries.size() - first > 1) {
    size -= entries[first].text.size() + 1;
    quoted -= entries[first].quoted + 1;
    ++first;
  }
  // This fails only when the single remaining newest message is still over a bound by itself.
  if (too_large()) return fail("conversation snapshot is too large");

  ConversationView view;
  view.active = conversation.working();
  view.messages_json.reserve(size);
  view.messages_json.push_back('[');
  for (std::size_t i = first; i < entries.size(); ++i) {
    if (i > first) view.messages_json += ',';
    view.messages_json += entries[i].text;
  }
  view.messages_json += ']';
  // Cut short, the page starts at its oldest kept message; the next page
  // ends just before it.
  const std::uint64_t page_start = first > 0 ? entries[first].index : start;
  view.has_more = page_start > 0;
  if (view.has_more) view.older_cursor = std::to_string(page_start);
  return view;
}

Result<ConversationPage> list_local_conversations(const local_agent::Endpoint& endpoint,
                                                  std::string_view before_cursor) {
  std::uint64_t start = 0;
  if (!before_cursor.empty()) {
    auto parsed = parse_page_cursor(before_cursor);
    if (!parsed) return fail("invalid conversation list cursor", ErrorKind::invalid);
    start = *parsed;
  }
  auto sessions = local_agent::fetch_local_sessions(endpoint);
  if (!sessions) return std::move(sessions).take_error();
  return conversation_list_event(*sessions, start);
}

Result<ConversationView> load_local_conversation(const local_agent::Endpoint& endpoint,
                                                 std::string_view conversation_id,
                                                 std::string_view before_cursor) {
  // The id is checked before anything is fetched, so a malformed id never reaches the local agent
  // server.
  if (!is_session_id(conversation_id)) return fail("invalid conversation id", ErrorKind::invalid);
  std::optional<std::uint64_t> cursor;
  if (!before_cursor.empty()) {
    cursor = parse_page_cursor(before_cursor);
    if (!cursor) return fail("invalid conversation cursor", ErrorKind::invalid);
  }
  auto conversation = local_agent::fetch_local_conversation(endpoint, std::string(conversation_id));
  if (!conversation) return std::move(conversation).take_error();
  return conversation_snapshot_event(*conversation, cursor);
}

}  // namespace velmora::task_bridge
