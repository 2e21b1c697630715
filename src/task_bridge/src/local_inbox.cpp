// The local inbox: reading pending items, resolving them, and the two
// conversions between inbox items and the phone's prompts and answers.
#include "velmora/task_bridge/local_inbox.hpp"

#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/task_bridge/bounds.hpp"
#include "velmora/task_bridge/local_event.hpp"
#include "velmora/task_bridge/local_sidecar.hpp"

namespace velmora::task_bridge {

namespace ev = relay::event;

namespace {

constexpr std::size_t kLongTextChars = 16'384;
constexpr std::size_t kLongTextBytes = 24'576;

std::string string_or_empty(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

std::optional<InboxPrompt> convert_item(const json::Value& item) {
  const std::string kind = string_or_empty(item, "kind");
  const std::string id = string_or_empty(item, "id");
  const std::string title = string_or_empty(item, "title");
  const std::string body = string_or_empty(item, "body");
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
      writable = w && w->is_bool() && w->as_bool();
    }
    return InboxPrompt{InboxPrompt::Directory{id, clamp_json_text(body, kLongTextChars, kLongTextBytes),
                                              clamp_json_text(path, kLongTextChars, kLongTextBytes),
                                              writable}};
  }
  if (kind == "question") {
    auto boolean_or = [&](std::string_view key, bool fallback) {
      const json::Value* v = item.find(key);
      return v && v->is_bool() ? v->as_bool() : fallback;
    };
    auto copy_or_empty = [&](std::string_view key) {
      const json::Value* v = item.find(key);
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
  static constexpr std::string_view kKinds[] = {"approval", "directory", "question", "plan"};
  return kKinds[value.index()];
}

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
    if (!id || !id->is_string() || !remote::is_valid_identifier(id->as_string())) continue;
    if (auto prompt = convert_item(item)) return std::optional(std::move(*prompt));
  }
  return std::optional<InboxPrompt>{};
}

relay::RemoteEventPayload remote_prompt_event(const InboxPrompt& prompt, const std::string& task_id,
                                              std::uint64_t expires_at) {
  return std::visit(
      [&](const auto& p) -> relay::RemoteEventPayload {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, InboxPrompt::Approval>)
          return ev::ApprovalRequired{task_id, p.id, p.tool_name, p.summary, expires_at};
        else if constexpr (std::is_same_v<T, InboxPrompt::Directory>)
          return ev::DirectoryRequested{task_id, p.id, p.reason, p.path, p.writable, expires_at};
        else if constexpr (std::is_same_v<T, InboxPrompt::Question>)
          return ev::QuestionRequested{task_id, p.id, p.prompt_json, expires_at};
        else return ev::PlanProposed{task_id, p.id, p.plan, expires_at};
      },
      prompt.value);
}

Result<std::string> inbox_resolution(const std::optional<InboxPrompt>& pending, const TaskCommand& command) {
  if (const auto* approval = std::get_if<TaskCommand::Approval>(&command.kind)) {
    const auto* p = pending ? std::get_if<InboxPrompt::Approval>(&pending->value) : nullptr;
    if (!p || p->id != approval->approval_id) return fail("Remote approval is no longer pending");
    return std::string(approval->decision == "once" ? "once" : "deny");
  }
  const auto* interaction = std::get_if<TaskCommand::Interaction>(&command.kind);
  constexpr std::string_view kMismatch = "Remote interaction does not match the desktop prompt";
  if (!interaction || !pending) return fail(std::string(kMismatch));
  const std::string& request_id = interaction->request_id;
  const auto& answer = interaction->answer.value;
  if (const auto* q = std::get_if<InteractionAnswer::Question>(&answer)) {
    const auto* p = std::get_if<InboxPrompt::Question>(&pending->value);
    if (!p || p->id != request_id) return fail(std::string(kMismatch));
    return q->answer;
  }
  if (const auto* plan = std::get_if<InteractionAnswer::Plan>(&answer)) {
    const auto* p = std::get_if<InboxPrompt::Plan>(&pending->value);
    if (!p || p->id != request_id) return fail(std::string(kMismatch));
    return json::write(json::Value::object(
        {{"approved", plan->approved}, {"feedback", plan->feedback}, {"mode", "interactive"}}));
  }
  const auto& dir = std::get<InteractionAnswer::Directory>(answer);
  const auto* p = std::get_if<InboxPrompt::Directory>(&pending->value);
  if (!p || p->id != request_id) return fail(std::string(kMismatch));
  return json::write(json::Value::object({{"granted", dir.granted},
                                          {"path", dir.granted ? p->path : std::string()},
                                          {"writable", dir.granted && p->writable}}));
}

std::string expired_resolution(const InboxPrompt& prompt) {
  switch (prompt.value.index()) {
    case 0:
      return "deny";
    case 1:
      return R"({"granted":false,"path":"","writable":false})";
    case 2:
      return "";
    default:
      return R"({"approved":false,"feedback":"The response expired.","mode":"interactive"})";
  }
}

Result<std::optional<InboxPrompt>> fetch_local_inbox(const remote::LocalDeviceMetadata& metadata,
                                                     const std::string& session_id) {
  if (!remote::is_valid_identifier(session_id)) return fail("invalid conversation id", ErrorKind::invalid);
  auto url = local_sidecar_endpoint(metadata, {"v1", "inbox"});
  if (!url) return std::move(url).take_error();
  // Both values are unreserved characters only: nothing to escape.
  *url += "?session_id=" + session_id + "&state=pending";
  auto reply = local_sidecar_request(metadata, *url, "GET");
  using Outcome = LocalSidecarReply::Outcome;
  switch (reply.outcome) {
    case Outcome::no_reply:
      return fail("local inbox request failed");
    case Outcome::too_large:
      return fail("local inbox response is too large");
    case Outcome::bad_status:
    case Outcome::announced_too_large:
    case Outcome::unreadable:
      return fail("local inbox response failed");
    case Outcome::complete:
      break;
  }
  auto value = parse_local_json(reply.body);
  if (!value) return fail("invalid local inbox response", ErrorKind::invalid);
  return inbox_prompt_from_reply(*value, session_id);
}

Status resolve_local_inbox_item(const remote::LocalDeviceMetadata& metadata, const std::string& item_id,
                                const std::string& resolution) {
  if (!remote::is_valid_identifier(item_id) || resolution.empty() ||
      resolution.size() > INBOX_RESOLUTION_MAX_BYTES || resolution.find('\0') != std::string::npos)
    return fail("invalid local inbox resolution", ErrorKind::invalid);
  auto url = local_sidecar_endpoint(metadata, {"v1", "inbox", item_id, "resolve"});
  if (!url) return std::move(url).take_error();
  auto reply = local_sidecar_request(metadata, *url, "POST",
                                     json::write(json::Value::object({{"resolution", resolution}})));
  using Outcome = LocalSidecarReply::Outcome;
  switch (reply.outcome) {
    case Outcome::no_reply:
      return fail("local inbox resolution failed");
    case Outcome::bad_status:
      return fail("local inbox resolution was rejected");
    case Outcome::too_large:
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
  const bool ok = value->is_object() && value->as_object().size() == 1 && value->find("ok") &&
                  value->find("ok")->is_bool() && value->find("ok")->as_bool();
  if (!ok) return fail("local inbox resolution was rejected");
  return success();
}

}  // namespace velmora::task_bridge
