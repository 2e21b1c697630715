// The long-running conversation work of a route: list watchers, desktop
// responders and conversation followers. Each is one coroutine on a strand of
// the runtime's io_context; their calls to the local agent server block, so
// they run on the local I/O pool while the coroutine waits.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "bridge_core.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/remote_state/tasks.hpp"
#include "velmora/task_bridge/local_inbox.hpp"

namespace velmora::task_bridge::detail {

namespace net = boost::asio;
namespace ev = remote_protocol::event;
using boost::system::error_code;

// Storing under the key replaces any older owner of that (route, session), whose holds check then
// fails. The serial records insertion order for eviction.
void ConversationRegistry::put(const std::string& route_id, const std::string& session_id, Owner owner,
                               std::size_t per_route) {
  std::lock_guard lock(mutex_);
  entries_[{route_id, session_id}] = Entry{std::move(owner), next_serial_++};
  // Evict the route's oldest entries beyond the bound; their owners stop at
  // their next cycle as if replaced.
  for (;;) {
    std::size_t count = 0;
    auto oldest = entries_.end();
    // The map orders by route first, and an empty session id sorts before any other, so this lands
    // on the route's first key.
    for (auto it = entries_.lower_bound({route_id, std::string()});
         it != entries_.end() && it->first.first == route_id; ++it) {
      ++count;
      if (oldest == entries_.end() || it->second.serial < oldest->second.serial) oldest = it;
    }
    if (count <= per_route || oldest == entries_.end()) return;
    entries_.erase(oldest);
  }
}

bool ConversationRegistry::holds(const std::string& route_id, const std::string& session_id,
                                 const Owner& owner) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({route_id, session_id});
  // Both the conversation id and the request id must match, so another request on the same session
  // no longer counts as the owner.
  return it != entries_.end() && it->second.owner == owner;
}

void ConversationRegistry::release(const std::string& route_id, const std::string& session_id,
                                   const Owner& owner) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({route_id, session_id});
  if (it != entries_.end() && it->second.owner == owner) entries_.erase(it);
}

std::size_t ConversationRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

// The wait's error is taken as a tuple and ignored, so a cancelled timer ends the pause early
// instead of throwing.
net::awaitable<void> pause(std::chrono::milliseconds period) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(period);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

// The next command waiting on the channel, without waiting for one.
CommandPtr next_command(CommandChannel& channel) { return channel.try_receive(); }

// set_value throws future_error when the promise was already satisfied; swallowing it makes a
// second reply a no-op.
void reply(TaskCommand& command, Status status) {
  try {
    command.reply.set_value(std::move(status));
  } catch (const std::future_error&) {
    // answered already
  }
}

bool route_usable(BridgeCore& core, const std::string& route_id) {
  // A route is usable only while it still has its device and is online; either failing ends the
  // responder.
  return remote::get_device(*core.inner, route_id).ok() && remote::is_route_online(*core.inner, route_id);
}

// Whether a Remote task of the route that is not completed runs in this
// local session: it then owns the conversation's prompts and artifacts.
bool has_active_remote_task(BridgeCore& core, const std::string& route_id,
                            const std::string& local_session_id) {
  auto found = remote::has_active_task_in_local_session(*core.inner, route_id, local_session_id);
  // A failed lookup counts as no active task.
  return found && *found;
}

net::awaitable<Result<ConversationView>> load_view(const std::shared_ptr<BridgeCore>& core,
                                                   const std::string& conversation_id) {
  // The blocking load runs on the local I/O pool while the coroutine waits; the lambda's copy of
  // core keeps the bridge alive for the job.
  return co_run_blocking(
      *core->runtime, [core, conversation_id] { return core->conversations->load(conversation_id, ""); },
      BlockingPool::local_io);
}

net::awaitable<Result<ConversationPage>> load_list(const std::shared_ptr<BridgeCore>& core) {
  return co_run_blocking(
      *core->runtime, [core] { return core->conversations->list(""); }, BlockingPool::local_io);
}

net::awaitable<Result<std::optional<InboxPrompt>>> fetch_inbox(const std::shared_ptr<BridgeCore>& core,
                                                               const std::string& conversation_id) {
  return co_run_blocking(
      *core->runtime,
      [core, conversation_id] { return fetch_local_inbox(local_endpoint(*core->inner), conversation_id); },
      BlockingPool::local_io);
}

net::awaitable<Status> resolve_inbox(const std::shared_ptr<BridgeCore>& core, const std::string& item_id,
                                     const std::string& resolution) {
  return co_run_blocking(
      *core->runtime,
      [core, item_id, resolution] {
        // The endpoint is read from the Remote service metadata inside each pool job, not once per
        // watcher.
        return resolve_local_inbox_item(local_endpoint(*core->inner), item_id, resolution);
      },
      BlockingPool::local_io);
}

remote_protocol::RemoteEventPayload snapshot_event(const std::string& request_id,
                                                   const std::string& conversation_id, std::uint64_t revision,
                                                   const ConversationView& view) {
  return ev::ConversationSnapshot{request_id,         conversation_id, revision,          view.active,
                                  view.messages_json, view.has_more,   view.older_cursor, ""};
}

// Answers every command waiting on `commands`: interrupts are refused with
// `interrupt_refusal`; answers that fit the pending prompt resolve its inbox
// item, and on success `resolved` runs with the prompt and it is forgotten.
// Waits for nothing but the resolutions themselves.
net::awaitable<void> answer_inbox_commands(std::shared_ptr<BridgeCore> core,
                                           std::shared_ptr<CommandChannel> commands,
                                           std::optional<InboxPrompt>& pending,
                                           std::string_view interrupt_refusal,
                                           std::function<void(const InboxPrompt&)> resolved) {
  // Drains only the commands already queued; an empty channel ends the loop at once rather than
  // waiting.
  while (CommandPtr command = next_command(*commands)) {
    if (std::holds_alternative<TaskCommand::Interrupt>(command->kind)) {
      reply(*command, fail(std::string(interrupt_refusal)));
      continue;
    }
    // inbox_resolution decides whether the command fits the pending prompt; a mismatch, including
    // no pending prompt, is answered with its error and leaves the prompt in place.
    auto resolution = inbox_resolution(pending, *command);
    if (!resolution) {
      reply(*command, std::move(resolution).take_error());
      continue;
    }
    auto resolving = resolve_inbox(core, pending->id(), *resolution);
    auto status = co_await std::move(resolving);
    // Only a successful resolution forgets the prompt; on failure it stays pending and the failing
    // status becomes the reply.
    if (status) {
      resolved(*pending);
      pending.reset();
    }
    reply(*command, std::move(status));
  }
}

// ---- list watcher ----

net::awaitable<void> watch_conversation_list(std::shared_ptr<BridgeCore> core, RouteSink sink,
                                             std::string session_id, std::string request_id) {
  // List watchers are keyed with an empty conversation id, so the entry stays theirs only while
  // the request id matches.
  const ConversationRegistry::Owner owner{"", request_id};
  std::optional<ConversationPage> last;
  for (;;) {
    // The pause comes before the ownership check, so a watcher replaced during the pause stops
    // without loading again.
    co_await pause(core->timing.list_watch_period);
    if (!core->list_watches.holds(sink.route_id, session_id, owner)) break;
    if (!remote::is_route_online(*core->inner, sink.route_id)) break;
    auto listing = load_list(core);
    auto page = co_await std::move(listing);
    // A failed listing is skipped for this cycle only; the watch keeps polling.
    if (!page) continue;
    // A page equal to the last one sent is not sent again; last is set only after a successful
    // emit.
    if (last && *last == *page) continue;
    auto sent = emit_local_event(
        *core, sink, session_id,
        ev::ConversationListSnapshot{request_id, core->inner->now_ms(), page->conversations_json,
                                     page->has_more, page->older_cursor, ""});
    // A failed emit ends the watch and releases its entry.
    if (!sent) break;
    last = std::move(*page);
  }
  // release removes the entry only while it is still this watcher's, so a newer watcher's entry
  // survives.
  core->list_watches.release(sink.route_id, session_id, owner);
}

// ---- desktop responder ----

struct Responder {
  std::shared_ptr<BridgeCore> core;
  RouteSink sink;
  std::string session_id, request_id, conversation_id;
  std::shared_ptr<CommandChannel> commands;

  // last is the snapshot last sent; pending and deadline are the prompt forwarded to the phone and
  // the time it expires.
  std::optional<ConversationView> last;
  std::optional<InboxPrompt> pending;
  std::optional<std::uint64_t> deadline;
  bool initial_artifacts_sent = false;
  // turn_start is the time from which a finished turn's artifacts are asked for; was_active is the
  // view's active flag from the previous cycle.
  std::uint64_t turn_start = 0;
  bool turn_artifacts_done = false;
  bool was_active = false;

  Status emit(remote_protocol::RemoteEventPayload payload) {
    return emit_local_event(*core, sink, session_id, std::move(payload));
  }

  net::awaitable<void> offer_artifacts(std::uint64_t since) {
    // The conversation id fills the local-session slot and the request id fills the task-id slot
    // of the request.
    ArtifactRequest request{sink.route_id, conversation_id, session_id, request_id, since};
    // Replaced, evicted or cut off from its phone, the responder stops at
    // its next cycle: its publication stops with it.
    // Held weakly: a publisher may keep the request (no cycle through the core).
    request.stopped = [weak = std::weak_ptr<BridgeCore>(core), route_id = sink.route_id,
                       session_id = session_id,
                       owner = ConversationRegistry::Owner{conversation_id, request_id}] {
      auto shared = weak.lock();
      return !shared || !shared->responders.holds(route_id, session_id, owner) ||
             !route_usable(*shared, route_id);
    };
    auto publishing = publish_artifacts(core, request);
    auto artifacts = co_await std::move(publishing);
    for (auto& artifact : artifacts) (void)emit(std::move(artifact));  // a failed one is dropped
  }

  net::awaitable<void> answer_commands() {
    // Resolving the pending prompt also clears its expiry, so the expiry branch at the top of run
    // does not fire for it.
    std::function<void(const InboxPrompt&)> resolved = [this](const InboxPrompt&) { deadline.reset(); };
    auto answering = answer_inbox_commands(core, commands, pending,
                                           "A desktop-owned conversation must be stopped on the desktop.",
                                           std::move(resolved));
    co_await std::move(answering);
  }

  net::awaitable<void> run() {
    const ConversationRegistry::Owner owner{conversation_id, request_id};
    for (;;) {
      // An expired prompt is forgotten first and then resolved with its expiry resolution; that
      // result is ignored, so a failure still leaves no prompt pending.
      if (deadline && core->inner->now_ms() >= *deadline) {
        const InboxPrompt expired = std::move(*pending);
        pending.reset();
        deadline.reset();
        auto resolving = resolve_inbox(core, expired.id(), expired_resolution(expired));
        (void)co_await std::move(resolving);
      }
      // Queued commands are answered before each pause, so a reply never waits a whole poll period
      // plus a load.
      co_await answer_commands();
      co_await pause(core->timing.conversation_poll);
      if (!core->responders.holds(sink.route_id, session_id, owner)) break;
      if (!route_usable(*core, sink.route_id)) break;
      auto loading = load_view(core, conversation_id);
      auto view = co_await std::move(loading);
      // A conversation that cannot be loaded ends the responder.
      if (!view) break;
      // sent_before is false only on the first cycle; it keeps a turn already running at start
      // from resetting turn_start to now.
      const bool sent_before = last.has_value();
      if (!last || *last != *view) {
        if (!emit(snapshot_event(request_id, conversation_id, core->inner->now_ms(), *view))) break;
        last = *view;
      }
      // The check comes after the snapshot, so the phone still sees the conversation while a task
      // owns its prompts.
      if (has_active_remote_task(*core, sink.route_id, conversation_id)) {
        // A Remote task mirrors this conversation: its prompts and artifacts are its own.
        pending.reset();
        deadline.reset();
        turn_artifacts_done = true;
        was_active = view->active;
        continue;
      }
      if (view->active && !was_active) {
        // On the first cycle turn_start is set after the initial artifact offer below instead, so
        // that offer and the turn's offer do not cover the same span twice.
        if (sent_before) turn_start = core->inner->now_ms();
        turn_artifacts_done = false;
      }
      // Only one prompt is forwarded at a time; the inbox is fetched only while none is pending.
      if (!pending) {
        auto fetching = fetch_inbox(core, conversation_id);
        auto prompt = co_await std::move(fetching);
        if (prompt && *prompt) {
          const std::uint64_t due = core->inner->now_ms() + INBOX_PROMPT_LIFETIME_MS;
          // The prompt is remembered only when its event was queued, so after a failed emit the
          // next cycle fetches and offers it again.
          if (emit(remote_prompt_event(**prompt, request_id, due))) {
            pending = std::move(**prompt);
            deadline = due;
          }
        }
      }
      // The first cycle offers everything since time 0, once, and then starts timing turns from
      // now.
      if (!initial_artifacts_sent) {
        co_await offer_artifacts(0);
        initial_artifacts_sent = true;
        turn_start = core->inner->now_ms();
      }
      if (view->active) {
        was_active = true;
      } else {
        // A turn's artifacts are offered once, on the first cycle the view is inactive, from that
        // turn's start.
        if (!turn_artifacts_done) {
          co_await offer_artifacts(turn_start);
          turn_artifacts_done = true;
        }
        was_active = false;
      }
    }
    // Released before closing, so a newer responder's entry is untouched and queued commands are
    // dropped, which their senders read as a dropped reply.
    core->responders.release(sink.route_id, session_id, owner);
    commands->close();
  }
};

// ---- conversation follower ----

struct Follower {
  std::shared_ptr<BridgeCore> core;
  RouteSink sink;
  std::string session_id, task_id, conversation_id;
  std::uint64_t created_at_ms = 0;
  std::shared_ptr<CommandChannel> commands;

  // cycles_left bounds the online cycles; it is set in run from follow_cycle_limit, and offline
  // polls do not spend it.
  std::uint32_t cycles_left = 0;
  std::optional<ConversationView> last;
  std::optional<InboxPrompt> pending;
  // The final artifacts are published once; next_artifact lets a later cycle resume emitting where
  // a failed emit stopped, without publishing again.
  std::optional<std::vector<ev::ArtifactCreated>> final_artifacts;
  std::size_t next_artifact = 0;

  Status emit(remote_protocol::RemoteEventPayload payload) {
    return emit_local_event(*core, sink, session_id, std::move(payload));
  }

  net::awaitable<void> answer_commands() {
    std::function<void(const InboxPrompt&)> resolved = [this](const InboxPrompt& prompt) {
      auto& inner = *core->inner;
      // The prompt's kind chooses which pending prompt of the task record is cleared.
      if (std::holds_alternative<InboxPrompt::Approval>(prompt.value))
        (void)remote::clear_task_pending_approval(inner, sink.route_id, session_id, task_id);
      else (void)remote::clear_task_pending_interaction(inner, sink.route_id, session_id, task_id);
    };
    auto answering = answer_inbox_commands(core, commands, pending,
                                           "A continued desktop conversation must be stopped on the desktop.",
                                           std::move(resolved));
    co_await std::move(answering);
  }

  net::awaitable<void> forward_prompt() {
    auto fetching = fetch_inbox(core, conversation_id);
    auto prompt = co_await std::move(fetching);
    if (!prompt || !*prompt) co_return;
    const InboxPrompt& p = **prompt;
    const std::uint64_t due = core->inner->now_ms() + INBOX_PROMPT_LIFETIME_MS;
    // The prompt is recorded on the task record before it is sent; if recording fails nothing is
    // sent and the next cycle tries again.
    if (!remote::set_task_pending_prompt(*core->inner, sink.route_id, session_id, task_id,
                                         std::string(p.kind()), p.id(), due))
      co_return;
    // If the emit fails, pending stays empty, so the next cycle fetches the prompt and records it
    // again.
    if (emit(remote_prompt_event(p, task_id, due))) pending = std::move(**prompt);
  }

  // The event that ends the follow, or nothing while the conversation runs.
  net::awaitable<std::optional<remote_protocol::RemoteEventPayload>> cycle() {
    using Final = std::optional<remote_protocol::RemoteEventPayload>;
    // When the budget is spent the follow ends with a timeout failure instead of polling on.
    if (cycles_left == 0)
      co_return Final(
          ev::TaskFailed{task_id, "conversation_monitor_timeout",
                         "The desktop conversation is still running; reopen it to refresh progress."});
    --cycles_left;
    auto loading = load_view(core, conversation_id);
    auto view = co_await std::move(loading);
    if (!view)
      co_return Final(ev::TaskFailed{task_id, "conversation_unavailable",
                                     "The desktop conversation is no longer available."});
    if (!last || *last != *view) {
      // A failed snapshot emit ends this cycle with no final event; the next cycle retries and
      // spends another unit of the budget.
      if (!emit(snapshot_event(task_id, conversation_id, core->inner->now_ms(), *view))) co_return Final{};
      last = *view;
    }
    if (!pending) co_await forward_prompt();
    // While the conversation is active nothing ends the follow; the final report waits for an
    // inactive view.
    if (view->active) co_return Final{};
    // The turn has ended: its artifacts, once, then the report.
    if (!final_artifacts) {
      ArtifactRequest request{sink.route_id, conversation_id, session_id, task_id, created_at_ms};
      request.stopped = stopped_once_unpaired(core, sink.route_id);  // unpaired: the follow ends
      auto publishing = publish_artifacts(core, request);
      final_artifacts = co_await std::move(publishing);
    }
    for (; next_artifact < final_artifacts->size(); ++next_artifact)
      if (!emit((*final_artifacts)[next_artifact])) co_return Final{};
    // The completion is reported only after every artifact was queued.
    co_return Final(ev::TaskCompleted{task_id});
  }

  net::awaitable<void> run() {
    cycles_left = core->timing.follow_cycle_limit;
    std::optional<remote_protocol::RemoteEventPayload> final_event;
    while (!final_event) {
      co_await answer_commands();
      co_await pause(core->timing.conversation_poll);
      // A route without its device ends the follow with no report; closing the channel releases
      // any waiting senders.
      if (!remote::get_device(*core->inner, sink.route_id)) {
        commands->close();
        co_return;
      }
      if (!remote::is_route_online(*core->inner, sink.route_id)) continue;  // offline polls are free
      final_event = co_await cycle();
    }
    // Waits for the route like the task runner's report: retried while the
    // failure can pass (offline, a full window, a failed save), given up when
    // it never can or the phone is unpaired.
    auto reported = co_await emit_event_when_online(core, sink, session_id, std::move(*final_event));
    // Only a delivered report completes the task record and sends a fresh list snapshot, tagged
    // with the task id as its request id.
    if (reported) {
      (void)remote::complete_remote_task(*core->inner, sink.route_id, session_id, task_id);
      auto listing = load_list(core);
      auto page = co_await std::move(listing);
      if (page)
        (void)emit(ev::ConversationListSnapshot{task_id, core->inner->now_ms(), page->conversations_json,
                                                page->has_more, page->older_cursor, ""});
    }
    // Closing the channel after the report tells senders the task is over; it runs whether or not
    // the report got through.
    commands->close();
  }
};

}  // namespace

void spawn_conversation_list_watch(std::shared_ptr<BridgeCore> core, RouteSink sink, std::string session_id,
                                   std::string request_id) {
  // Each list watch gets its own strand on the runtime's io_context.
  auto ex = net::make_strand(core->runtime->io());
  net::co_spawn(
      ex,
      watch_conversation_list(std::move(core), std::move(sink), std::move(session_id), std::move(request_id)),
      net::detached);
}

void spawn_desktop_responder(std::shared_ptr<BridgeCore> core, RouteSink sink, std::string session_id,
                             std::string request_id, std::string conversation_id,
                             std::shared_ptr<CommandChannel> commands) {
  // The responder lives in a shared_ptr captured by the coroutine lambda, so its state lasts until
  // run finishes.
  auto responder = std::make_shared<Responder>();
  responder->core = core;
  responder->sink = std::move(sink);
  responder->session_id = std::move(session_id);
  responder->request_id = std::move(request_id);
  responder->conversation_id = std::move(conversation_id);
  responder->commands = std::move(commands);
  // Spawned on the command channel's own executor, the one its senders must not block on.
  auto ex = responder->commands->get_executor();
  net::co_spawn(
      ex, [responder]() -> net::awaitable<void> { co_await responder->run(); }, net::detached);
}

void spawn_conversation_continuation(std::shared_ptr<BridgeCore> core, RouteSink sink, std::string session_id,
                                     std::string task_id, std::string conversation_id,
                                     std::uint64_t created_at_ms, std::shared_ptr<CommandChannel> commands) {
  auto follower = std::make_shared<Follower>();
  follower->core = std::move(core);
  follower->sink = std::move(sink);
  follower->session_id = std::move(session_id);
  follower->task_id = std::move(task_id);
  follower->conversation_id = std::move(conversation_id);
  follower->created_at_ms = created_at_ms;
  follower->commands = std::move(commands);
  // Like the responder, the follower runs on its command channel's executor and is kept alive by
  // the lambda's shared_ptr.
  auto ex = follower->commands->get_executor();
  net::co_spawn(
      ex, [follower]() -> net::awaitable<void> { co_await follower->run(); }, net::detached);
}

}  // namespace velmora::task_bridge::detail
