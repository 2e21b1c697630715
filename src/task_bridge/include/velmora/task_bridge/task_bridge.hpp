// The seam between a route's relay worker and the desktop's handling of
// Remote events (tasks, prompts, conversations, artifacts, pairing changes).
//
// The worker hands every opened, validated incoming event to
// `dispatch_remote_event` and only records and acknowledges the frame when it
// succeeded. Events the desktop produces go into the route's acknowledgement
// window first (sealed and saved) and then wake the worker through the
// route's `OutgoingWake`, which never blocks: a handler that queues events
// while the worker is dispatching to it cannot deadlock the route.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/common/result.hpp"
#include "velmora/remote_protocol/remote_event.hpp"

namespace velmora::task_bridge {

// The wake-up end of a route's outgoing channel. Any thread; never blocks.
class OutgoingWake {
 public:
  virtual ~OutgoingWake() = default;
  // Asks the worker to push its next pending frame. When 256 wake-ups are
  // already queued this one is dropped: the queued ones wake the worker
  // anyway and the frame itself is read from the stored window. A closed
  // channel (no worker) is not an error.
  virtual void wake() noexcept = 0;
};

// What a running task answers to the phone's interrupts and answers.
struct InteractionAnswer {
  struct Question {
    std::string answer;
  };
  struct Directory {
    bool granted = false;
  };
  struct Plan {
    std::string feedback;
    bool approved = false;
  };
  std::variant<Question, Directory, Plan> value;
};

// One message on a running task's command channel; the task answers through
// `reply` (success or one error text). A reply nobody waits for any more is
// dropped without effect; a reply dropped unanswered reads as a closed channel.
struct TaskCommand {
  struct Interrupt {};
  struct Approval {
    std::string approval_id;
    std::string decision;
  };
  struct Interaction {
    std::string request_id;
    InteractionAnswer answer;
  };
  std::variant<Interrupt, Approval, Interaction> kind;
  std::promise<Status> reply;
};

// The command end of one running Remote task (channel capacity 8). Any thread.
class TaskCommandSender {
 public:
  enum class Put { sent, closed, timed_out };
  virtual ~TaskCommandSender() = default;
  // False once the task has ended (its receiving end is gone).
  virtual bool live() const = 0;
  // Puts a command on the channel, waiting for room until `deadline`; a
  // channel closed meanwhile ends the wait at once. May block.
  virtual Put put(TaskCommand command, std::chrono::steady_clock::time_point deadline) = 0;

  // Asks the task to stop and waits at most `timeout` for its answer:
  // "Remote interrupt timed out", "Remote task is not active" or "Remote
  // interrupt channel closed" on failure. May block.
  Status interrupt(std::chrono::milliseconds timeout);
};

// (route id, task id) -> command sender of the tasks the bridge started for a
// route. Owned by the route's worker; lent to the bridge while it dispatches.
using RouteTasks = std::map<std::pair<std::string, std::string>, std::shared_ptr<TaskCommandSender>>;

// A task record that was still open when the worker started.
struct RestartTask {
  std::string task_id;
  std::string remote_session_id;
  bool operator==(const RestartTask&) const = default;
};

// What a worker lends the bridge for one route.
struct RouteContext {
  const std::string& route_id;
  OutgoingWake& outgoing;
  RouteTasks& route_tasks;
  // The same wake-up end, for work that outlives the call (task runners).
  std::shared_ptr<OutgoingWake> outgoing_owner = {};
};

// Whether a failed dispatch may pass when the same frame comes again (state
// lock, remote.json save, a full acknowledgement window), by the error's kind.
// Other failures meet the frame every time: the worker acknowledges and drops
// it, so one bad frame cannot wedge the route.
inline bool is_transient_dispatch_error(ErrorKind kind) { return retry_may_help(kind); }

// Failed dispatches of one incoming sequence after which the worker drops the
// frame whatever the error, so no misjudged failure can wedge the route.
inline constexpr unsigned MAX_FRAME_REDELIVERIES = 8;

inline constexpr std::chrono::milliseconds REMOTE_INTERRUPT_TIMEOUT{5'000};

// Implemented by the desktop's task runner. Calls for one route come from
// that route's worker, one at a time; different routes call concurrently.
class TaskBridge {
 public:
  virtual ~TaskBridge() = default;

  // Applies one incoming event; "Remote event is not accepted by desktop" for
  // a type the desktop does not take, else the handler's error text.
  virtual Status dispatch_remote_event(const RouteContext& route, remote_protocol::RemoteEvent event) = 0;

  // Open task records of the route (in stored order) that can still be failed.
  virtual std::vector<RestartTask> collect_route_tasks(const std::string& route_id) = 0;

  // Fails each listed task with "desktop_restarted" into the route's window,
  // removing it from the front of `tasks`; stops at the first failure, which
  // is returned with that task and the rest left in the list. No wake-up.
  virtual Status fail_tasks_after_restart(const std::string& route_id, std::deque<RestartTask>& tasks) = 0;

  // Queues the desktop's device.metadata when it changed since last sent.
  virtual Status queue_local_metadata(const RouteContext& route) = 0;

  // Queues a desktop event (presence and the like) into the route's window
  // and wakes the worker.
  virtual Status queue_remote_event(const RouteContext& route, remote_protocol::RemoteEvent event) = 0;

  // The route's window shrank (the relay accepted a frame or the phone
  // acknowledged some): runners held back for room may go on. Never blocks.
  virtual void window_moved(const std::string& route_id) { (void)route_id; }

  // Interrupts one running task; see TaskCommandSender::interrupt.
  virtual Status interrupt_remote_task(TaskCommandSender& task) {
    return task.interrupt(REMOTE_INTERRUPT_TIMEOUT);
  }
};

// The port the task runner publishes a finished task's files through (the
// artifact pipeline implements it): what the task produced; may block; never
// fails as a whole. The default publishes nothing.
struct ArtifactRequest {
  std::string route_id;
  std::string local_session_id;
  std::string remote_session_id;
  std::string task_id;
  std::uint64_t since_ms = 0;
  // True once whoever asked is gone (a replaced responder, an unpaired
  // phone, a stopping runtime): the publication ends at its next step or
  // within a second of a transfer. Any thread; none: never.
  std::function<bool()> stopped;
};
class ArtifactPublisher {
 public:
  virtual ~ArtifactPublisher() = default;
  virtual std::vector<remote_protocol::event::ArtifactCreated> publish(const ArtifactRequest& request) = 0;
};

// Refuses every event; the worker default until the task runner is wired in.
class RefusingTaskBridge : public TaskBridge {
 public:
  Status dispatch_remote_event(const RouteContext&, remote_protocol::RemoteEvent) override {
    return fail("Remote event is not accepted by desktop", ErrorKind::frame_bound);
  }
  std::vector<RestartTask> collect_route_tasks(const std::string&) override { return {}; }
  Status fail_tasks_after_restart(const std::string&, std::deque<RestartTask>&) override { return success(); }
  Status queue_local_metadata(const RouteContext&) override { return success(); }
  Status queue_remote_event(const RouteContext&, remote_protocol::RemoteEvent) override { return success(); }
};

}  // namespace velmora::task_bridge
