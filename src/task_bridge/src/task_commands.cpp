/*
 * Queues an interrupt for the remote task and waits for its reply, turning a closed queue, a
 * timeout or a dropped reply into a failed Status.
 */
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::task_bridge {

Status TaskCommandSender::interrupt(std::chrono::milliseconds timeout) {
  // One deadline covers both queuing and waiting for the reply, so the whole call stays within
  // timeout.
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

}  // namespace velmora::task_bridge
