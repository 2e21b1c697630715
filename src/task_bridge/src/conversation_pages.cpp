// The conversation list and snapshot pages.
#include <algorithm>
#include <vector>

#include "velmora/common/encoding.hpp"
#include "velmora/common/utf8.hpp"
#include "velmora/local_agent/bounds.hpp"
#include "velmora/local_agent/conversations.hpp"
#include "velmora/task_bridge/conversations.hpp"

namespace velmora::task_bridge {

using local_agent::clamp_json_text;
using local_agent::is_session_id;

namespace {

constexpr std::size_t kTitleMaxChars = 240;
constexpr std::size_t kTitleMaxBytes = 512;
constexpr std::size_t kUpdatedAtMaxBytes = 80;
constexpr unsigned kFlattenMaxDepth = 4;
constexpr std::size_t kFlattenMaxElements = 32;

bool is_timestamp(std::string_view text) {
  if (text.empty() || text.size() > kUpdatedAtMaxBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' ||
           c == 'Z';
  });
}

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

bool is_working(const json::Value& session) {
  const std::string* liveness = string_member(session, "liveness");
  return liveness && *liveness == "working";
}

const json::Array* array_member(const json::Value& reply, std::string_view key) {
  if (!reply.is_object()) return nullptr;
  const json::Value* v = reply.find(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

}  // namespace

std::optional<std::uint64_t> parse_page_cursor(std::string_view cursor) {
  return parse_decimal<std::uint64_t>(cursor);
}

Result<ConversationPage> conversation_list_event(const json::Value& reply, std::uint64_t start) {
  const json::Array* sessions = array_member(reply, "sessions");
  if (!sessions) return fail("invalid local conversation list", ErrorKind::invalid);
  const std::uint64_t n = sessions->size();
  if (start > n) return fail("invalid conversation list cursor", ErrorKind::invalid);
  const std::uint64_t end = std::min<std::uint64_t>(n, start + CONVERSATION_LIST_PAGE);
  json::Array entries;
  for (std::uint64_t i = start; i < end; ++i) {
    const json::Value& session = (*sessions)[static_cast<std::size_t>(i)];
    const std::string* id = string_member(session, "session_id");
    // A session the phone could not address still takes its place on the page.
    if (!id || !is_session_id(*id)) continue;
    const std::string* title = string_member(session, "title");
    const std::string* updated = string_member(session, "updated_at");
    entries.push_back(json::Value::object({
        {"active", is_working(session)},
        {"conversation_id", *id},
        {"title", clamp_json_text(title ? *title : "New conversation", kTitleMaxChars, kTitleMaxBytes)},
        {"updated_at", updated && is_timestamp(*updated) ? *updated : std::string()},
    }));
  }
  ConversationPage page;
  page.conversations_json = json::write(json::Value(std::move(entries)));
  page.has_more = end < n;
  if (page.has_more) page.older_cursor = std::to_string(end);
  return page;
}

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
    if (const json::Value* t = value.find("text"); t && t->is_string()) {
      flatten_message_text(*t, text, depth + 1);
    } else if (const json::Value* c = value.find("content")) {
      flatten_message_text(*c, text, depth + 1);
    }
  }
}

std::optional<json::Value> convert_local_message(const json::Value& message) {
  if (!message.is_object()) return std::nullopt;
  const std::string* role = string_member(message, "role");
  if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
  const json::Value* content = message.find("content");
  if (!content) return std::nullopt;
  std::string text;
  flatten_message_text(*content, text, 0);
  text = clamp_json_text(text, MESSAGE_TEXT_MAX_CHARS, MESSAGE_TEXT_MAX_BYTES);
  if (utf8::trim(text).empty()) return std::nullopt;
  return json::Value::object({{"content", std::move(text)}, {"role", *role}});
}

Result<ConversationView> conversation_snapshot_event(const json::Value& sessions, const json::Value& messages,
                                                     std::string_view conversation_id,
                                                     std::optional<std::uint64_t> cursor) {
  if (!is_session_id(conversation_id)) return fail("invalid conversation id", ErrorKind::invalid);
  const json::Array* list = array_member(sessions, "sessions");
  const json::Value* session = nullptr;
  if (list)
    for (const auto& s : *list)
      if (const std::string* id = string_member(s, "session_id"); id && *id == conversation_id) {
        session = &s;
        break;
      }
  if (!session) return fail("conversation is unavailable");
  const json::Array* items = array_member(messages, "messages");
  if (!items) return fail("invalid local conversation snapshot", ErrorKind::invalid);
  const std::uint64_t n = items->size();
  std::uint64_t end = n;
  if (cursor) {
    if (*cursor > n) return fail("invalid conversation cursor", ErrorKind::invalid);
    end = *cursor;
  }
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
    if (auto entry = convert_local_message((*items)[static_cast<std::size_t>(i)])) {
      std::string text = json::write(*entry);
      const std::size_t quoted = json::quote(text).size() - 2;
      entries.push_back({i, std::move(text), quoted});
    }
  std::size_t size = 2;  // "[" and "]"
  std::size_t quoted = 2;
  for (const auto& e : entries) {
    size += e.text.size();
    quoted += e.quoted;
  }
  if (entries.size() > 1) {
    size += entries.size() - 1;
    quoted += entries.size() - 1;
  }
  const auto too_large = [&] { return size > SNAPSHOT_MAX_BYTES || quoted > PAGE_EVENT_TEXT_MAX_BYTES; };
  std::size_t first = 0;
  while (too_large() && entries.size() - first > 1) {
    size -= entries[first].text.size() + 1;
    quoted -= entries[first].quoted + 1;
    ++first;
  }
  if (too_large()) return fail("conversation snapshot is too large");

  ConversationView view;
  view.active = is_working(*session);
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
  auto reply = local_agent::fetch_local_sessions(endpoint);
  if (!reply) return std::move(reply).take_error();
  return conversation_list_event(*reply, start);
}

Result<ConversationView> load_local_conversation(const local_agent::Endpoint& endpoint,
                                                 std::string_view conversation_id,
                                                 std::string_view before_cursor) {
  if (!is_session_id(conversation_id)) return fail("invalid conversation id", ErrorKind::invalid);
  std::optional<std::uint64_t> cursor;
  if (!before_cursor.empty()) {
    cursor = parse_page_cursor(before_cursor);
    if (!cursor) return fail("invalid conversation cursor", ErrorKind::invalid);
  }
  auto sessions = local_agent::fetch_local_sessions(endpoint);
  if (!sessions) return std::move(sessions).take_error();
  auto messages = local_agent::fetch_local_messages(endpoint, std::string(conversation_id));
  if (!messages) return std::move(messages).take_error();
  return conversation_snapshot_event(*sessions, *messages, conversation_id, cursor);
}

}  // namespace velmora::task_bridge
