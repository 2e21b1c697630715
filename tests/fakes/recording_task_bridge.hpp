// The task bridge as the relay worker sees it, recording every call; optional
// hooks decide results. Any thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::task_bridge {

// Records the events it receives and counts the other calls, all under mutex_. The hooks are read
// without that lock, so tests assign them before calls begin.
class RecordingTaskBridge : public TaskBridge {
 public:
  struct Dispatched {
    std::string route_id;
    remote_protocol::RemoteEvent event;
  };

  // Hooks run under no lock of this class; null ones succeed.
  std::function<Status(const RouteContext&, const remote_protocol::RemoteEvent&)> on_dispatch;
  // Decides queue_remote_event's result; only a success wakes the route's outgoing queue.
  std::function<Status(const RouteContext&, const remote_protocol::RemoteEvent&)> on_queue;
  // Decides queue_local_metadata's result, after the request has been counted.
  std::function<Status(const RouteContext&)> on_queue_metadata;
  // Copied out by collect_route_tasks for whatever route is asked, and read under mutex_.
  std::vector<RestartTask> restart_tasks;

  Status dispatch_remote_event(const RouteContext& route, remote_protocol::RemoteEvent event) override;
  std::vector<RestartTask> collect_route_tasks(const std::string& route_id) override;
  Status fail_tasks_after_restart(const std::string& route_id, std::deque<RestartTask>& tasks) override;
  Status queue_local_metadata(const RouteContext& route) override;
  Status queue_remote_event(const RouteContext& route, remote_protocol::RemoteEvent event) override;
  Status interrupt_remote_task(TaskCommandSender& task) override;

  std::vector<Dispatched> dispatched() const;
  std::vector<remote_protocol::RemoteEvent> queued() const;
  int metadata_requests() const;
  int restart_calls() const;
  int interrupts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Dispatched> dispatched_;
  std::vector<remote_protocol::RemoteEvent> queued_;
  int metadata_requests_ = 0;
  int restart_calls_ = 0;
  int interrupts_ = 0;
};

// The hook sees the event before it is moved into the record. The event is recorded even when the
// hook fails.
inline Status RecordingTaskBridge::dispatch_remote_event(const RouteContext& route,
                                                         remote_protocol::RemoteEvent event) {
  Status result = on_dispatch ? on_dispatch(route, event) : success();
  std::lock_guard lock(mutex_);
  dispatched_.push_back({route.route_id, std::move(event)});
  return result;
}

inline std::vector<RestartTask> RecordingTaskBridge::collect_route_tasks(const std::string&) {
  std::lock_guard lock(mutex_);
  return restart_tasks;
}

// Counts the call and empties the deque, so the caller is left with no task to fail.
inline Status RecordingTaskBridge::fail_tasks_after_restart(const std::string&,
                                                            std::deque<RestartTask>& tasks) {
  std::lock_guard lock(mutex_);
  ++restart_calls_;
  tasks.clear();
  return success();
}

// Counted first, so a failing hook still shows up as a request.
inline Status RecordingTaskBridge::queue_local_metadata(const RouteContext& route) {
  {
    std::lock_guard lock(mutex_);
    ++metadata_requests_;
  }
  return on_queue_metadata ? on_queue_metadata(route) : success();
}

inline Status RecordingTaskBridge::queue_remote_event(const RouteContext& route,
                                                      remote_protocol::RemoteEvent event) {
  Status result = on_queue ? on_queue(route, event) : success();
  // On failure outgoing is not woken, though the event is still recorded below.
  if (result.ok()) route.outgoing.wake();
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(event));
  return result;
}

// Counts the call, then leaves the interruption itself to the base TaskBridge.
inline Status RecordingTaskBridge::interrupt_remote_task(TaskCommandSender& task) {
  {
    std::lock_guard lock(mutex_);
    ++interrupts_;
  }
  return TaskBridge::interrupt_remote_task(task);
}

// Each accessor returns a copy taken under the lock, so a test can inspect it while calls
// continue.
inline std::vector<RecordingTaskBridge::Dispatched> RecordingTaskBridge::dispatched() const {
  std::lock_guard lock(mutex_);
  return dispatched_;
}
inline std::vector<remote_protocol::RemoteEvent> RecordingTaskBridge::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}
inline int RecordingTaskBridge::metadata_requests() const {
  std::lock_guard lock(mutex_);
  return metadata_requests_;
}
inline int RecordingTaskBridge::restart_calls() const {
  std::lock_guard lock(mutex_);
  return restart_calls_;
}
inline int RecordingTaskBridge::interrupts() const {
  std::lock_guard lock(mutex_);
  return interrupts_;
}

}  // namespace velmora::task_bridge
