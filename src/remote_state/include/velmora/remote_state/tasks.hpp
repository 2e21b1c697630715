// Remote task records and their prompts. Every operation is one run of the
// state-operation rule (lock, copy, find the route's device, check and change
// the copy, save, commit) and saves on every path past its checks. Fails with
// "Remote state lock is unavailable", "Remote device is unavailable", or the
// save's text; other texts per operation. Any thread; they block on the save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/result.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::remote {

inline constexpr std::size_t MAX_TASK_RECORDS_PER_ROUTE = 256;

enum class PromptKind { approval, directory, question, plan };

// Answer-handling outcome: nothing (dropped) or handed over with this flag.
struct ConsumeOutcome {
  bool expired = false;
};

// What names one task record: its route, the phone's session and the task.
struct TaskKey {
  std::string route_id;
  std::string remote_session_id;
  std::string task_id;
  bool operator==(const TaskKey&) const = default;
  bool names(const PersistedRemoteTask& task) const {
    return task.route_id == route_id && task.remote_session_id == remote_session_id &&
           task.task_id == task_id;
  }
};

// Reads of the task records, under the lock; they change nothing and fail
// only with "Remote state lock is unavailable".

// The route's open records, in stored order; none when the route's device is
// gone or holds no peer exchange key, as nothing could be told to the phone.
Result<std::vector<TaskKey>> open_route_tasks(RemoteInner& inner, const std::string& route_id);
// Whether a record with the key exists; `open_only` asks for one not completed.
Result<bool> has_task_record(RemoteInner& inner, const TaskKey& key, bool open_only = false);
// Whether the record with the key holds a prompt whose deadline is at or
// before `now`: what `consume_pending_prompt` would then take.
Result<bool> has_due_prompt(RemoteInner& inner, const TaskKey& key, std::uint64_t now);
// Whether an open record of the route runs in the local agent session.
Result<bool> has_active_task_in_local_session(RemoteInner& inner, const std::string& route_id,
                                              const std::string& local_session_id);

// "consumed_" + 22 base64url characters; the same inputs give the same id.
std::string derive_consumed_id(std::string_view remote_session_id, std::string_view task_id,
                               std::string_view kind, std::string_view prompt_id);
// Appends unless present; drops the oldest beyond 32.
void remember_consumed_id(std::vector<std::string>& ids, const std::string& id);
// Records pending prompts as consumed, clears them and completes the task.
void record_consumed_prompts(PersistedRemoteTask& task);

// The record's created_at_ms, or nothing when the key exists and is completed.
// "too many Remote task records" when the route holds 256 open records.
Result<std::optional<std::uint64_t>> insert_remote_task(RemoteInner& inner, const std::string& route_id,
                                                        const std::string& remote_session_id,
                                                        const std::string& task_id,
                                                        const std::string& local_session_id);
// "Remote task is unavailable" when the key is unknown.
Status complete_remote_task(RemoteInner& inner, const std::string& route_id,
                            const std::string& remote_session_id, const std::string& task_id);
// Completes the record with the key in `state`, a copy inside an update; an
// unknown or completed key is left as it is.
void complete_task_record(PersistedRemoteState& state, const std::string& route_id,
                          const std::string& remote_session_id, const std::string& task_id);
// The same, its pending prompts also remembered as consumed (`record_consumed_prompts`).
void retire_task_record(PersistedRemoteState& state, const std::string& route_id,
                        const std::string& remote_session_id, const std::string& task_id);
// Unknown key: success without change.
Status complete_session_tasks(RemoteInner& inner, const std::string& route_id,
                              const std::string& remote_session_id, const std::string& task_id);
Status retire_task_prompts(RemoteInner& inner, const std::string& route_id,
                           const std::string& remote_session_id, const std::string& task_id);
// Refuses, with "invalid Remote device metadata", a report that the stored
// state checks would refuse on the next start (for example the platform
// "windows"), so one report cannot make every later start fall back.
Status update_device_metadata(RemoteInner& inner, const std::string& route_id, const std::string& name,
                              const std::string& platform, const std::string& app_version);
Status set_local_metadata_hash(RemoteInner& inner, const std::string& route_id, const std::string& hash);

// A completed record is final: a prompt recorded on it would be a state the
// next start refuses. The setters fail with this text then; the runner that
// asked outlived its task and records nothing more.
inline constexpr std::string_view TASK_COMPLETED_TEXT = "Remote task is completed";

Status set_task_pending_approval(RemoteInner& inner, const std::string& route_id,
                                 const std::string& remote_session_id, const std::string& task_id,
                                 const std::string& approval_id, std::uint64_t expires_at_ms);
Status set_task_pending_interaction(RemoteInner& inner, const std::string& route_id,
                                    const std::string& remote_session_id, const std::string& task_id,
                                    const std::string& interaction_id, const std::string& kind,
                                    std::uint64_t expires_at_ms);
Status set_task_pending_prompt(RemoteInner& inner, const std::string& route_id,
                               const std::string& remote_session_id, const std::string& task_id,
                               const std::string& kind, const std::string& prompt_id,
                               std::uint64_t expires_at_ms);
Status clear_task_pending_approval(RemoteInner& inner, const std::string& route_id,
                                   const std::string& remote_session_id, const std::string& task_id);
Status clear_task_pending_interaction(RemoteInner& inner, const std::string& route_id,
                                      const std::string& remote_session_id, const std::string& task_id);
// The kind of the expired prompt it consumed, or nothing when none was due.
Result<std::optional<PromptKind>> consume_pending_prompt(RemoteInner& inner, const std::string& route_id,
                                                         const std::string& remote_session_id,
                                                         const std::string& task_id, std::uint64_t now);
Result<std::optional<ConsumeOutcome>> consume_task_approval(RemoteInner& inner, const std::string& route_id,
                                                            const std::string& remote_session_id,
                                                            const std::string& task_id,
                                                            const std::string& consumed_id,
                                                            const std::string& approval_id,
                                                            bool runner_present);
Result<std::optional<ConsumeOutcome>> consume_task_interaction(
    RemoteInner& inner, const std::string& route_id, const std::string& remote_session_id,
    const std::string& task_id, const std::string& consumed_id, const std::string& interaction_id,
    const std::string& kind, bool runner_present);

}  // namespace velmora::remote
