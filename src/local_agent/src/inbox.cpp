// The local inbox: reading pending items and resolving them.
#include "velmora/local_agent/inbox.hpp"

#include "velmora/local_agent/bounds.hpp"
#include "velmora/local_agent/conversations.hpp"
#include "velmora/local_agent/local_event.hpp"

namespace velmora::local_agent {

namespace {

// These caps apply to the directory reason and path and to the plan text.
constexpr std::size_t kLongTextChars = 16'384;
constexpr std::size_t kLongTextBytes = 24'576;

std::string string_or_empty(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Builds a prompt according to the item's kind. An unknown kind gives nullopt, and the caller then
// moves on to the next item.
std::optional<InboxPrompt> convert_item(const json::Value& item) {
  const std::string kind = string_or_empty(item, "kind");
  const std::string id = string_or_empty(item, "id");
  const std::string title = string_or_empty(item, "title");
  const std::string body = string_or_empty(item, "body");
  // The title is reduced to a tool name, falling back to "tool" when nothing usable is left. The
  // summary is the body, or the title when the body is empty.
  if (kind == "approval")
    return InboxPrompt{InboxPrompt::Approval{
        id, sanitize_tool_name(title, "tool"),
        clamp_json_text(body.empty() ? title : body, SUMMARY_MAX_CHARS, SUMMARY_MAX_BYTES)}};
  if (kind == "directory") {
    std::string path;
    bool writable = false;
    if (const json::Value* data = item.find("data"); data && data->is_object()) {
      path = string_or_empty(*data, "path");
      const json::Value* w = data->find("writable");
      // writable is true only when the data object holds the boolean true.
      writable = w && w->is_bool() && w->as_bool();
    }
    return InboxPrompt{InboxPrompt::Directory{id, clamp_json_text(body, kLongTextChars, kLongTextBytes),
                                              clamp_json_text(path, kLongTextChars, kLongTextBytes),
                                              writable}};
  }
  if (kind == "question") {
    // When a flag is missing or not a boolean, allow_text defaults to true and multi to false.
    auto boolean_or = [&](std::string_view key, bool fallback) {
      const json::Value* v = item.find(key);
      return v && v->is_bool() ? v->as_bool() : fallback;
    };
    auto copy_or_empty = [&](std::string_view key) {
      const json::Value* v = item.find(key);
      // A missing key becomes an empty array, while a value that is present is copied whatever its
      // type.
      return v ? *v : json::Value(json::Array{});
    };
    auto prompt = json::Value::object({
        {"allow_text", boolean_or("allow_text", true)},
        {"header", string_or_empty(item, "header")},
        {"multi", boolean_or("multi", false)},
        {"options", copy_or_empty("options")},
        {"question", title},
        {"questions", copy_or_empty("questions")},
    });
    // The item's title goes in as "question". JSON that is too large becomes the truncation marker
    // from bounded_tool_json.
    return InboxPrompt{InboxPrompt::Question{id, bounded_tool_json(json::write(prompt))}};
  }
  if (kind == "plan")
    return InboxPrompt{InboxPrompt::Plan{id, clamp_json_text(body, kLongTextChars, kLongTextBytes)}};
  return std::nullopt;
}

}  // namespace

const std::string& InboxPrompt::id() const {
  return std::visit([](const auto& p) -> const std::string& { return p.id; }, value);
}

std::string_view InboxPrompt::kind() const {
  // The order of this table must match the order of the alternatives in value. The same holds for
  // the table in answer_kind.
  static constexpr std::string_view kKinds[] = {"approval", "directory", "question", "plan"};
  return kKinds[value.index()];
}

// Looks only at the first INBOX_ITEMS_EXAMINED items and returns the first pending one for this
// session that has a valid id and a known kind. It returns an empty optional when none match, and
// fails only when "items" is missing or is not an array.
Result<std::optional<InboxPrompt>> inbox_prompt_from_reply(const json::Value& reply,
                                                           std::string_view session_id) {
  const json::Value* items = reply.is_object() ? reply.find("items") : nullptr;
  if (!items || !items->is_array()) return fail("invalid local inbox response", ErrorKind::invalid);
  const auto& list = items->as_array();
  for (std::size_t i = 0; i < list.size() && i < INBOX_ITEMS_EXAMINED; ++i) {
    const json::Value& item = list[i];
    if (!item.is_object()) continue;
    const json::Value* session = item.find("session_id");
    const json::Value* state = item.find("state");
    const json::Value* id = item.find("id");
    if (!session || !session->is_string() || session->as_string() != session_id) continue;
    if (!state || !state->is_string() || state->as_string() != "pending") continue;
    if (!id || !id->is_string() || !is_session_id(id->as_string())) continue;
    if (auto prompt = convert_item(item)) return std::optional(std::move(*prompt));
  }
  return std::optional<InboxPrompt>{};
}

LocalAnswer::Kind InboxPrompt::answer_kind() const {
  static constexpr LocalAnswer::Kind kKinds[] = {LocalAnswer::Kind::approval, LocalAnswer::Kind::directory,
                                                 LocalAnswer::Kind::question, LocalAnswer::Kind::plan};
  return kKinds[value.index()];
}

// Gives the text to post for a prompt left unanswered: "deny" for an approval, an empty answer for
// a question, and the sorted refusal JSON for a directory or plan.
std::string expired_resolution(const InboxPrompt& prompt) {
  return inbox_resolution_text(LocalAnswer::expired(prompt.answer_kind()));
}

Result<std::optional<InboxPrompt>> fetch_local_inbox(const Endpoint& endpoint,
                                                     const std::string& session_id) {
  if (!is_session_id(session_id)) return fail("invalid conversation id", ErrorKind::invalid);
  auto url = local_sidecar_endpoint(endpoint, {"v1", "inbox"});
  if (!url) return std::move(url).take_error();
  // Both values are unreserved characters only: nothing to escape.
  *url += "?session_id=" + session_id + "&state=pending";
  // The reply becomes JSON or an error labelled "local inbox".
  auto value = local_sidecar_json(local_sidecar_request(endpoint, *url, "GET"), "local inbox");
  if (!value) return std::move(value).take_error();
  return inbox_prompt_from_reply(*value, session_id);
}

Status resolve_local_inbox_item(const Endpoint& endpoint, const std::string& item_id,
                                const std::string& resolution) {
  // The item id must pass is_session_id. The resolution must be non-empty, within
  // INBOX_RESOLUTION_MAX_BYTES, and free of NULs.
  if (!is_session_id(item_id) || resolution.empty() || resolution.size() > INBOX_RESOLUTION_MAX_BYTES ||
      resolution.find('\0') != std::string::npos)
    return fail("invalid local inbox resolution", ErrorKind::invalid);
  auto url = local_sidecar_endpoint(endpoint, {"v1", "inbox", item_id, "resolve"});
  if (!url) return std::move(url).take_error();
  auto reply = local_sidecar_request(endpoint, *url, "POST",
                                     json::write(json::Value::object({{"resolution", resolution}})));
  using Outcome = LocalSidecarReply::Outcome;
  switch (reply.outcome) {
    case Outcome::no_reply:
      return fail("local inbox resolution failed");
    case Outcome::bad_status:
      return fail("local inbox resolution was rejected");
    case Outcome::too_large:
    // Both size outcomes are reported as the same error.
    case Outcome::announced_too_large:
      // Read with the same cap as every other local reply.
      return fail("local inbox resolution response is too large");
    case Outcome::unreadable:
      return fail("invalid local inbox resolution response", ErrorKind::invalid);
    case Outcome::complete:
      break;
  }
  auto value = parse_local_json(reply.body);
  if (!value) return fail("invalid local inbox resolution response", ErrorKind::invalid);
  // The reply must be exactly {"ok":true}. Any extra key, a missing key, or false means rejection.
  const bool ok = value->is_object() && value->as_object().size() == 1 && value->find("ok") &&
                  value->find("ok")->is_bool() && value->find("ok")->as_bool();
  if (!ok) return fail("local inbox resolution was rejected");
  return success();
}

}  // namespace velmora::local_agent
