#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "bridge_core.hpp"
#include "velmora/common/log.hpp"
#include "velmora/outbox/ack_window.hpp"
#include "velmora/outbox/desktop_events.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/remote_state/tasks.hpp"

namespace velmora::task_bridge::detail {

namespace net = boost::asio;
using boost::system::error_code;

TaskCommandSender::Put CommandChannel::put(CommandPtr command,
                                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!room_.wait_until(lock, deadline, [&] { return !open_ || queue_.size() < capacity_; }))
    return TaskCommandSender::Put::timed_out;
  if (!open_) return TaskCommandSender::Put::closed;
  queue_.push_back(std::move(command));
  wake_watchers(lock);
  return TaskCommandSender::Put::sent;
}

CommandPtr CommandChannel::try_receive() {
  CommandPtr taken;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return taken;
    taken = std::move(queue_.front());
    queue_.pop_front();
  }
  room_.notify_one();
  return taken;
}

bool CommandChannel::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void CommandChannel::close() {
  std::deque<CommandPtr> dropped;
  {
    std::unique_lock lock(mutex_);
    if (!open_) return;
    open_ = false;
    dropped.swap(queue_);
    wake_watchers(lock);
  }
  room_.notify_all();
  // `dropped` goes out of scope here, outside the lock: each unanswered
  // reply reads as dropped to its sender.
}

std::uint64_t CommandChannel::ticket() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

bool CommandChannel::watch(std::uint64_t ticket, const std::shared_ptr<net::steady_timer>& timer) {
  std::lock_guard lock(mutex_);
  if (arrivals_ != ticket) return false;
  watchers_.push_back(timer);
  return true;
}

void CommandChannel::unwatch(const std::shared_ptr<net::steady_timer>& timer) {
  std::lock_guard lock(mutex_);
  std::erase(watchers_, timer);
}

void CommandChannel::wake_watchers(std::unique_lock<std::mutex>& lock) {
  ++arrivals_;
  std::vector<std::shared_ptr<net::steady_timer>> woken;
  woken.swap(watchers_);
  lock.unlock();
  // Each timer is cancelled on its own task's executor, never from here.
  for (auto& timer : woken) net::post(timer->get_executor(), [timer] { timer->cancel(); });
  lock.lock();
}

ChannelSender::~ChannelSender() { channel_->close(); }

bool ChannelSender::live() const { return channel_->is_open(); }

TaskCommandSender::Put ChannelSender::put(TaskCommand command,
                                          std::chrono::steady_clock::time_point deadline) {
  return channel_->put(std::make_shared<TaskCommand>(std::move(command)), deadline);
}

Status send_task_command(TaskCommandSender& sender, TaskCommand command,
                         std::chrono::steady_clock::time_point deadline, std::string_view dropped_text,
                         std::string_view timeout_text) {
  auto answer = command.reply.get_future();
  switch (sender.put(std::move(command), deadline)) {
    case TaskCommandSender::Put::closed:
      return fail("Remote task is not active");
    case TaskCommandSender::Put::timed_out:
      return fail(std::string(timeout_text));
    case TaskCommandSender::Put::sent:
      break;
  }
  if (answer.wait_until(deadline) != std::future_status::ready) return fail(std::string(timeout_text));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(std::string(dropped_text));
  }
}

namespace {

// The task a report ends: task.completed and task.failed are a task's last word.
const std::string* ended_task(const remote_protocol::RemoteEventPayload& payload) {
  if (const auto* done = std::get_if<remote_protocol::event::TaskCompleted>(&payload)) return &done->task_id;
  if (const auto* failed = std::get_if<remote_protocol::event::TaskFailed>(&payload)) return &failed->task_id;
  return nullptr;
}

}  // namespace

Status queue_task_end(BridgeCore& core, const std::string& route_id,
                      const remote_protocol::RemoteEvent& event, const std::string& task_id, RecordEnd end) {
  // One save holds the report and the closed record: a desktop killed in
  // between must not find the task open and report it interrupted too.
  return core.inner->update<void>([&](remote::PersistedRemoteState& copy) -> Status {
    auto device = std::find_if(copy.devices.begin(), copy.devices.end(),
                               [&](const remote::PersistedDevice& d) { return d.route_id == route_id; });
    if (device == copy.devices.end()) return fail("Remote device is unavailable", ErrorKind::unavailable);
    VELMORA_TRY(outbox::append_outgoing_event(*device, event, core.seal));
    if (end == RecordEnd::retire_prompts)
      remote::retire_task_record(copy, route_id, event.session_id, task_id);
    else remote::complete_task_record(copy, route_id, event.session_id, task_id);
    return success();
  });
}

Status queue_remote_event(BridgeCore& core, const RouteSink& sink, remote_protocol::RemoteEvent event) {
  if (const std::string* ended = ended_task(event.payload)) {
    VELMORA_TRY(queue_task_end(core, sink.route_id, event, *ended, RecordEnd::complete));
  } else {
    VELMORA_TRY(outbox::enqueue_remote_event(*core.inner, sink.route_id, std::move(event), core.seal));
  }
  if (sink.wake) sink.wake->wake();
  return success();
}

Status emit_local_event(BridgeCore& core, const RouteSink& sink, const std::string& session_id,
                        remote_protocol::RemoteEventPayload payload) {
  auto event = outbox::new_local_event(outbox::desktop_key_id(*core.inner), session_id, std::move(payload));
  if (!event) return std::move(event).take_error();
  return queue_remote_event(core, sink, std::move(*event));
}

std::uint64_t WindowRoom::ticket(const std::string& route_id) {
  std::lock_guard lock(mutex_);
  return routes_[route_id].moves;
}

void WindowRoom::moved(const std::string& route_id) {
  std::vector<std::shared_ptr<net::steady_timer>> waiters;
  {
    std::lock_guard lock(mutex_);
    auto& route = routes_[route_id];
    ++route.moves;
    waiters.swap(route.waiters);
  }
  // Each timer is cancelled on its own runner's executor, never from here.
  for (auto& timer : waiters) net::post(timer->get_executor(), [timer] { timer->cancel(); });
}

net::awaitable<void> WindowRoom::wait(const std::string& route_id, std::uint64_t ticket,
                                      std::chrono::milliseconds bound, CommandChannel* commands,
                                      std::uint64_t command_ticket) {
  auto timer = std::make_shared<net::steady_timer>(co_await net::this_coro::executor, bound);
  {
    std::lock_guard lock(mutex_);
    auto& route = routes_[route_id];
    if (route.moves != ticket) co_return;
    route.waiters.push_back(timer);
  }
  if (!commands || commands->watch(command_ticket, timer))
    co_await timer->async_wait(net::as_tuple(net::use_awaitable));
  if (commands) commands->unwatch(timer);
  std::lock_guard lock(mutex_);
  std::erase(routes_[route_id].waiters, timer);
}

namespace {

// The deadline a prompt or an artifact carries for the phone; nothing for
// the other events.
std::optional<std::uint64_t> own_deadline(const remote_protocol::RemoteEventPayload& payload) {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint64_t> {
        if constexpr (requires { e.expires_at; }) return e.expires_at;
        return std::nullopt;
      },
      payload);
}

}  // namespace

net::awaitable<Status> emit_event_when_online(std::shared_ptr<BridgeCore> core, RouteSink sink,
                                              std::string session_id,
                                              remote_protocol::RemoteEventPayload payload,
                                              const ServeWhileWaiting* serving) {
  // Checked once: an event the validator refuses never passes later. The
  // checked event itself goes out when the route takes it on the first pass
  // (no second id and check on the way of an immediate event); one made
  // after a wait is dated afresh.
  auto first = outbox::new_local_event(outbox::desktop_key_id(*core->inner), session_id, payload);
  if (!first) co_return std::move(first).take_error();
  std::optional<remote_protocol::RemoteEvent> ready = std::move(*first);
  const bool streamed = std::holds_alternative<remote_protocol::event::MessageDelta>(payload);
  const auto deadline = own_deadline(payload);
  // An event whose deadline passed while it waited would fail its checks; the
  // phone could not answer it anyway, so it is dropped and the task goes on.
  auto stale = [&] { return deadline && core->inner->now_ms() >= *deadline; };
  auto dropped = [&] {
    log_line("Remote event dropped: its deadline passed before the phone could take it: ",
             remote_protocol::remote_event_type_name(payload.index()));
    return fail("Remote event expired before it was sent", ErrorKind::expired);
  };
  net::steady_timer timer(co_await net::this_coro::executor);
  CommandChannel* commands = serving ? serving->commands.get() : nullptr;
  for (bool first_pass = true;; first_pass = false) {
    if (!first_pass) ready.reset();
    // Taken before the window is read and the commands are taken, so a move
    // or an arrival in between is not missed.
    const auto ticket = core->room.ticket(sink.route_id);
    const auto command_ticket = commands ? commands->ticket() : 0;
    if (serving) {
      auto serve = serving->serve();
      auto served = co_await std::move(serve);
      if (!served) co_return served;
    }
    auto held = outbox::pending_frame_count(*core->inner, sink.route_id);
    if (!held) co_return fail("Remote route is unavailable");
    if (remote::is_route_online(*core->inner, sink.route_id)) {
      if (streamed && *held >= STREAM_WINDOW_FRAMES) {
        co_await core->room.wait(sink.route_id, ticket, core->timing.online_poll, commands, command_ticket);
        continue;
      }
      if (stale()) co_return dropped();
      auto sent = ready ? queue_remote_event(*core, sink, *std::exchange(ready, std::nullopt))
                        : emit_local_event(*core, sink, session_id, payload);
      if (sent) co_return success();
      // The events are dated by the system clock: one made as the deadline
      // passed fails its checks.
      if (!retry_may_help(sent.error_kind())) {
        if (stale()) co_return dropped();
        co_return sent;
      }
      if (sent.error_kind() == ErrorKind::window_full) {
        co_await core->room.wait(sink.route_id, ticket, core->timing.online_poll, commands, command_ticket);
        continue;
      }
    }
    timer.expires_after(core->timing.online_poll);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace velmora::task_bridge::detail
