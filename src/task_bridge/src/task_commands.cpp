#include <algorithm>
#include <array>

#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::task_bridge {

Status TaskCommandSender::interrupt(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  TaskCommand command{TaskCommand::Interrupt{}, {}};
  auto answer = command.reply.get_future();
  switch (put(std::move(command), deadline)) {
    case Put::closed:
      return fail("Remote task is not active");
    case Put::timed_out:
      return fail("Remote interrupt timed out");
    case Put::sent:
      break;
  }
  if (answer.wait_until(deadline) != std::future_status::ready) return fail("Remote interrupt timed out");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("Remote interrupt channel closed");
  }
}

bool is_transient_dispatch_error(std::string_view error) {
  // Failures that depend only on the frame (its type, ids, scope or the
  // record it names) come back the same on every delivery.
  static constexpr std::array<std::string_view, 6> kFrameBound{
      "Remote event is not accepted by desktop",
      "Remote sequence exhausted",
      "Remote device is unavailable",
      "Remote task is unavailable",
      "Remote task already has a pending interaction",
      "too many Remote task records"};
  if (std::find(kFrameBound.begin(), kFrameBound.end(), error) != kFrameBound.end()) return false;
  if (error.starts_with("invalid ")) return false;
  if (error.ends_with("does not match the pending request")) return false;
  // The state lock, a remote.json save, a full acknowledgement window and
  // anything not known: delivered again, up to MAX_FRAME_REDELIVERIES.
  return true;
}

}  // namespace velmora::task_bridge
