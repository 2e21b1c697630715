// Brings the relay workers in line with the Remote state: one worker per
// paired phone while Remote is enabled, none otherwise. Each worker is a
// coroutine on the runtime that keeps at most one signed, TLS-protected relay
// WebSocket open for its route until its stop signal is raised.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/common/result.hpp"
#include "velmora/relay/relay_config.hpp"

namespace velmora {
class AppHandle;
class Runtime;
}  // namespace velmora

namespace velmora::remote {
class RemoteService;
}

namespace velmora::relay {

namespace detail {
struct StopState;
}

// The writing end of one worker's stop signal, kept in the service's worker
// map. Setting it, or dropping it, ends the worker at its next await. Any thread.
struct RouteWorkerStop {
  explicit RouteWorkerStop(std::shared_ptr<detail::StopState> state);
  ~RouteWorkerStop();
  RouteWorkerStop(const RouteWorkerStop&) = delete;
  RouteWorkerStop& operator=(const RouteWorkerStop&) = delete;
  void set() noexcept;

  std::shared_ptr<detail::StopState> state;
};

// Fails with the service's startup error when it has one. Starts missing
// workers and stops those of routes no longer paired (all of them when Remote
// is disabled); never waits for a connection. Main thread or any task. Without
// a config, the service's own (`relay_config`), else the production relay.
Status sync_route_workers(const std::shared_ptr<remote::RemoteService>& service, AppHandle& app,
                          Runtime& runtime);
Status sync_route_workers(const std::shared_ptr<remote::RemoteService>& service, AppHandle& app,
                          Runtime& runtime, const RelayWorkerConfig& config);

// Stops one route's worker; a route without one is no error. Any thread.
void stop_route_worker(remote::RemoteService& service, const std::string& route_id);
// Stops every worker; also happens when the service is destroyed. Any thread.
void cancel_all_route_workers(remote::RemoteService& service);

}  // namespace velmora::relay
