// The live connection of a route worker: heartbeats, the outgoing window,
// incoming frames, and the closing handshake when the desktop ends it.
// Private to the relay library.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "route_step.hpp"
#include "velmora/task_bridge/task_bridge.hpp"
#include "worker_args.hpp"

namespace velmora::relay::detail {

class OutgoingChannel;
class RelaySocket;

// What outlives one connection of the worker.
struct LoopState {
  WorkerArgs& a;
  std::shared_ptr<task_bridge::TaskBridge> bridge;
  std::shared_ptr<OutgoingChannel> outgoing;
  task_bridge::RouteTasks route_tasks;
  std::deque<task_bridge::RestartTask> restart_tasks;
  DispatchFailures failures;  // of incoming frames, across connections
  task_bridge::RouteContext context();
};

// Runs the connection until it ends, closes it with the handshake when the
// desktop ends it, and waits for its reader.
boost::asio::awaitable<LiveOutcome> run_live_connection(LoopState& loop, std::shared_ptr<RelaySocket> socket);

// The close code the desktop sends for the reason it ends a connection.
std::uint16_t close_code_for(EndCause cause);

}  // namespace velmora::relay::detail
