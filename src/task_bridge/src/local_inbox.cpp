// The two conversions between the local inbox's items and the phone's
// prompts and answers.
#include "velmora/task_bridge/local_inbox.hpp"

namespace velmora::task_bridge {

namespace ev = remote_protocol::event;

remote_protocol::RemoteEventPayload remote_prompt_event(const InboxPrompt& prompt, const std::string& task_id,
                                                        std::uint64_t expires_at) {
  return std::visit(
      [&](const auto& p) -> remote_protocol::RemoteEventPayload {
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

}  // namespace velmora::task_bridge
