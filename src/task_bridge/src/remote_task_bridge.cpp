// Dispatch of a phone's events, task admission and the runner, the phone's
// answers, restart reports and the desktop's metadata.
#include "velmora/task_bridge/remote_task_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <map>
#include <mutex>

#include "bridge_core.hpp"
#include "prompt_expiry.hpp"
#include "velmora/common/app_handle.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/local_agent/conversations.hpp"
#include "velmora/outbox/ack_window.hpp"
#include "velmora/outbox/desktop_events.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/remote_state/tasks.hpp"
#include "velmora/task_bridge/derived_ids.hpp"

namespace velmora::task_bridge {

// Both fields are read from the metadata at each call, so a changed base address or token reaches
// the next request.
local_agent::Endpoint detail::local_endpoint(const remote::RemoteInner& inner) {
  return {inner.metadata().ws_base, inner.metadata().api_token};
}

namespace net = boost::asio;
namespace ev = remote_protocol::event;
using detail::BridgeCore;
using detail::RouteSink;

namespace {

// Returned with ErrorKind::frame_bound for payload types the desktop does not handle and for
// revocations that do not match this route's phone.
constexpr std::string_view kRefused = "Remote event is not accepted by desktop";
// Compared with the route's entry count after `prune`. That count includes responders and
// continuations, so they take room from new tasks, but only task starts and continuations are
// refused by it.
constexpr std::size_t kMaxLiveTasks = 4;

// The local agent server's conversations through its HTTP API.
struct SidecarConversations final : LocalConversations {
  // Each call builds the endpoint afresh and blocks on the local server; the callers here run
  // these calls through co_run_blocking on the local_io pool.
  explicit SidecarConversations(std::shared_ptr<remote::RemoteInner> inner) : inner_(std::move(inner)) {}
  Result<ConversationPage> list(const std::string& before_cursor) override {
    return list_local_conversations(detail::local_endpoint(*inner_), before_cursor);
  }
  Result<ConversationView> load(const std::string& conversation_id,
                                const std::string& before_cursor) override {
    return load_local_conversation(detail::local_endpoint(*inner_), conversation_id, before_cursor);
  }
  Status deliver(const std::string& conversation_id, const std::string& content,
                 const std::string& delivery_id) override {
    return local_agent::deliver_local_message(detail::local_endpoint(*inner_), conversation_id, content,
                                              delivery_id);
  }

 private:
  std::shared_ptr<remote::RemoteInner> inner_;
};

using Key = std::pair<std::string, std::string>;

// The aliasing constructor with an empty owner gives a pointer to `route.outgoing` that owns
// nothing, so in that case the route must outlive every use of the sink.
RouteSink sink_of(const RouteContext& route) {
  // Work that outlives the call needs the owned end; without one (tests that
  // lend only a reference) the reference serves the call itself.
  std::shared_ptr<OutgoingWake> wake = route.outgoing_owner;
  if (!wake) wake = std::shared_ptr<OutgoingWake>(std::shared_ptr<void>(), &route.outgoing);
  return RouteSink{route.route_id, std::move(wake)};
}

// Drops entries whose sender is null or whose channel has been closed, so the map's size counts
// only running work. It runs at the start of each dispatch, before any capacity check.
void prune(RouteTasks& tasks) {
  std::erase_if(tasks, [](const auto& entry) { return !entry.second || !entry.second->live(); });
}

// Null when the key has no entry; the pointer stays valid only until the map is next changed.
TaskCommandSender* lookup(RouteTasks& tasks, const Key& key) {
  auto it = tasks.find(key);
  return it == tasks.end() ? nullptr : it->second.get();
}

struct RunnerInputs {
  detail::SessionInputs session;
};

// Runs the local session, then reports to the phone. When the session fails, task.failed is sent
// first; if even that cannot be sent, the runner closes its channel, clears the route's busy flag
// and stops without snapshots or record completion. Otherwise it sends best-effort snapshots of
// the conversation and of the conversation list (read failures skip them), completes the session's
// records, closes the channel and queues device.online.
net::awaitable<void> run_remote_task(std::shared_ptr<BridgeCore> core, std::shared_ptr<RunnerInputs> inputs) {
  const auto& in = inputs->session;
  const auto& route_id = in.sink.route_id;
  auto session = co_await detail::run_local_session(core, in);
  if (!session) {
    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    remote_protocol::RemoteEventPayload report =
        ev::TaskFailed{in.task_id, "local_runtime_failed", "The desktop task could not continue."};
    auto reported =
        co_await detail::emit_event_when_online(core, in.sink, in.remote_session_id, std::move(report));
    // The failed report leaves the task record open. Closing the channel lets the next `prune`
    // drop the route entry.
    if (!reported) {
      in.commands->close();
      remote::set_route_busy(*core->inner, route_id, false, *core->app);
      co_return;
    }
  }
  // The local agent server's replies are read off the io threads.
  std::function<Result<ConversationView>()> read_view = [core, id = in.local_session_id] {
    return core->conversations->load(id, "");
  };
  // Run on the local_io blocking pool, off the io threads. A failed read only skips its snapshot,
  // and an emit error is ignored.
  auto view_read = co_run_blocking(*core->runtime, std::move(read_view), BlockingPool::local_io);
  if (auto view = co_await std::move(view_read); view) {
    (void)detail::emit_local_event(
        *core, in.sink, in.remote_session_id,
        ev::ConversationSnapshot{in.task_id, in.local_session_id, core->inner->now_ms(), view->active,
                                 view->messages_json, view->has_more, view->older_cursor, ""});
  }
  std::function<Result<ConversationPage>()> read_list = [core] { return core->conversations->list(""); };
  auto list_read = co_run_blocking(*core->runtime, std::move(read_list), BlockingPool::local_io);
  if (auto page = co_await std::move(list_read); page) {
    (void)detail::emit_local_event(
        *core, in.sink, in.remote_session_id,
        ev::ConversationListSnapshot{in.task_id, core->inner->now_ms(), page->conversations_json,
                                     page->has_more, page->older_cursor, ""});
  }
  (void)remote::complete_session_tasks(*core->inner, route_id, in.remote_session_id, in.task_id);
  // The entry stays live until the record is completed; it stops counting
  // before the route is told the task is over.
  in.commands->close();
  // Busy is cleared after the channel closes, and device.online is queued last so the phone hears
  // it only once the task no longer counts.
  remote::set_route_busy(*core->inner, route_id, false, *core->app);
  if (auto online = outbox::new_device_presence_event(*core->inner, ev::DeviceOnline{}))
    (void)detail::queue_remote_event(*core, in.sink, std::move(*online));
}

// Serves one bridge over a shared BridgeCore. Each route's live work sits in `route.route_tasks`,
// keyed by session and task id, or by request id for responders. A reply that needs the local
// server runs in its own coroutine and is ordered through `turns_`.
class RemoteTaskBridge final : public TaskBridge {
 public:
  explicit RemoteTaskBridge(std::shared_ptr<BridgeCore> core) : core_(std::move(core)) {}

  // Stale entries are pruned first so that the capacity checks below see only live work. Any
  // payload type not listed here is refused with frame_bound.
  Status dispatch_remote_event(const RouteContext& route, remote_protocol::RemoteEvent event) override {
    prune(route.route_tasks);
    const std::string& session = event.session_id;
    return std::visit(
        [&](auto& payload) -> Status {
          using T = std::decay_t<decltype(payload)>;
          if constexpr (std::is_same_v<T, ev::TaskCreate>) {
            return start_remote_task(route, session, payload.task_id, payload.content, std::nullopt);
          } else if constexpr (std::is_same_v<T, ev::TaskCancel>) {
            // A cancel for an unknown task, or one whose interrupt fails, still answers success,
            // so a repeated cancel does no harm.
            if (auto* sender = lookup(route.route_tasks, {session, payload.task_id}))
              (void)interrupt_remote_task(*sender);
            return success();
          } else if constexpr (std::is_same_v<T, ev::ConversationListRequest>) {
            return list_conversations(route, session, payload);
          } else if constexpr (std::is_same_v<T, ev::ConversationOpen>) {
            return open_conversation(route, session, payload);
          } else if constexpr (std::is_same_v<T, ev::ConversationCreate>) {
            return create_conversation(route, session, payload);
          } else if constexpr (std::is_same_v<T, ev::ConversationContinue>) {
            return continue_conversation(route, session, payload);
          } else if constexpr (std::is_same_v<T, ev::ApprovalApproved>) {
            // The phone's scope must equal the decision named here, "once" for an approval and
            // "deny" for a rejection; `resolve_remote_approval` refuses any other scope as
            // invalid.
            return resolve_remote_approval(route, session, payload.task_id, payload.approval_id,
                                           payload.scope, "once");
          } else if constexpr (std::is_same_v<T, ev::ApprovalRejected>) {
            return resolve_remote_approval(route, session, payload.task_id, payload.approval_id,
                                           payload.scope, "deny");
          } else if constexpr (std::is_same_v<T, ev::DirectoryResponded>) {
            return resolve_remote_interaction(route, session, payload.task_id, payload.request_id,
                                              "directory", {InteractionAnswer::Directory{payload.granted}});
          } else if constexpr (std::is_same_v<T, ev::QuestionResponded>) {
            return resolve_remote_interaction(route, session, payload.task_id, payload.request_id, "question",
                                              {InteractionAnswer::Question{payload.answer}});
          } else if constexpr (std::is_same_v<T, ev::PlanResponded>) {
            return resolve_remote_interaction(route, session, payload.task_id, payload.request_id, "plan",
                                              {InteractionAnswer::Plan{payload.feedback, payload.approved}});
          } else if constexpr (std::is_same_v<T, ev::DeviceOnline>) {
            // device.online clears busy before marking the route online; device.busy marks online
            // before setting busy. Either way the route ends up online.
            remote::set_route_busy(inner(), route.route_id, false, app());
            remote::set_route_online(inner(), route.route_id, true, app());
            return success();
          } else if constexpr (std::is_same_v<T, ev::DeviceOffline>) {
            remote::set_route_online(inner(), route.route_id, false, app());
            return success();
          } else if constexpr (std::is_same_v<T, ev::DeviceBusy>) {
            remote::set_route_online(inner(), route.route_id, true, app());
            remote::set_route_busy(inner(), route.route_id, true, app());
            return success();
          } else if constexpr (std::is_same_v<T, ev::DeviceMetadata>) {
            return remote::update_device_metadata(inner(), route.route_id, payload.device_name,
                                                  payload.platform, payload.app_version);
          } else if constexpr (std::is_same_v<T, ev::DeviceRevoked>) {
            // Only a revoked "mobile" role whose key is this route's peer key is accepted. The
            // route then goes offline; the device record is not removed here.
            if (payload.revoked_role != "mobile") return fail(std::string(kRefused), ErrorKind::frame_bound);
            auto device = remote::get_device(inner(), route.route_id);
            if (!device) return std::move(device).take_error();
            if (payload.revoked_key_id != device->peer_key_id)
              return fail(std::string(kRefused), ErrorKind::frame_bound);
            remote::set_route_online(inner(), route.route_id, false, app());
            return success();
          } else {
            return fail(std::string(kRefused), ErrorKind::frame_bound);
          }
        },
        event.payload);
  }

  std::vector<RestartTask> collect_route_tasks(const std::string& route_id) override {
    // An error reading the open tasks gives an empty list rather than a failure.
    auto open = remote::open_route_tasks(inner(), route_id);
    std::vector<RestartTask> tasks;
    if (open)
      for (auto& key : *open) tasks.push_back({std::move(key.task_id), std::move(key.remote_session_id)});
    return tasks;
  }

  // Works from the front and pops each task only after it has been handled, so after an error the
  // failing task and every later one stay in the deque for another call. The event id is derived
  // from route, session and task, so a repeated report carries the same id. A task whose record is
  // no longer open is dropped without a report.
  Status fail_tasks_after_restart(const std::string& route_id, std::deque<RestartTask>& tasks) override {
    while (!tasks.empty()) {
      const RestartTask task = tasks.front();
      auto open = remote::has_task_record(inner(), {route_id, task.remote_session_id, task.task_id},
                                          /*open_only=*/true);
      if (!open) return std::move(open).take_error();
      if (*open) {
        remote_protocol::RemoteEvent event{
            derive_stable_event_id("desktop-restarted", route_id, task.remote_session_id, task.task_id),
            outbox::desktop_key_id(inner()), task.remote_session_id, inner().now_ms(),
            ev::TaskFailed{task.task_id, "desktop_restarted",
                           "The desktop restarted. Please retry the task."}};
        VELMORA_TRY(
            detail::queue_task_end(*core_, route_id, event, task.task_id, detail::RecordEnd::retire_prompts));
      }
      tasks.pop_front();
    }
    return success();
  }

  Status queue_local_metadata(const RouteContext& route) override {
    const auto& m = inner().metadata();
    // The hash covers name, platform and app version. An unchanged hash sends nothing. It is
    // stored only after the event is queued, so if storing fails the next call queues the metadata
    // again.
    const std::string hash = derive_local_metadata_hash(m.device_name, m.platform, m.app_version);
    auto device = remote::get_device(inner(), route.route_id);
    if (!device) return std::move(device).take_error();
    if (device->last_local_metadata_hash && *device->last_local_metadata_hash == hash) return success();
    auto event = outbox::new_device_metadata_event(inner());
    if (!event) return std::move(event).take_error();
    VELMORA_TRY(outbox::enqueue_remote_event(inner(), route.route_id, std::move(*event), core_->seal));
    VELMORA_TRY(remote::set_local_metadata_hash(inner(), route.route_id, hash));
    route.outgoing.wake();
    return success();
  }

  Status queue_remote_event(const RouteContext& route, remote_protocol::RemoteEvent event) override {
    // A task.completed or task.failed event goes through `queue_task_end`, which closes the task
    // record in the same save.
    return detail::queue_remote_event(*core_, sink_of(route), std::move(event));
  }

  // Wakes the window waits parked on this route so that a held stream or a full window is tried
  // again.
  void window_moved(const std::string& route_id) override { core_->room.moved(route_id); }

 private:
  remote::RemoteInner& inner() { return *core_->inner; }
  AppHandle& app() { return *core_->app; }

  Status emit(const RouteContext& route, const std::string& session,
              remote_protocol::RemoteEventPayload payload) {
    return detail::emit_local_event(*core_, sink_of(route), session, std::move(payload));
  }

  // Returns success without starting anything when the key is already running or the record was
  // completed earlier. At the limit it answers task.failed "desktop_busy" and creates no record.
  // The local session id is derived from route, session and task unless the create path supplies
  // it.
  Status start_remote_task(const RouteContext& route, const std::string& session, const std::string& task_id,
                           const std::string& content, std::optional<std::string> local_session_id) {
    const Key key{session, task_id};
    if (lookup(route.route_tasks, key)) return success();  // already running
    if (route.route_tasks.size() >= kMaxLiveTasks)
      return emit(
          route, session,
          ev::TaskFailed{task_id, "desktop_busy", "The desktop is already running several remote tasks."});
    const std::string local =
        local_session_id ? *local_session_id : derive_local_session_id(route.route_id, session, task_id);
    auto created = remote::insert_remote_task(inner(), route.route_id, session, task_id, local);
    if (!created) return std::move(created).take_error();
    // The inner value is passed into the session inputs, just as `continue_conversation` passes it
    // on as `created_at_ms`.
    if (!*created) return success();  // completed earlier: a repeated event starts nothing

    // As the route workers': a completion for the runner (its local socket's
    // read, the window moving) runs next on the thread that made it.
    auto runner_ex =
        net::prefer(net::make_strand(core_->runtime->io()), net::execution::relationship.continuation);
    // The channel uses the runner's strand, and TASK_COMMAND_CAPACITY bounds its queue: a put
    // beyond it waits until its deadline.
    auto channel = std::make_shared<detail::CommandChannel>(runner_ex, detail::TASK_COMMAND_CAPACITY);
    // Registered and marked busy before the runner is spawned, so a later dispatch of the same key
    // finds it running. device.busy is queued afterwards, and a failure there is ignored.
    route.route_tasks[key] = std::make_shared<detail::ChannelSender>(channel);
    remote::set_route_busy(inner(), route.route_id, true, app());
    auto inputs = std::make_shared<RunnerInputs>(
        RunnerInputs{{sink_of(route), task_id, session, local, content, **created, channel}});
    net::co_spawn(runner_ex, run_remote_task(core_, std::move(inputs)), net::detached);
    if (auto busy = outbox::new_device_presence_event(inner(), ev::DeviceBusy{}))
      (void)queue_remote_event(route, std::move(*busy));
    return success();
  }

  // The replies that need the local agent server are read off the route's
  // loop (see `answer_*` below); what decides the frame's fate (admission,
  // records, registrations) happens here, in the order the phone sent it.
  Status list_conversations(const RouteContext& route, const std::string& session,
                            const ev::ConversationListRequest& request) {
    // When the route already has its bound of replies waiting, the refusal goes out at once,
    // outside the ordering of turns.
    auto turn = next_turn(route.route_id);
    if (!turn) return emit(route, session, ev::ConversationListFailed{request.request_id, "desktop_busy"});
    // The first page keeps the phone's list current; an older page does not.
    // Registered at once: a newer request replaces it, whatever answers first.
    if (request.before_cursor.empty())
      core_->list_watches.put(route.route_id, session, {"", request.request_id},
                              core_->timing.max_watchers_per_route);
    net::co_spawn(net::make_strand(core_->runtime->io()),
                  answer_list(core_, sink_of(route), session, request, std::move(turn)), net::detached);
    return success();
  }

  Status open_conversation(const RouteContext& route, const std::string& session,
                           const ev::ConversationOpen& request) {
    // Only a first page (empty cursor) gets a channel, a route entry and a responder registration;
    // an older page just gets its reply.
    auto turn = next_turn(route.route_id);
    if (!turn)
      return emit(
          route, session,
          ev::ConversationUnavailable{request.request_id, request.conversation_id, "desktop_busy", false});
    std::shared_ptr<detail::CommandChannel> channel;
    if (request.before_cursor.empty()) {
      // A responder counts towards the route's limit but is never refused by
      // it; it counts from now, and its entry closes if it never starts.
      channel = std::make_shared<detail::CommandChannel>(net::make_strand(core_->runtime->io()),
                                                         detail::TASK_COMMAND_CAPACITY);
      // Keyed by request id in the same map as the tasks, so the responder counts towards the
      // limit until its channel closes and `prune` drops it.
      route.route_tasks[{session, request.request_id}] = std::make_shared<detail::ChannelSender>(channel);
      core_->responders.put(route.route_id, session, {request.conversation_id, request.request_id},
                            core_->timing.max_responders_per_route);
    }
    net::co_spawn(net::make_strand(core_->runtime->io()),
                  answer_open(core_, sink_of(route), session, request, channel, std::move(turn)),
                  net::detached);
    return success();
  }

  Status create_conversation(const RouteContext& route, const std::string& session,
                             const ev::ConversationCreate& request) {
    // The insert is checked only for an error. conversation.created is sent even for a repeated
    // request, and `start_remote_task` then decides whether anything runs. If that emit fails, no
    // task starts.
    const std::string local = derive_local_session_id(route.route_id, session, request.task_id);
    auto recorded = remote::insert_remote_task(inner(), route.route_id, session, request.task_id, local);
    if (!recorded) return std::move(recorded).take_error();
    VELMORA_TRY(emit(route, session, ev::ConversationCreated{request.request_id, request.task_id, local}));
    return start_remote_task(route, session, request.task_id, request.content, local);
  }

  Status continue_conversation(const RouteContext& route, const std::string& session,
                               const ev::ConversationContinue& request) {
    // A running key returns success silently. At the limit, or with no reply turn free, the phone
    // gets task.failed "remote_capacity_reached".
    if (lookup(route.route_tasks, {session, request.task_id})) return success();
    const ev::TaskFailed at_capacity{request.task_id, "remote_capacity_reached",
                                     "The desktop is already handling the maximum number of remote tasks."};
    if (route.route_tasks.size() >= kMaxLiveTasks) return emit(route, session, at_capacity);
    auto turn = next_turn(route.route_id);
    if (!turn) return emit(route, session, at_capacity);
    // The conversation id serves as the record's local session id. A false result means the record
    // was completed earlier, so nothing is delivered.
    auto recorded = remote::insert_remote_task(inner(), route.route_id, session, request.task_id,
                                               request.conversation_id);
    if (!recorded) return std::move(recorded).take_error();
    if (!*recorded) return success();
    // Counted from now; the entry closes when the delivery fails.
    auto channel = std::make_shared<detail::CommandChannel>(net::make_strand(core_->runtime->io()),
                                                            detail::TASK_COMMAND_CAPACITY);
    route.route_tasks[{session, request.task_id}] = std::make_shared<detail::ChannelSender>(channel);
    net::co_spawn(net::make_strand(core_->runtime->io()),
                  answer_continue(core_, sink_of(route), session, request, **recorded,
                                  derive_delivery_id(route.route_id, session, request.task_id), channel,
                                  std::move(turn)),
                  net::detached);
    return success();
  }

  // The replies of a route leave in the order the phone asked, while their
  // calls to the local server overlap: each waits for the one before it.
  struct ReplyTurn {
    // The done channel holds one signal, so `end_turn` can send before anyone receives, and the
    // next turn's receive picks the signal up later.
    explicit ReplyTurn(const net::any_io_executor& ex) : done(ex, 1) {}
    std::shared_ptr<ReplyTurn> previous;
    net::experimental::concurrent_channel<void(boost::system::error_code)> done;
    // A null pointer whose deleter calls `leave`. Resetting it in `end_turn`, or destroying the
    // turn, gives the route's place back exactly once.
    std::shared_ptr<void> counted;  // the route's count of waiting replies, left once sent
  };

  // Each route's last turn and its replies admitted and not yet sent; shared
  // with the replies, which may outlive the bridge.
  struct ReplyTurns {
    std::mutex mutex;
    // Weak, so once a turn and everything holding it are gone, the next turn waits for nothing.
    std::map<std::string, std::weak_ptr<ReplyTurn>> last;
    std::map<std::string, std::size_t> waiting;
    void leave(const std::string& route_id) {
      std::lock_guard lock(mutex);
      auto it = waiting.find(route_id);
      // The count is erased at zero, so routes without waiting replies leave no entry behind.
      if (it != waiting.end() && --it->second == 0) waiting.erase(it);
    }
  };

  // The next reply's turn; none while the route has its bound of replies waiting.
  std::shared_ptr<ReplyTurn> next_turn(const std::string& route_id) {
    std::lock_guard lock(turns_->mutex);
    auto& waiting = turns_->waiting[route_id];
    if (waiting >= core_->timing.max_waiting_replies_per_route) {
      if (waiting == 0) turns_->waiting.erase(route_id);
      return nullptr;
    }
    ++waiting;
    auto turn = std::make_shared<ReplyTurn>(core_->runtime->io().get_executor());
    turn->counted =
        std::shared_ptr<void>(nullptr, [turns = turns_, route_id](void*) { turns->leave(route_id); });
    auto& last = turns_->last[route_id];
    turn->previous = last.lock();  // none once the one before has ended
    last = turn;
    return turn;
  }

  // Moving `previous` out stops the chain from keeping every earlier turn alive. Each turn is the
  // previous one of at most one later turn, so its signal has one receiver. An error from the
  // receive also counts as the turn being over.
  static net::awaitable<void> take_turn(std::shared_ptr<ReplyTurn> turn) {
    auto previous = std::move(turn->previous);
    if (!previous) co_return;
    auto waiting = previous->done.async_receive(net::as_tuple(net::use_awaitable));
    (void)co_await std::move(waiting);
  }

  // The count is released before the signal, so a new request can be admitted as soon as this
  // reply is out. A second send finds the one-slot buffer full and does nothing.
  static void end_turn(ReplyTurn& turn) {
    turn.counted.reset();
    (void)turn.done.try_send(boost::system::error_code{});
  }

  // A reply to the phone's request: sent at once when it can be, else retried
  // like a runner's report (a full window, a failed save) until it is sent or
  // can never be. The frame it answers is acknowledged already.
  static net::awaitable<Status> send_reply(std::shared_ptr<BridgeCore> core, RouteSink sink,
                                           std::string session, remote_protocol::RemoteEventPayload payload) {
    if (detail::emit_local_event(*core, sink, session, payload)) co_return success();
    auto retried = detail::emit_event_when_online(core, sink, session, std::move(payload));
    co_return co_await std::move(retried);
  }

  // The page is read, and the reply built, before the turn is awaited, so the local server calls
  // overlap while sending stays in order. For a first page, a sent reply starts the list watcher;
  // an unsent one releases the registration made in `list_conversations`.
  static net::awaitable<void> answer_list(std::shared_ptr<BridgeCore> core, RouteSink sink,
                                          std::string session, ev::ConversationListRequest request,
                                          std::shared_ptr<ReplyTurn> turn) {
    std::function<Result<ConversationPage>()> read = [core, cursor = request.before_cursor] {
      return core->conversations->list(cursor);
    };
    auto listing = co_run_blocking(*core->runtime, std::move(read), BlockingPool::local_io);
    auto page = co_await std::move(listing);
    remote_protocol::RemoteEventPayload reply =
        page ? remote_protocol::RemoteEventPayload(ev::ConversationListSnapshot{
                   request.request_id, core->inner->now_ms(), page->conversations_json, page->has_more,
                   page->older_cursor, request.before_cursor})
             : remote_protocol::RemoteEventPayload(
                   ev::ConversationListFailed{request.request_id, "conversation_list_unavailable"});
    auto turning = take_turn(turn);
    co_await std::move(turning);
    auto sending = send_reply(core, sink, session, std::move(reply));
    auto sent = co_await std::move(sending);
    end_turn(*turn);
    if (!request.before_cursor.empty()) co_return;
    // The watcher starts after a failed listing too, once its reply is out.
    if (sent)
      detail::spawn_conversation_list_watch(core, std::move(sink), std::move(session), request.request_id);
    else core->list_watches.release(sink.route_id, session, {"", request.request_id});
  }

  // `channel` is null for older pages, which end after their reply. A responder starts only when
  // the view loaded and the reply was sent; otherwise its registration is released and its channel
  // closed, so `prune` drops the route entry.
  static net::awaitable<void> answer_open(std::shared_ptr<BridgeCore> core, RouteSink sink,
                                          std::string session, ev::ConversationOpen request,
                                          std::shared_ptr<detail::CommandChannel> channel,
                                          std::shared_ptr<ReplyTurn> turn) {
    std::function<Result<ConversationView>()> read = [core, id = request.conversation_id,
                                                      cursor = request.before_cursor] {
      return core->conversations->load(id, cursor);
    };
    auto loading = co_run_blocking(*core->runtime, std::move(read), BlockingPool::local_io);
    auto view = co_await std::move(loading);
    remote_protocol::RemoteEventPayload reply =
        view ? remote_protocol::RemoteEventPayload(ev::ConversationSnapshot{
                   request.request_id, request.conversation_id, core->inner->now_ms(), view->active,
                   view->messages_json, view->has_more, view->older_cursor, request.before_cursor})
             : remote_protocol::RemoteEventPayload(ev::ConversationUnavailable{
                   request.request_id, request.conversation_id, "conversation_not_found", true});
    auto turning = take_turn(turn);
    co_await std::move(turning);
    auto sending = send_reply(core, sink, session, std::move(reply));
    auto sent = co_await std::move(sending);
    end_turn(*turn);
    if (!channel) co_return;
    if (view && sent.ok()) {
      // Replaced meanwhile, it stops at its first cycle like any other.
      detail::spawn_desktop_responder(core, std::move(sink), std::move(session), request.request_id,
                                      request.conversation_id, std::move(channel));
      co_return;
    }
    core->responders.release(sink.route_id, session, {request.conversation_id, request.request_id});
    channel->close();
  }

  // The delivery runs before the turn is awaited. On success the continuation takes over the
  // channel and the turn ends without a reply from here. On failure the channel closes first,
  // task.failed is sent, and the record is completed only when that report went out.
  static net::awaitable<void> answer_continue(std::shared_ptr<BridgeCore> core, RouteSink sink,
                                              std::string session, ev::ConversationContinue request,
                                              std::uint64_t created_at_ms, std::string delivery,
                                              std::shared_ptr<detail::CommandChannel> channel,
                                              std::shared_ptr<ReplyTurn> turn) {
    // The delivery id makes a repeated delivery harmless to the local server.
    std::function<Status()> deliver = [core, id = request.conversation_id, content = request.content,
                                       delivery] {
      return core->conversations->deliver(id, content, delivery);
    };
    auto delivering = co_run_blocking(*core->runtime, std::move(deliver), BlockingPool::local_io);
    auto delivered = co_await std::move(delivering);
    auto turning = take_turn(turn);
    co_await std::move(turning);
    if (delivered) {
      detail::spawn_conversation_continuation(core, std::move(sink), std::move(session), request.task_id,
                                              request.conversation_id, created_at_ms, std::move(channel));
      end_turn(*turn);
      co_return;
    }
    channel->close();
    auto sending = send_reply(core, sink, session,
                              ev::TaskFailed{request.task_id, "conversation_continue_failed",
                                             "The desktop conversation could not be continued."});
    auto sent = co_await std::move(sending);
    end_turn(*turn);
    if (sent) (void)remote::complete_remote_task(*core->inner, sink.route_id, session, request.task_id);
  }

  // Returns false with `error` set when the lookup itself fails, so callers check `error` before
  // trusting the bool.
  bool has_task_record(const std::string& route_id, const std::string& session, const std::string& task_id,
                       Status& error) {
    auto found = remote::has_task_record(inner(), {route_id, session, task_id});
    if (!found) {
      error = std::move(found).take_error();
      return false;
    }
    return *found;
  }

  // Hands an answer to a runner whose key names no task record, under the
  // answer deadline: whatever happens, the answer counts as handled.
  Status deliver_without_record(TaskCommandSender* runner, TaskCommand command) {
    if (!runner) return success();
    const auto deadline = std::chrono::steady_clock::now() + core_->timing.answer_timeout;
    auto answer = command.reply.get_future();
    if (runner->put(std::move(command), deadline) != TaskCommandSender::Put::sent) return success();
    answer.wait_until(deadline);
    return success();
  }

  // Delivers a consumed answer under the answer deadline; a runner that
  // fails or does not answer is interrupted and its prompts retired.
  Status deliver_answer(const RouteContext& route, const std::string& session, const std::string& task_id,
                        TaskCommandSender& runner, TaskCommand command, std::string_view dropped_text) {
    const auto deadline = std::chrono::steady_clock::now() + core_->timing.answer_timeout;
    auto delivered =
        detail::send_task_command(runner, std::move(command), deadline, dropped_text, "timed out");
    if (delivered) return success();
    (void)interrupt_remote_task(runner);
    return remote::retire_task_prompts(inner(), route.route_id, session, task_id);
  }

  Status resolve_remote_approval(const RouteContext& route, const std::string& session,
                                 const std::string& task_id, const std::string& approval_id,
                                 const std::string& scope, const std::string& decision) {
    if (scope != decision) return fail("invalid Remote approval scope", ErrorKind::invalid);
    TaskCommandSender* runner = lookup(route.route_tasks, {session, task_id});
    Status lookup_error;
    const bool recorded = has_task_record(route.route_id, session, task_id, lookup_error);
    // A failed lookup ends the call before any answer is consumed.
    if (!lookup_error) return lookup_error;
    if (!recorded)
      return deliver_without_record(runner, TaskCommand{TaskCommand::Approval{approval_id, decision}, {}});
    const std::string consumed = remote::derive_consumed_id(session, task_id, "approval", approval_id);
    auto outcome = remote::consume_task_approval(inner(), route.route_id, session, task_id, consumed,
                                                 approval_id, runner != nullptr);
    if (!outcome) return std::move(outcome).take_error();
    // Nothing reaches the local server when the consume gives no outcome or no runner is live.
    if (!*outcome || !runner) return success();
    // An approval whose deadline passed goes to the server as "deny", whatever the phone chose.
    const std::string sent_decision = (*outcome)->expired ? "deny" : decision;
    return deliver_answer(route, session, task_id, *runner,
                          TaskCommand{TaskCommand::Approval{approval_id, sent_decision}, {}},
                          "Remote approval channel closed");
  }

  Status resolve_remote_interaction(const RouteContext& route, const std::string& session,
                                    const std::string& task_id, const std::string& request_id,
                                    const std::string& kind, InteractionAnswer answer) {
    TaskCommandSender* runner = lookup(route.route_tasks, {session, task_id});
    Status lookup_error;
    const bool recorded = has_task_record(route.route_id, session, task_id, lookup_error);
    if (!lookup_error) return lookup_error;
    if (!recorded)
      return deliver_without_record(runner,
                                    TaskCommand{TaskCommand::Interaction{request_id, std::move(answer)}, {}});
    const std::string consumed = remote::derive_consumed_id(session, task_id, kind, request_id);
    auto outcome = remote::consume_task_interaction(inner(), route.route_id, session, task_id, consumed,
                                                    request_id, kind, runner != nullptr);
    if (!outcome) return std::move(outcome).take_error();
    if (!*outcome || !runner) return success();
    if ((*outcome)->expired) {
      // The answer the deadline already gave, in place of the late one.
      if (std::holds_alternative<InteractionAnswer::Question>(answer.value))
        answer.value = InteractionAnswer::Question{""};
      else if (std::holds_alternative<InteractionAnswer::Directory>(answer.value))
        answer.value = InteractionAnswer::Directory{false};
      else answer.value = InteractionAnswer::Plan{"The response expired.", false};
    }
    return deliver_answer(route, session, task_id, *runner,
                          TaskCommand{TaskCommand::Interaction{request_id, std::move(answer)}, {}},
                          "Remote interaction channel closed");
  }

  std::shared_ptr<BridgeCore> core_;
  // Shared with each turn's deleter, so `leave` still works after the bridge is destroyed.
  std::shared_ptr<ReplyTurns> turns_ = std::make_shared<ReplyTurns>();
};

}  // namespace

// Parts left empty fall back to the local server over HTTP for conversations and the desktop
// sealer for events; artifacts and probe are taken as given. `app` and `runtime` are kept as raw
// pointers, so they must outlive the core and every coroutine spawned with it.
std::shared_ptr<TaskBridge> make_remote_task_bridge(std::shared_ptr<remote::RemoteInner> inner,
                                                    AppHandle& app, Runtime& runtime, TaskBridgeParts parts) {
  auto core = std::make_shared<BridgeCore>();
  core->inner = std::move(inner);
  core->app = &app;
  core->runtime = &runtime;
  core->conversations = parts.conversations ? std::move(parts.conversations)
                                            : std::make_shared<SidecarConversations>(core->inner);
  core->artifacts = std::move(parts.artifacts);
  core->seal = parts.seal ? std::move(parts.seal) : outbox::desktop_envelope_sealer(*core->inner);
  core->timing = parts.timing;
  core->probe = std::move(parts.probe);
  core->expiry =
      std::make_shared<detail::PromptExpiry>(runtime.io(), core->inner, core->timing.expiry_period);
  return std::make_shared<RemoteTaskBridge>(std::move(core));
}

}  // namespace velmora::task_bridge
