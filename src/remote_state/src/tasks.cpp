/*
 * Keeps the per-task records of paired routes: which remote tasks exist, which prompt each awaits,
 * and which prompt ids were already consumed. Every change goes through RemoteInner::update on a
 * copy of the persisted state, after first checking that the route still has a device; reads go
 * through with_state. insert_remote_task creates a record. The set_task_pending helpers attach a
 * prompt, normally only when none is pending. The consume functions then clear that prompt and
 * remember its id, and completion clears every prompt left. Consumed ids are derived by hash, so
 * an answer to a prompt already handled is recognised and ignored.
 */
#include "velmora/remote_state/tasks.hpp"

#include <algorithm>

#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/transcript.hpp"
#include "velmora/remote_state/validation.hpp"

namespace velmora::remote {
namespace {

// Returns a pointer into the copy it was given, valid only until that copy's devices vector
// changes.
PersistedDevice* find_device(PersistedRemoteState& s, const std::string& route_id) {
  for (auto& d : s.devices)
    if (d.route_id == route_id) return &d;
  return nullptr;
}

// Tasks are keyed by all three ids together; the same task id under another remote session is a
// different record.
PersistedRemoteTask* find_task(PersistedRemoteState& s, const std::string& route_id,
                               const std::string& remote_session_id, const std::string& task_id) {
  for (auto& t : s.tasks)
    if (t.route_id == route_id && t.remote_session_id == remote_session_id && t.task_id == task_id) return &t;
  return nullptr;
}

// Shared error for a route with no device, reported as unavailable.
Status no_device() { return fail("Remote device is unavailable", ErrorKind::unavailable); }

// One run of the frame on the task with the key; `on_task` gets nullptr when
// the key is unknown and decides what that means.
template <class T, class Fn>
Result<T> task_operation(RemoteInner& inner, const std::string& route_id,
                         const std::string& remote_session_id, const std::string& task_id, Fn on_task) {
  // The device check comes first, so a forgotten route fails with unavailable before on_task runs,
  // even for operations that accept a missing task.
  return inner.update<T>([&](PersistedRemoteState& copy) -> Result<T> {
    if (!find_device(copy, route_id)) return no_device().take_error();
    return on_task(find_task(copy, route_id, remote_session_id, task_id));
  });
}

void clear_approval(PersistedRemoteTask& t) {
  t.pending_approval_id.reset();
  t.pending_approval_expires_at_ms.reset();
}

void clear_interaction(PersistedRemoteTask& t) {
  t.pending_interaction_id.reset();
  t.pending_interaction_kind.reset();
  t.pending_interaction_expires_at_ms.reset();
}

// A completed record holds no prompt, matching the loader, which refuses a completed record that
// still has one.
void complete(PersistedRemoteTask& t) {
  t.completed = true;
  clear_approval(t);
  clear_interaction(t);
}

}  // namespace

Result<std::vector<TaskKey>> open_route_tasks(RemoteInner& inner, const std::string& route_id) {
  return inner.with_state([&](RemoteState& state) -> Result<std::vector<TaskKey>> {
    std::vector<TaskKey> out;
    const PersistedDevice* device = nullptr;
    for (const auto& d : state.persisted.devices)
      if (d.route_id == route_id) device = &d;
    // A route with no device, or whose device has no peer exchange key yet, gives an empty list
    // rather than an error.
    if (!device || !device->peer_exchange_public_key) return out;
    for (const auto& t : state.persisted.tasks)
      if (t.route_id == route_id && !t.completed) out.push_back({t.route_id, t.remote_session_id, t.task_id});
    return out;
  });
}

// With open_only a completed record does not count; without it any record with the key does.
Result<bool> has_task_record(RemoteInner& inner, const TaskKey& key, bool open_only) {
  return inner.with_state([&](RemoteState& state) -> Result<bool> {
    for (const auto& t : state.persisted.tasks)
      if (key.names(t) && !(open_only && t.completed)) return true;
    return false;
  });
}

// Only the first record with the key is examined. An approval at or past its expiry answers true
// at once; otherwise the answer is whether its interaction is due. Example: with expiry 1000 and
// now 1000, the prompt counts as due.
Result<bool> has_due_prompt(RemoteInner& inner, const TaskKey& key, std::uint64_t now) {
  return inner.with_state([&](RemoteState& state) -> Result<bool> {
    for (const auto& t : state.persisted.tasks) {
      if (!key.names(t)) continue;
      if (t.pending_approval_id && t.pending_approval_expires_at_ms &&
          *t.pending_approval_expires_at_ms <= now)
        return true;
      return t.pending_interaction_id && t.pending_interaction_expires_at_ms &&
             *t.pending_interaction_expires_at_ms <= now;
    }
    return false;
  });
}

// Completed records are ignored, so this asks only whether an open remote task on the route
// belongs to the local session.
Result<bool> has_active_task_in_local_session(RemoteInner& inner, const std::string& route_id,
                                              const std::string& local_session_id) {
  return inner.with_state([&](RemoteState& state) -> Result<bool> {
    for (const auto& t : state.persisted.tasks)
      if (t.route_id == route_id && t.local_session_id == local_session_id && !t.completed) return true;
    return false;
  });
}

// Joins the label, session, task, kind and prompt id into one transcript and hashes it. The first
// 16 of the 32 SHA-256 bytes, base64url-encoded, follow the consumed_ prefix. Equal inputs give
// equal ids, so ids derived anywhere can be compared as strings.
std::string derive_consumed_id(std::string_view remote_session_id, std::string_view task_id,
                               std::string_view kind, std::string_view prompt_id) {
  auto digest =
      sha256(join_transcript({labels::kConsumedResponse, remote_session_id, task_id, kind, prompt_id}));
  return "consumed_" + b64url_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

// Keeps ids unique and in insertion order. When the list grows past MAX_CONSUMED_IDS the oldest is
// erased, so only the latest MAX_CONSUMED_IDS are remembered.
void remember_consumed_id(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  if (ids.size() > MAX_CONSUMED_IDS) ids.erase(ids.begin());
}

// Remembers whatever prompts are still pending as consumed and then completes the task, so an
// answer arriving afterwards finds its id already stored. An interaction with no stored kind is
// filed under interaction.
void record_consumed_prompts(PersistedRemoteTask& t) {
  if (t.pending_approval_id)
    remember_consumed_id(t.consumed_approval_ids, derive_consumed_id(t.remote_session_id, t.task_id,
                                                                     "approval", *t.pending_approval_id));
  if (t.pending_interaction_id)
    remember_consumed_id(
        t.consumed_interaction_ids,
        derive_consumed_id(t.remote_session_id, t.task_id, t.pending_interaction_kind.value_or("interaction"),
                           *t.pending_interaction_id));
  complete(t);
}

// For a known key this creates nothing. An open record returns its original creation time, and a
// completed one returns an empty optional.
Result<std::optional<std::uint64_t>> insert_remote_task(RemoteInner& inner, const std::string& route_id,
                                                        const std::string& remote_session_id,
                                                        const std::string& task_id,
                                                        const std::string& local_session_id) {
  using Out = std::optional<std::uint64_t>;
  return inner.update<Out>([&](PersistedRemoteState& copy) -> Result<Out> {
    if (!find_device(copy, route_id)) return no_device().take_error();
    if (const auto* existing = find_task(copy, route_id, remote_session_id, task_id))
      return existing->completed ? Out() : Out(existing->created_at_ms);
    auto count = [&] {
      return std::count_if(copy.tasks.begin(), copy.tasks.end(),
                           [&](const PersistedRemoteTask& t) { return t.route_id == route_id; });
    };
    // While the route holds MAX_TASK_RECORDS_PER_ROUTE or more records, the oldest completed
    // record of that route is removed. If every record of the route is still open, the insert
    // fails with frame_bound. Example: at the cap with one completed record, that record goes and
    // the new one is added.
    while (static_cast<std::size_t>(count()) >= MAX_TASK_RECORDS_PER_ROUTE) {
      auto oldest = copy.tasks.end();
      for (auto it = copy.tasks.begin(); it != copy.tasks.end(); ++it)
        if (it->route_id == route_id && it->completed &&
            (oldest == copy.tasks.end() || it->created_at_ms < oldest->created_at_ms))
          oldest = it;
      if (oldest == copy.tasks.end()) return fail("too many Remote task records", ErrorKind::frame_bound);
      copy.tasks.erase(oldest);
    }
    PersistedRemoteTask task;
    task.route_id = route_id;
    task.task_id = task_id;
    task.remote_session_id = remote_session_id;
    task.local_session_id = local_session_id;
    // Taken from the clock given to RemoteInner.
    task.created_at_ms = inner.now_ms();
    copy.tasks.push_back(std::move(task));
    return Out(copy.tasks.back().created_at_ms);
  });
}

// Unlike complete_session_tasks, an unknown task is an error here.
Status complete_remote_task(RemoteInner& inner, const std::string& route_id,
                            const std::string& remote_session_id, const std::string& task_id) {
  return task_operation<void>(inner, route_id, remote_session_id, task_id,
                              [](PersistedRemoteTask* t) -> Status {
                                if (!t) return fail("Remote task is unavailable", ErrorKind::unavailable);
                                complete(*t);
                                return success();
                              });
}

// Acts on a state the caller already holds, outside update; an unknown key changes nothing.
void complete_task_record(PersistedRemoteState& state, const std::string& route_id,
                          const std::string& remote_session_id, const std::string& task_id) {
  if (auto* t = find_task(state, route_id, remote_session_id, task_id)) complete(*t);
}

void retire_task_record(PersistedRemoteState& state, const std::string& route_id,
                        const std::string& remote_session_id, const std::string& task_id) {
  // Like complete_task_record, but first remembers the pending prompts as consumed.
  if (auto* t = find_task(state, route_id, remote_session_id, task_id)) record_consumed_prompts(*t);
}

// Succeeds silently when the task is unknown; only an unknown route fails.
Status complete_session_tasks(RemoteInner& inner, const std::string& route_id,
                              const std::string& remote_session_id, const std::string& task_id) {
  return task_operation<void>(inner, route_id, remote_session_id, task_id,
                              [](PersistedRemoteTask* t) -> Status {
                                if (t) complete(*t);
                                return success();
                              });
}

// Remembers any pending prompt ids as consumed and completes the task; an unknown task is not an
// error.
Status retire_task_prompts(RemoteInner& inner, const std::string& route_id,
                           const std::string& remote_session_id, const std::string& task_id) {
  return task_operation<void>(inner, route_id, remote_session_id, task_id,
                              [](PersistedRemoteTask* t) -> Status {
                                if (t) record_consumed_prompts(*t);
                                return success();
                              });
}

Status update_device_metadata(RemoteInner& inner, const std::string& route_id, const std::string& name,
                              const std::string& platform, const std::string& app_version) {
  return inner.update<void>([&](PersistedRemoteState& copy) -> Status {
    PersistedDevice* device = find_device(copy, route_id);
    if (!device) return no_device();
    // Stored metadata must pass the load checks, or the next start would fail.
    if (!is_valid_device_name(name) || !is_storable_device_platform(platform) ||
        !is_valid_app_version(app_version))
      return fail("invalid Remote device metadata", ErrorKind::invalid);
    device->name = name;
    device->platform = platform;
    device->app_version = app_version;
    return success();
  });
}

// The hash is stored as given, with no check of its form.
Status set_local_metadata_hash(RemoteInner& inner, const std::string& route_id, const std::string& hash) {
  return inner.update<void>([&](PersistedRemoteState& copy) -> Status {
    PersistedDevice* device = find_device(copy, route_id);
    if (!device) return no_device();
    device->last_local_metadata_hash = hash;
    return success();
  });
}

// Whether the record can take a new prompt: it exists, has not ended (a
// completed record with a prompt is a state the loader refuses) and, unless
// the prompt replaces the pending one, holds none yet.
static Status may_take_prompt(const PersistedRemoteTask* t, bool must_be_free) {
  if (!t) return fail("Remote task is unavailable", ErrorKind::unavailable);
  if (t->completed) return fail(std::string(TASK_COMPLETED_TEXT), ErrorKind::completed);
  if (must_be_free && (t->pending_approval_id || t->pending_interaction_id))
    return fail("Remote task already has a pending interaction", ErrorKind::frame_bound);
  return success();
}

// Refuses when either an approval or an interaction is already pending, so a second approval
// cannot overwrite the first.
Status set_task_pending_approval(RemoteInner& inner, const std::string& route_id,
                                 const std::string& remote_session_id, const std::string& task_id,
                                 const std::string& approval_id, std::uint64_t expires_at_ms) {
  return task_operation<void>(inner, route_id, remote_session_id, task_id,
                              [&](PersistedRemoteTask* t) -> Status {
                                VELMORA_TRY(may_take_prompt(t, true));
                                t->pending_approval_id = approval_id;
                                t->pending_approval_expires_at_ms = expires_at_ms;
                                return success();
                              });
}

// Same refusals as set_task_pending_approval; the kind is stored as given.
Status set_task_pending_interaction(RemoteInner& inner, const std::string& route_id,
                                    const std::string& remote_session_id, const std::string& task_id,
                                    const std::string& interaction_id, const std::string& kind,
                                    std::uint64_t expires_at_ms) {
  return task_operation<void>(inner, route_id, remote_session_id, task_id,
                              [&](PersistedRemoteTask* t) -> Status {
                                VELMORA_TRY(may_take_prompt(t, true));
                                t->pending_interaction_id = interaction_id;
                                t->pending_interaction_kind = kind;
                                t->pending_interaction_expires_at_ms = expires_at_ms;
                                return success();
                              });
}

// Replaces a pending prompt without requiring the record to be free. Kind approval sets the
// approval fields, and any other kind sets the interaction fields with that kind, leaving the
// other family as it is. An unknown or completed task is still refused.
Status set_task_pending_prompt(RemoteInner& inner, const std::string& route_id,
                               const std::string& remote_session_id, const std::string& task_id,
                               const std::string& kind, const std::string& prompt_id,
                               std::uint64_t expires_at_ms) {
  return task_operation<void>(inner, route_id, remote_session_id, task_id,
                              [&](PersistedRemoteTask* t) -> Status {
                                VELMORA_TRY(may_take_prompt(t, false));
                                if (kind == "approval") {
                                  t->pending_approval_id = prompt_id;
                                  t->pending_approval_expires_at_ms = expires_at_ms;
                                } else {
                                  t->pending_interaction_id = prompt_id;
                                  t->pending_interaction_kind = kind;
                                  t->pending_interaction_expires_at_ms = expires_at_ms;
                                }
                                return success();
                              });
}

// Clearing on a missing task, or where no prompt is pending, succeeds and changes nothing in the
// record.
Status clear_task_pending_approval(RemoteInner& inner, const std::string& route_id,
                                   const std::string& remote_session_id, const std::string& task_id) {
  return task_operation<void>(inner, route_id, remote_session_id, task_id,
                              [](PersistedRemoteTask* t) -> Status {
                                if (t) clear_approval(*t);
                                return success();
                              });
}

Status clear_task_pending_interaction(RemoteInner& inner, const std::string& route_id,
                                      const std::string& remote_session_id, const std::string& task_id) {
  return task_operation<void>(inner, route_id, remote_session_id, task_id,
                              [](PersistedRemoteTask* t) -> Status {
                                if (t) clear_interaction(*t);
                                return success();
                              });
}

Result<std::optional<PromptKind>> consume_pending_prompt(RemoteInner& inner, const std::string& route_id,
                                                         const std::string& remote_session_id,
                                                         const std::string& task_id, std::uint64_t now) {
  using Out = std::optional<PromptKind>;
  return task_operation<Out>(
      inner, route_id, remote_session_id, task_id, [&](PersistedRemoteTask* t) -> Result<Out> {
        if (!t) return fail("Remote task is unavailable", ErrorKind::unavailable);
        // Handles at most one prompt per call, the approval first, so if both are due the
        // interaction waits for the next call. Due means expiry at or before now: expiry 5000 with
        // now 5000 is due.
        if (t->pending_approval_expires_at_ms && *t->pending_approval_expires_at_ms <= now) {
          if (!t->pending_approval_id) return fail("invalid pending Remote approval", ErrorKind::invalid);
          remember_consumed_id(
              t->consumed_approval_ids,
              derive_consumed_id(t->remote_session_id, t->task_id, "approval", *t->pending_approval_id));
          clear_approval(*t);
          return Out(PromptKind::approval);
        }
        if (t->pending_interaction_expires_at_ms && *t->pending_interaction_expires_at_ms <= now) {
          // The stored kind must be one of the three known ones; any other fails invalid before
          // anything is recorded as consumed.
          if (!t->pending_interaction_id || !t->pending_interaction_kind)
            return fail("invalid pending Remote interaction", ErrorKind::invalid);
          const std::string& kind = *t->pending_interaction_kind;
          PromptKind result;
          if (kind == "directory") result = PromptKind::directory;
          else if (kind == "question") result = PromptKind::question;
          else if (kind == "plan") result = PromptKind::plan;
          else return fail("invalid pending Remote interaction", ErrorKind::invalid);
          remember_consumed_id(
              t->consumed_interaction_ids,
              derive_consumed_id(t->remote_session_id, t->task_id, kind, *t->pending_interaction_id));
          clear_interaction(*t);
          return Out(result);
        }
        // Nothing is due: an empty result, and the record is left as it was.
        return Out();
      });
}

// An unknown task, or a consumed_id already remembered, gives empty, so repeats are ignored. A
// matching pending id is cleared and remembered, and the caller learns whether it had expired only
// when runner_present. A mismatch while an approval is pending fails frame_bound with a runner
// present and is ignored without one.
Result<std::optional<ConsumeOutcome>> consume_task_approval(RemoteInner& inner, const std::string& route_id,
                                                            const std::string& remote_session_id,
                                                            const std::string& task_id,
                                                            const std::string& consumed_id,
                                                            const std::string& approval_id,
                                                            bool runner_present) {
  using Out = std::optional<ConsumeOutcome>;
  return task_operation<Out>(
      inner, route_id, remote_session_id, task_id, [&](PersistedRemoteTask* t) -> Result<Out> {
        if (!t) return Out();
        const auto& consumed = t->consumed_approval_ids;
        if (std::find(consumed.begin(), consumed.end(), consumed_id) != consumed.end()) return Out();
        if (t->pending_approval_id == approval_id) {
          // Counts as expired when no expiry was stored, and also at exactly the expiry time.
          const bool expired =
              !t->pending_approval_expires_at_ms || inner.now_ms() >= *t->pending_approval_expires_at_ms;
          clear_approval(*t);
          // Stores the caller's consumed_id rather than one derived here, so a repeat of that id
          // is caught by the check above.
          remember_consumed_id(t->consumed_approval_ids, consumed_id);
          return runner_present ? Out(ConsumeOutcome{expired}) : Out();
        }
        // Nothing pending, or the task already ended: a stale answer is dropped quietly.
        if (t->completed || !t->pending_approval_id) return Out();
        if (runner_present)
          return fail("Remote approval does not match the pending request", ErrorKind::frame_bound);
        return Out();
      });
}

// Same rules as consume_task_approval, but both the id and the kind must match. An answer with the
// right id and the wrong kind counts as a mismatch.
Result<std::optional<ConsumeOutcome>> consume_task_interaction(
    RemoteInner& inner, const std::string& route_id, const std::string& remote_session_id,
    const std::string& task_id, const std::string& consumed_id, const std::string& interaction_id,
    const std::string& kind, bool runner_present) {
  using Out = std::optional<ConsumeOutcome>;
  return task_operation<Out>(
      inner, route_id, remote_session_id, task_id, [&](PersistedRemoteTask* t) -> Result<Out> {
        if (!t) return Out();
        const auto& consumed = t->consumed_interaction_ids;
        if (std::find(consumed.begin(), consumed.end(), consumed_id) != consumed.end()) return Out();
        if (t->pending_interaction_id == interaction_id && t->pending_interaction_kind == kind) {
          const bool expired = !t->pending_interaction_expires_at_ms ||
                               inner.now_ms() >= *t->pending_interaction_expires_at_ms;
          clear_interaction(*t);
          remember_consumed_id(t->consumed_interaction_ids, consumed_id);
          return runner_present ? Out(ConsumeOutcome{expired}) : Out();
        }
        if (t->completed || !t->pending_interaction_id) return Out();
        if (runner_present)
          return fail("Remote interaction does not match the pending request", ErrorKind::frame_bound);
        return Out();
      });
}

}  // namespace velmora::remote
