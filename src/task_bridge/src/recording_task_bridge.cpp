/*
 * A TaskBridge that records what it is asked instead of acting on it. Dispatched and queued
 * events, metadata requests, restart calls and interrupts are stored or counted under one mutex,
 * optional hooks choose the status each call returns, and the getters hand back copies.
 */
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::task_bridge {

// The hook runs before the lock is taken, and the event is recorded whatever status it returns.
Status RecordingTaskBridge::dispatch_remote_event(const RouteContext& route, relay::RemoteEvent event) {
  Status result = on_dispatch ? on_dispatch(route, event) : success();
  std::lock_guard lock(mutex_);
  dispatched_.push_back({route.route_id, std::move(event)});
  return result;
}

std::vector<RestartTask> RecordingTaskBridge::collect_route_tasks(const std::string&) {
  std::lock_guard lock(mutex_);
  return restart_tasks;
}

// Counts the call and empties the deque, so every restart task reads as handled and nothing is
// reported.
Status RecordingTaskBridge::fail_tasks_after_restart(const std::string&, std::deque<RestartTask>& tasks) {
  std::lock_guard lock(mutex_);
  ++restart_calls_;
  tasks.clear();
  return success();
}

Status RecordingTaskBridge::queue_local_metadata(const RouteContext& route) {
  {
    std::lock_guard lock(mutex_);
    ++metadata_requests_;
  }
  return on_queue_metadata ? on_queue_metadata(route) : success();
}

// The route's outgoing side is woken only when the hook accepts the event; the event is recorded
// either way.
Status RecordingTaskBridge::queue_remote_event(const RouteContext& route, relay::RemoteEvent event) {
  Status result = on_queue ? on_queue(route, event) : success();
  if (result.ok()) route.outgoing.wake();
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(event));
  return result;
}

// Only the count is added here; the interrupt itself still goes through the base TaskBridge
// behaviour.
Status RecordingTaskBridge::interrupt_remote_task(TaskCommandSender& task) {
  {
    std::lock_guard lock(mutex_);
    ++interrupts_;
  }
  return TaskBridge::interrupt_remote_task(task);
}

std::vector<RecordingTaskBridge::Dispatched> RecordingTaskBridge::dispatched() const {
  std::lock_guard lock(mutex_);
  return dispatched_;
}
std::vector<relay::RemoteEvent> RecordingTaskBridge::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}
int RecordingTaskBridge::metadata_requests() const {
  std::lock_guard lock(mutex_);
  return metadata_requests_;
}
int RecordingTaskBridge::restart_calls() const {
  std::lock_guard lock(mutex_);
  return restart_calls_;
}
int RecordingTaskBridge::interrupts() const {
  std::lock_guard lock(mutex_);
  return interrupts_;
}

}  // namespace velmora::task_bridge
