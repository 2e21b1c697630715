// What one route worker runs with, and what becomes of its route. A leaf of
// the relay library's private headers: the loop, the live connection, the
// socket and the status check include it, and it includes none of them.
#pragma once

#include <memory>
#include <string>

#include "velmora/relay/relay_config.hpp"

namespace velmora {
class AppHandle;
class Runtime;
}  // namespace velmora

namespace velmora::remote {
class RemoteInner;
}

namespace velmora::relay::detail {

struct StopState;

struct WorkerArgs {
  std::shared_ptr<remote::RemoteInner> inner;
  std::string route_id;
  AppHandle* app = nullptr;
  Runtime* runtime = nullptr;
  std::shared_ptr<StopState> stop;
  RelayWorkerConfig config;
};

// What becomes of the route after an attempt or a connection.
enum class RouteFate {
  keep,    // reconnect after the back-off
  forget,  // the relay revoked the route or expired its history
  stop,    // the relay reports a sequence gap: the worker ends, the route stays
};

}  // namespace velmora::relay::detail
