/*
 * Turns the events of one local agent task into TurnActions: protocol events to emit, prompt
 * records to store, failures, artifact publishing and the end of the turn. Assistant deltas
 * collect in a buffer. The buffer is flushed when it reaches a size, when on_time finds the timed
 * flush due, or before any other event is handled, so text always precedes what follows it. Tool
 * proposals and running tools are kept in bounded queues and matched by sanitized name to reuse
 * call ids. Question, directory and plan prompts are stored through prompt_recorded and cleared
 * with prompt_answered; the Interaction command is checked against that stored prompt. An
 * interrupt or failure is remembered and reported only at TurnDone.
 */
#include "local_turn.hpp"

#include <algorithm>
#include <utility>

#include "velmora/local_agent/answers.hpp"
#include "velmora/local_agent/bounds.hpp"
#include "velmora/task_bridge/derived_ids.hpp"
#include "velmora/task_bridge/local_inbox.hpp"
#include "velmora/task_bridge/remote_task_bridge.hpp"

namespace velmora::task_bridge::detail {

namespace ev = remote_protocol::event;
namespace te = local_agent::task_event;
using namespace local_agent;  // the bounds the server's texts get, the answers it takes
using remote::PromptKind;

namespace {

template <class T>
void push_bounded(std::deque<T>& queue, T item) {
  // When the queue is full the oldest entry is dropped. A later start or finish for that tool then
  // no longer finds its id.
  if (queue.size() >= MAX_OPEN_TOOL_CALLS) queue.pop_front();
  queue.push_back(std::move(item));
}

}  // namespace

// Any kind not named in the switch, approval included, is named "approval".
std::string_view prompt_kind_name(PromptKind kind) {
  switch (kind) {
    case PromptKind::question:
      return "question";
    case PromptKind::directory:
      return "directory";
    case PromptKind::plan:
      return "plan";
    case PromptKind::approval:
      break;
  }
  return "approval";
}

// The first timed flush falls due one flush_period after start.
LocalTurn::LocalTurn(std::string task_id, std::string remote_session_id,
                     std::chrono::milliseconds flush_period, Clock::time_point start)
    : task_id_(std::move(task_id)),
      remote_session_id_(std::move(remote_session_id)),
      stream_id_(derive_stream_id(task_id_)),
      flush_period_(flush_period),
      next_flush_(start + flush_period) {}

std::string LocalTurn::opening_message(const std::string& content) {
  return local_agent::opening_message(content);
}

TurnActions LocalTurn::on_event(TaskEvent event, std::uint64_t now_ms) {
  TurnActions out;
  // Deltas are only buffered; the flush before other events is skipped so consecutive deltas can
  // join.
  if (auto* delta = std::get_if<te::AssistantDelta>(&event)) {
    if (!delta->text.empty()) {
      buffer_ += delta->text;
      if (buffer_.size() >= FLUSH_AT_BYTES) flush(out);
    }
    return out;
  }
  // Held text goes out before whatever the server did next.
  flush(out);
  if (auto* message = std::get_if<te::AssistantMessage>(&event)) {
    if (!message->text.empty())
      out.push_back(turn::Emit{ev::MessageCompleted{
          task_id_, stream_id_, clamp_json_text(message->text, COMPLETED_MAX_CHARS, EVENT_TEXT_MAX_BYTES)}});
  } else if (auto* proposed = std::get_if<te::ToolProposed>(&event)) {
    // Stored as the event will carry it: the whole text of large arguments
    // would be held for nothing.
    push_bounded(proposed_, ProposedTool{next_call_id(), sanitize_tool_name(proposed->name),
                                         bounded_tool_json(std::move(proposed->arguments_json))});
    note_proposed();
  } else if (auto* started = std::get_if<te::ToolStarted>(&event)) {
    on_tool_started(*started, out);
  } else if (auto* finished = std::get_if<te::ToolFinished>(&event)) {
    on_tool_finished(*finished, out);
  } else if (auto* permission = std::get_if<te::PermissionRequired>(&event)) {
    on_permission(*permission, now_ms, out);
  } else if (auto* question = std::get_if<te::QuestionRequested>(&event)) {
    on_question(*question, now_ms, out);
  } else if (auto* directory = std::get_if<te::DirectoryRequested>(&event)) {
    on_directory(*directory, now_ms, out);
  } else if (auto* plan = std::get_if<te::PlanProposed>(&event)) {
    on_plan(*plan, now_ms, out);
  } else if (std::holds_alternative<te::Interrupted>(event)) {
    // Only the first of Interrupted or Failed is kept, and later ones do not replace it.
    if (!outcome_) outcome_ = Outcome{"task_cancelled", "The task was cancelled."};
  } else if (std::holds_alternative<te::Failed>(event)) {
    if (!outcome_) outcome_ = Outcome{"local_runtime_failed", "The desktop task failed."};
  } else if (std::holds_alternative<te::TurnDone>(event)) {
    finish(out);
  }
  return out;
}

void LocalTurn::prompt_recorded(const PromptRecord& prompt) {
  // Approvals are matched by the record alone.
  if (prompt.kind != PromptKind::approval) pending_ = prompt;
}

TurnActions LocalTurn::on_time(Clock::time_point now) {
  TurnActions out;
  // Both conditions must hold. A buffer below TIMED_FLUSH_BYTES waits for another event or for
  // FLUSH_AT_BYTES, and the deadline moves forward only when a flush happens.
  if (buffer_.size() >= TIMED_FLUSH_BYTES && now >= next_flush_) {
    next_flush_ = now + flush_period_;
    flush(out);
  }
  return out;
}

// nullopt tells the caller no timer is needed while the buffer is too small to be flushed on time.
std::optional<LocalTurn::Clock::time_point> LocalTurn::flush_due() const {
  if (buffer_.size() < TIMED_FLUSH_BYTES) return std::nullopt;
  return next_flush_;
}

// Text beyond one delta's bounds goes out in the following deltas: the phone
// appends them, so none of the assistant's text is lost.
void LocalTurn::flush(TurnActions& out) {
  if (buffer_.empty()) return;
  // The moved-from buffer has an unspecified state, so it is cleared explicitly before reuse.
  const std::string text = std::move(buffer_);
  buffer_.clear();
  std::string_view rest = text;
  while (!rest.empty()) {
    auto part = clamp_json_prefix(rest, DELTA_MAX_CHARS, EVENT_TEXT_MAX_BYTES);
    // A step that consumes nothing drops the remainder, so the loop always ends.
    rest.remove_prefix(part.consumed == 0 ? rest.size() : part.consumed);
    out.push_back(turn::Emit{ev::MessageDelta{task_id_, stream_id_, std::move(part.text)}});
  }
}

// The counter is pre-incremented, so ids start at "call_1".
std::string LocalTurn::next_call_id() { return "call_" + std::to_string(++tool_calls_); }

void LocalTurn::note_proposed() {
  std::size_t bytes = 0;
  // The total is recomputed over every queued proposal, which keeps it correct after push_bounded
  // drops one.
  for (const auto& p : proposed_) bytes += p.arguments.size();
  proposed_bytes_ = bytes;
}

void LocalTurn::on_tool_started(const te::ToolStarted& event, TurnActions& out) {
  const std::string name = sanitize_tool_name(event.name);
  std::string call_id, arguments = "{}";
  // The oldest proposal with the same name is taken and removed. A start with no proposal gets a
  // fresh id and "{}" as its arguments.
  auto it =
      std::find_if(proposed_.begin(), proposed_.end(), [&](const ProposedTool& p) { return p.name == name; });
  if (it != proposed_.end()) {
    call_id = it->call_id;
    arguments = std::move(it->arguments);
    proposed_.erase(it);
  } else {
    call_id = next_call_id();
  }
  push_bounded(active_, ActiveTool{call_id, name});
  out.push_back(
      turn::Emit{ev::ToolStarted{task_id_, call_id, name, bounded_tool_json(std::move(arguments))}});
}

void LocalTurn::on_tool_finished(te::ToolFinished& event, TurnActions& out) {
  const std::string name = sanitize_tool_name(event.name);
  std::string call_id;
  // Running tools are searched first, then proposals, so a tool that finishes without a start
  // event still reuses its proposed id.
  if (auto it =
          std::find_if(active_.begin(), active_.end(), [&](const ActiveTool& a) { return a.name == name; });
      it != active_.end()) {
    call_id = it->call_id;
    active_.erase(it);
  } else if (auto p = std::find_if(proposed_.begin(), proposed_.end(),
                                   [&](const ProposedTool& t) { return t.name == name; });
             p != proposed_.end()) {
    call_id = p->call_id;
    proposed_.erase(p);
  } else {
    return;  // a tool the turn never heard of
  }
  out.push_back(turn::Emit{
      ev::ToolCompleted{task_id_, call_id, event.ok, bounded_tool_json(std::move(event.data_json))}});
}

void LocalTurn::on_permission(const te::PermissionRequired& event, std::uint64_t now_ms, TurnActions& out) {
  const std::string name = sanitize_tool_name(event.name);
  // Searches from the newest proposal and leaves it queued, so a later ToolStarted for the same
  // tool still finds the same call id.
  auto it = std::find_if(proposed_.rbegin(), proposed_.rend(),
                         [&](const ProposedTool& p) { return p.name == name; });
  // When no proposal matches, next_call_id increments tool_calls_ before the prompt id below reads
  // it.
  const std::string call_id = it != proposed_.rend() ? it->call_id : next_call_id();
  PromptRecord prompt{PromptKind::approval,
                      derive_prompt_id("approval", remote_session_id_, task_id_, tool_calls_, call_id),
                      now_ms + PROMPT_LIFETIME_MS,
                      {},
                      false};
  std::string summary = clamp_json_text(event.data_json, SUMMARY_MAX_CHARS, SUMMARY_MAX_BYTES);
  out.push_back(turn::Record{prompt});
  out.push_back(
      turn::Emit{ev::ApprovalRequired{task_id_, prompt.id, name, std::move(summary), prompt.expires_at_ms}});
}

PromptRecord LocalTurn::next_interaction(PromptKind kind, std::uint64_t now_ms) {
  return PromptRecord{kind,
                      derive_prompt_id(prompt_kind_name(kind), remote_session_id_, task_id_, ++prompts_, ""),
                      now_ms + PROMPT_LIFETIME_MS,
                      {},
                      false};
}

void LocalTurn::on_question(te::QuestionRequested& event, std::uint64_t now_ms, TurnActions& out) {
  PromptRecord prompt = next_interaction(PromptKind::question, now_ms);
  out.push_back(turn::Record{prompt});
  out.push_back(turn::Emit{
      ev::QuestionRequested{task_id_, prompt.id, std::move(event.data_json), prompt.expires_at_ms}});
}

void LocalTurn::on_directory(const te::DirectoryRequested& event, std::uint64_t now_ms, TurnActions& out) {
  PromptRecord prompt = next_interaction(PromptKind::directory, now_ms);
  // Both texts are checked before anything is recorded. On failure only a Fail is produced, with
  // no Record or Emit.
  auto reason = check_local_text(event.reason, PROMPT_TEXT_MAX_CHARS, "directory reason");
  if (!reason) {
    out.push_back(turn::Fail{std::move(reason).take_error()});
    return;
  }
  auto path = check_local_text(event.path, PROMPT_TEXT_MAX_CHARS, "directory path");
  if (!path) {
    out.push_back(turn::Fail{std::move(path).take_error()});
    return;
  }
  // The path and writable flag stay on the record so on_command can build the answer from
  // pending_.
  prompt.path = *path;
  prompt.writable = event.writable;
  out.push_back(turn::Record{prompt});
  out.push_back(turn::Emit{ev::DirectoryRequested{task_id_, prompt.id, std::move(*reason), std::move(*path),
                                                  prompt.writable, prompt.expires_at_ms}});
}

void LocalTurn::on_plan(const te::PlanProposed& event, std::uint64_t now_ms, TurnActions& out) {
  PromptRecord prompt = next_interaction(PromptKind::plan, now_ms);
  auto plan = check_local_text(event.plan, PROMPT_TEXT_MAX_CHARS, "plan");
  // An empty plan that passes the text check is still refused.
  if (!plan || plan->empty()) {
    out.push_back(
        turn::Fail{plan ? fail("local sidecar proposed an empty plan") : std::move(plan).take_error()});
    return;
  }
  out.push_back(turn::Record{prompt});
  out.push_back(turn::Emit{ev::PlanProposed{task_id_, prompt.id, std::move(*plan), prompt.expires_at_ms}});
}

// On success, artifacts are published before TaskCompleted. End is always the last action,
// whatever the outcome.
void LocalTurn::finish(TurnActions& out) {
  if (outcome_) {
    out.push_back(turn::Emit{ev::TaskFailed{task_id_, outcome_->code, outcome_->message}});
  } else {
    out.push_back(turn::PublishArtifacts{});
    out.push_back(turn::Emit{ev::TaskCompleted{task_id_}});
  }
  out.push_back(turn::End{});
}

CommandTurn LocalTurn::on_command(const TaskCommand::Interrupt&) const {
  return CommandTurn{interrupt_message(), success(), "local interrupt failed", true, false};
}

CommandTurn LocalTurn::on_command(const TaskCommand::Approval& command) const {
  return CommandTurn{task_answer_message(to_local_answer(command)), success(), "local approval failed", false,
                     false};
}

CommandTurn LocalTurn::on_command(const TaskCommand::Interaction& command) const {
  const auto& value = command.answer.value;
  // The command matches only if a prompt is pending, its id equals the request id, and the
  // answer's variant fits the prompt's kind; an answer to a question prompt carrying a Plan value
  // is refused.
  const bool matches =
      pending_ && pending_->id == command.request_id &&
      ((pending_->kind == PromptKind::question &&
        std::holds_alternative<InteractionAnswer::Question>(value)) ||
       (pending_->kind == PromptKind::directory &&
        std::holds_alternative<InteractionAnswer::Directory>(value)) ||
       (pending_->kind == PromptKind::plan && std::holds_alternative<InteractionAnswer::Plan>(value)));
  // A mismatch yields a failure result with no message to send.
  if (!matches)
    return CommandTurn{{}, fail("Remote interaction does not match the local prompt"), {}, false, false};
  return CommandTurn{task_answer_message(to_local_answer(command.answer, pending_->path, pending_->writable)),
                     success(), "local interaction response failed", false, true};
}

void LocalTurn::prompt_answered() { pending_.reset(); }

// Builds the expired answer for the prompt's kind. The mapping starts at approval, so the approval
// case needs no assignment.
std::string LocalTurn::expired_reply(PromptKind kind) {
  LocalAnswer::Kind answer = LocalAnswer::Kind::approval;
  switch (kind) {
    case PromptKind::approval:
      break;
    case PromptKind::directory:
      answer = LocalAnswer::Kind::directory;
      break;
    case PromptKind::question:
      answer = LocalAnswer::Kind::question;
      break;
    case PromptKind::plan:
      answer = LocalAnswer::Kind::plan;
      break;
  }
  return task_answer_message(LocalAnswer::expired(answer));
}

}  // namespace velmora::task_bridge::detail
