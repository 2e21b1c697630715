// The two conversions between the local inbox's items and the phone's
// prompts and answers.
#include "velmora/task_bridge/local_inbox.hpp"

namespace velmora::task_bridge {

namespace ev = remote_protocol::event;

// Maps the pending prompt to the phone event of the same kind. Every event carries task_id, the
// prompt's id and the same expires_at. Any alternative not tested below becomes a PlanProposed.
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

LocalAnswer to_local_answer(const TaskCommand::Approval& approval) {
  // Only the decision "once" approves; any other string yields a refusal.
  return {LocalAnswer::Approval{approval.decision == "once"}};
}

LocalAnswer to_local_answer(const InteractionAnswer& answer, const std::string& path, bool writable) {
  if (const auto* q = std::get_if<InteractionAnswer::Question>(&answer.value))
    return {LocalAnswer::Question{q->answer}};
  if (const auto* p = std::get_if<InteractionAnswer::Plan>(&answer.value))
    return {LocalAnswer::Plan{p->approved, p->feedback}};
  // Reaching here assumes a directory answer: any other alternative makes std::get throw.
  const bool granted = std::get<InteractionAnswer::Directory>(answer.value).granted;
  // A refusal clears both path and write flag, so a denied request never passes the directory on.
  // Write access needs both the grant and the prompt's writable flag.
  return {LocalAnswer::Directory{granted, granted ? path : std::string(), granted && writable}};
}

Result<std::string> inbox_resolution(const std::optional<InboxPrompt>& pending, const TaskCommand& command) {
  if (const auto* approval = std::get_if<TaskCommand::Approval>(&command.kind)) {
    // No pending prompt, a pending prompt of another kind, or a stale approval id all end in the
    // same failure.
    const auto* p = pending ? std::get_if<InboxPrompt::Approval>(&pending->value) : nullptr;
    if (!p || p->id != approval->approval_id) return fail("Remote approval is no longer pending");
    return inbox_resolution_text(to_local_answer(*approval));
  }
  const auto* interaction = std::get_if<TaskCommand::Interaction>(&command.kind);
  constexpr std::string_view kMismatch = "Remote interaction does not match the desktop prompt";
  // Covers a command that is neither approval nor interaction, and an interaction arriving with
  // nothing pending.
  if (!interaction || !pending) return fail(std::string(kMismatch));
  // The answer must be of the pending prompt's kind, and name it.
  const auto& answer = interaction->answer;
  // A pending approval falls to the final branch and never matches an interaction.
  const bool matches = std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, InboxPrompt::Question>)
          return std::holds_alternative<InteractionAnswer::Question>(answer.value);
        else if constexpr (std::is_same_v<T, InboxPrompt::Plan>)
          return std::holds_alternative<InteractionAnswer::Plan>(answer.value);
        else if constexpr (std::is_same_v<T, InboxPrompt::Directory>)
          return std::holds_alternative<InteractionAnswer::Directory>(answer.value);
        else return false;
      },
      pending->value);
  // Kind alone is not enough: the request id must also equal the pending prompt's id.
  if (!matches || pending->id() != interaction->request_id) return fail(std::string(kMismatch));
  // Path and writable are taken from the desktop's own prompt, not from the phone's answer.
  const auto* directory = std::get_if<InboxPrompt::Directory>(&pending->value);
  return inbox_resolution_text(
      to_local_answer(answer, directory ? directory->path : std::string(), directory && directory->writable));
}

}  // namespace velmora::task_bridge
