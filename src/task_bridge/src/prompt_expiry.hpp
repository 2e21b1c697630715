// One timer serves the prompt deadlines of every running task of a bridge:
// each period it reads the task records once and wakes only the sessions
// whose prompt is due. A task waiting on the local agent server costs no
// wake-up of its own, and an expired prompt is still answered within a
// period of its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace velmora::remote {
class RemoteInner;
struct PersistedRemoteTask;
}  // namespace velmora::remote

namespace velmora::task_bridge::detail {

// Whether the task's pending approval, else its pending interaction, has
// reached its deadline at `now_ms` (the deadline itself counts as passed).
bool prompt_due(const remote::PersistedRemoteTask& task, std::uint64_t now_ms);

class PromptExpiry {
 public:
  // Checks every `period` by `inner`'s clock while anything is watched.
  PromptExpiry(boost::asio::io_context& io, std::shared_ptr<remote::RemoteInner> inner,
               std::chrono::milliseconds period);

  // Dropping the last copy ends the watch.
  using Watch = std::shared_ptr<void>;
  // Calls `due` at each check that finds the task's prompt due, on an io
  // thread: it only hands the news over. Any thread.
  Watch watch(std::string route_id, std::string remote_session_id, std::string task_id,
              std::function<void()> due);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::task_bridge::detail
