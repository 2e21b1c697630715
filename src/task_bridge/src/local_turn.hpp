// The decisions of one task turn against the local agent server, apart from
// its I/O: the server's events and the phone's commands in; the Remote
// payloads, the prompt records and the replies to the server out. Pure and
// single-threaded: it reads no clock (the caller passes the time in) and does
// no I/O; the local task session performs what it returns, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/common/result.hpp"
#include "velmora/local_agent/local_event.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/remote_state/tasks.hpp"
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::task_bridge::detail {

using local_agent::TaskEvent;

// A prompt the task's record takes before the phone hears of it.
struct PromptRecord {
  remote::PromptKind kind = remote::PromptKind::approval;
  std::string id;
  std::uint64_t expires_at_ms = 0;
  // A directory request's path and access, given back when the phone grants it.
  std::string path;
  bool writable = false;
  bool operator==(const PromptRecord&) const = default;
};

// The name a prompt kind has in the task's record and its derived id.
std::string_view prompt_kind_name(remote::PromptKind kind);

namespace turn {
// Send to the phone once its route takes it.
struct Emit {
  remote_protocol::RemoteEventPayload payload;
  bool operator==(const Emit&) const = default;
};
// Store the prompt in the task's record, then tell the turn (`prompt_recorded`).
// A record completed meanwhile takes none: the session then ends quietly.
struct Record {
  PromptRecord prompt;
  bool operator==(const Record&) const = default;
};
// Publish the task's artifacts and send each.
struct PublishArtifacts {
  bool operator==(const PublishArtifacts&) const = default;
};
// The turn is over: the session ends.
struct End {
  bool operator==(const End&) const = default;
};
// The session fails with this error.
struct Fail {
  Error error;
  bool operator==(const Fail& other) const {
    return error.message == other.error.message && error.kind == other.error.kind;
  }
};
}  // namespace turn
using TurnAction = std::variant<turn::Emit, turn::Record, turn::PublishArtifacts, turn::End, turn::Fail>;
using TurnActions = std::vector<TurnAction>;

// What the session does with one of the phone's commands: write `write` to
// the local server and answer success, or, with nothing to write, answer
// `refused`. A failed write answers `failed`, and ends the session too when
// `fatal`.
struct CommandTurn {
  std::string write;
  Status refused = success();
  std::string failed;
  bool fatal = false;
  // A good write answers the pending interaction (`prompt_answered`).
  bool answers_prompt = false;
};

class LocalTurn {
 public:
  using Clock = std::chrono::steady_clock;

  // Streamed text of at least this many bytes goes out at once; of at least
  // `TIMED_FLUSH_BYTES`, once a flush period has passed since the last timed
  // flush.
  static constexpr std::size_t FLUSH_AT_BYTES = 8'192;
  static constexpr std::size_t TIMED_FLUSH_BYTES = 512;
  static constexpr std::uint64_t PROMPT_LIFETIME_MS = 600'000;

  // `start`: when the task text went out; the first timed flush is due a
  // period later.
  LocalTurn(std::string task_id, std::string remote_session_id, std::chrono::milliseconds flush_period,
            Clock::time_point start);

  // The task text, the turn's first message to the local server.
  static std::string opening_message(const std::string& content);

  // One event of the server (its texts are moved out); `now_ms` is the
  // Remote clock, for prompt deadlines.
  TurnActions on_event(TaskEvent event, std::uint64_t now_ms);
  // A prompt's record is stored: answers to it now match.
  void prompt_recorded(const PromptRecord& prompt);
  // The held text, when it is due by the flush period at `now`.
  TurnActions on_time(Clock::time_point now);
  // When `on_time` next has text to send; nothing while too little is held.
  std::optional<Clock::time_point> flush_due() const;

  CommandTurn on_command(const TaskCommand::Interrupt& command) const;
  CommandTurn on_command(const TaskCommand::Approval& command) const;
  CommandTurn on_command(const TaskCommand::Interaction& command) const;
  // The reply to the pending interaction reached the server (the phone's
  // answer or the expired reply).
  void prompt_answered();
  // What the server is told for a prompt whose deadline passed.
  static std::string expired_reply(remote::PromptKind kind);

  // The stored text of the tool proposals as of the latest one (they are
  // held until their tool starts, finishes or is pushed out by newer ones).
  std::size_t proposed_bytes() const { return proposed_bytes_; }

 private:
  struct ProposedTool {
    std::string call_id, name, arguments;
  };
  struct ActiveTool {
    std::string call_id, name;
  };
  struct Outcome {
    std::string code, message;
  };

  void flush(TurnActions& out);
  std::string next_call_id();
  void note_proposed();
  void on_tool_started(const local_agent::task_event::ToolStarted& event, TurnActions& out);
  void on_tool_finished(local_agent::task_event::ToolFinished& event, TurnActions& out);
  void on_permission(const local_agent::task_event::PermissionRequired& event, std::uint64_t now_ms,
                     TurnActions& out);
  PromptRecord next_interaction(remote::PromptKind kind, std::uint64_t now_ms);
  void on_question(local_agent::task_event::QuestionRequested& event, std::uint64_t now_ms, TurnActions& out);
  void on_directory(const local_agent::task_event::DirectoryRequested& event, std::uint64_t now_ms,
                    TurnActions& out);
  void on_plan(const local_agent::task_event::PlanProposed& event, std::uint64_t now_ms, TurnActions& out);
  void finish(TurnActions& out);

  std::string task_id_;
  std::string remote_session_id_;
  std::string stream_id_;
  std::chrono::milliseconds flush_period_;
  Clock::time_point next_flush_;
  std::string buffer_;
  std::deque<ProposedTool> proposed_;
  std::size_t proposed_bytes_ = 0;
  std::deque<ActiveTool> active_;
  std::uint64_t tool_calls_ = 0;
  std::uint64_t prompts_ = 0;
  std::optional<Outcome> outcome_;
  std::optional<PromptRecord> pending_;  // the interaction whose answer the server waits for
};

}  // namespace velmora::task_bridge::detail
