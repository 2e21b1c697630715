// Private to the task runner: the state shared by dispatch and the runners,
// the command channel, and the outgoing event paths. Asio stays in here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmora/common/runtime_await.hpp"
#include "velmora/local_agent/local_sidecar.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/task_bridge/remote_task_bridge.hpp"
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::task_bridge::detail {

class PromptExpiry;

// Which list watcher or desktop responder is in force per (route, Remote
// session): a newer one replaces the entry and the older one stops at its
// next cycle. Each route keeps at most `per_route` entries; a new one beyond
// that evicts the route's oldest, which then stops the same way.
class ConversationRegistry {
 public:
  struct Owner {
    std::string conversation_id;  // empty for list watchers
    std::string request_id;
    bool operator==(const Owner&) const = default;
  };
  void put(const std::string& route_id, const std::string& session_id, Owner owner, std::size_t per_route);
  bool holds(const std::string& route_id, const std::string& session_id, const Owner& owner) const;
  // Removes the entry only while it is still `owner`'s.
  void release(const std::string& route_id, const std::string& session_id, const Owner& owner);
  std::size_t size() const;

 private:
  struct Entry {
    Owner owner;
    std::uint64_t serial = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
  std::uint64_t next_serial_ = 0;
};

using CommandPtr = std::shared_ptr<TaskCommand>;

// A running task's command channel. Senders block (on any thread but the
// channel's own executor) until there is room, their deadline passes or the
// channel closes; the task takes commands without blocking and is woken by
// their arrival through a timer of its own. Closing drops the queued commands,
// so their senders read the reply as dropped at once, and wakes every waiting
// sender.
class CommandChannel {
 public:
  CommandChannel(boost::asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), capacity_(capacity) {}
  const boost::asio::any_io_executor& get_executor() const { return executor_; }
  TaskCommandSender::Put put(CommandPtr command, std::chrono::steady_clock::time_point deadline);
  // The oldest queued command; null when none is queued.
  CommandPtr try_receive();
  bool is_open() const;
  void close();
  // Counts arrivals and the close; a watch given an older count ends at once,
  // so an arrival between a caller's check and its wait is never missed.
  std::uint64_t ticket() const;
  // Cancels `timer`, on its own executor, at the next arrival or the close
  // after `ticket`; false (nothing registered) when one came already.
  bool watch(std::uint64_t ticket, const std::shared_ptr<boost::asio::steady_timer>& timer);
  void unwatch(const std::shared_ptr<boost::asio::steady_timer>& timer);

 private:
  void wake_watchers(std::unique_lock<std::mutex>& lock);

  boost::asio::any_io_executor executor_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<CommandPtr> queue_;
  bool open_ = true;
  std::uint64_t arrivals_ = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> watchers_;
};
inline constexpr std::size_t TASK_COMMAND_CAPACITY = 8;

// Runners waiting for room in their route's window, woken when the worker
// reports that the window moved. Any thread.
class WindowRoom {
 public:
  // The route's move count; a wait given an older count ends at once, so a
  // move between a caller's check and its wait is never missed.
  std::uint64_t ticket(const std::string& route_id);
  void moved(const std::string& route_id);
  // Until the route's window moves after `ticket`, `bound` passes or, given
  // `commands`, a command arrives there after `command_ticket`.
  boost::asio::awaitable<void> wait(const std::string& route_id, std::uint64_t ticket,
                                    std::chrono::milliseconds bound, CommandChannel* commands = nullptr,
                                    std::uint64_t command_ticket = 0);

 private:
  struct Route {
    std::uint64_t moves = 0;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
  };
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
};

// Admits at most `limit` holders at once per route; the others wait in order
// without holding a thread. One phone's slow publications never hold up
// another's. Any thread.
class PublicationGate {
 public:
  // A slot, freed when the last copy is dropped.
  using Slot = std::shared_ptr<void>;
  boost::asio::awaitable<Slot> enter(std::string route_id, std::size_t limit);

 private:
  using Turn = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Route {
    std::size_t held = 0;
    std::deque<std::shared_ptr<Turn>> waiting;
  };
  void leave(const std::string& route_id);
  std::mutex mutex_;
  std::map<std::string, Route> routes_;  // only routes holding a slot
};

// Streamed text is held back while the route's window holds this many frames:
// every outgoing frame is saved with the whole window before it is sent, so a
// full window (64 sealed frames) makes each save many times dearer, while the
// worker sends one frame at a time and needs only the next one ready.
inline constexpr std::size_t STREAM_WINDOW_FRAMES = 4;

struct BridgeCore {
  std::shared_ptr<remote::RemoteInner> inner;
  AppHandle* app = nullptr;
  Runtime* runtime = nullptr;
  std::shared_ptr<LocalConversations> conversations;
  std::shared_ptr<ArtifactPublisher> artifacts;
  outbox::EnvelopeSealer seal;
  TaskBridgeTiming timing;
  LocalSessionProbe probe;
  std::shared_ptr<PromptExpiry> expiry;  // the task sessions' prompt deadlines
  ConversationRegistry list_watches;
  ConversationRegistry responders;
  WindowRoom room;
  PublicationGate publications;
};

// The map's end of a task's channel; dropping it closes the channel, which
// the task sees as its command channel closed.
class ChannelSender final : public TaskCommandSender {
 public:
  explicit ChannelSender(std::shared_ptr<CommandChannel> channel) : channel_(std::move(channel)) {}
  ~ChannelSender() override;
  bool live() const override;
  Put put(TaskCommand command, std::chrono::steady_clock::time_point deadline) override;

 private:
  std::shared_ptr<CommandChannel> channel_;
};

// Sends `command` and waits for its reply until `deadline`: "Remote task is
// not active" (closed channel), `timeout_text`, or `dropped_text` when the
// reply is dropped unanswered. Blocks.
Status send_task_command(TaskCommandSender& sender, TaskCommand command,
                         std::chrono::steady_clock::time_point deadline, std::string_view dropped_text,
                         std::string_view timeout_text);

// Where a route's events go: the window of `route_id` and its worker's wake-up.
struct RouteSink {
  std::string route_id;
  std::shared_ptr<OutgoingWake> wake;
};

// How the save that queues a task's last report closes its record: completed,
// or with its pending prompts also remembered as consumed.
enum class RecordEnd { complete, retire_prompts };
// Seals a task's last report (`event`, of `task_id`) into the route's window
// and closes its record in the same save; wakes no one.
Status queue_task_end(BridgeCore& core, const std::string& route_id,
                      const remote_protocol::RemoteEvent& event, const std::string& task_id, RecordEnd end);
// Seals the event into the route's window, then wakes the worker; a task's
// last report closes its record in the same save.
Status queue_remote_event(BridgeCore& core, const RouteSink& sink, remote_protocol::RemoteEvent event);
// Completes the payload (desktop device id, session, fresh id and time),
// validates it and queues it.
Status emit_local_event(BridgeCore& core, const RouteSink& sink, const std::string& session_id,
                        remote_protocol::RemoteEventPayload payload);
// What a runner does for the phone while one of its events waits for the
// route: it takes the commands that arrive, so an interrupt never waits
// behind held text. `serve` fails when the task cannot go on.
struct ServeWhileWaiting {
  std::shared_ptr<CommandChannel> commands;
  std::function<boost::asio::awaitable<Status>()> serve;
};
// The same once the route is online, polling; gives up with "Remote route is
// unavailable" when the route loses its device, and at once on a failure no
// retry can mend (an invalid event, an exhausted sequence).
boost::asio::awaitable<Status> emit_event_when_online(std::shared_ptr<BridgeCore> core, RouteSink sink,
                                                      std::string session_id,
                                                      remote_protocol::RemoteEventPayload payload,
                                                      const ServeWhileWaiting* serving = nullptr);

// What `core.artifacts` publishes for `request`, run on the local I/O pool
// (downloads, encryption, uploads) once the publication gate admits it,
// while the caller waits without holding a scheduler thread. Nothing without
// a publisher, or once `request.stopped` holds before it starts.
boost::asio::awaitable<std::vector<remote_protocol::event::ArtifactCreated>> publish_artifacts(
    std::shared_ptr<BridgeCore> core, ArtifactRequest request);

// A publication's stop once the route's phone is unpaired (or the bridge is
// gone). Holds the core weakly: a publisher may keep the request.
std::function<bool()> stopped_once_unpaired(const std::shared_ptr<BridgeCore>& core, std::string route_id);

// One task's run against the local agent server.
struct SessionInputs {
  RouteSink sink;
  std::string task_id;
  std::string remote_session_id;
  std::string local_session_id;
  std::string content;
  std::uint64_t created_at_ms = 0;
  std::shared_ptr<CommandChannel> commands;
};
boost::asio::awaitable<Status> run_local_session(std::shared_ptr<BridgeCore> core, const SessionInputs& in);

// The long-running conversation work; each starts its own coroutine and
// returns at once. The dispatcher registers watchers and responders in
// `list_watches` and `responders` itself, in the order the phone asked, before
// their first reply is read off the loop.
void spawn_conversation_list_watch(std::shared_ptr<BridgeCore> core, RouteSink sink, std::string session_id,
                                   std::string request_id);
void spawn_desktop_responder(std::shared_ptr<BridgeCore> core, RouteSink sink, std::string session_id,
                             std::string request_id, std::string conversation_id,
                             std::shared_ptr<CommandChannel> commands);
void spawn_conversation_continuation(std::shared_ptr<BridgeCore> core, RouteSink sink, std::string session_id,
                                     std::string task_id, std::string conversation_id,
                                     std::uint64_t created_at_ms, std::shared_ptr<CommandChannel> commands);

// The local agent server the Remote service's metadata names.
local_agent::Endpoint local_endpoint(const remote::RemoteInner& inner);

}  // namespace velmora::task_bridge::detail
