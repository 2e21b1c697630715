// Brings the relay workers in line with the Remote state: one worker per
// paired phone while Remote is enabled, none otherwise. Each worker is a
// coroutine on the runtime that keeps at most one signed, TLS-protected relay
// WebSocket open for its route until its stop signal is raised.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The writing end of one worker's stop signal, kept in the workers' map.
// Setting it, or dropping it, ends the worker at its next await. Any thread.
struct RouteWorkerStop {
  explicit RouteWorkerStop(std::shared_ptr<detail::StopState> state);
  ~RouteWorkerStop();
  RouteWorkerStop(const RouteWorkerStop&) = delete;
  RouteWorkerStop& operator=(const RouteWorkerStop&) = delete;
  void set() noexcept;

  std::shared_ptr<detail::StopState> state;
};

// The relay workers of one Remote service: the relay they talk to and how
// they behave, and one stop signal per running worker behind the worker lock
// (never held together with the state lock). Destroying it stops every
// worker; each keeps its own copy of the config, so the task bridge outlives
// the workers that call it. Any thread.
class RouteWorkers {
 public:
  // The default config is the production relay with no task bridge.
  explicit RouteWorkers(RelayWorkerConfig config = {});
  RouteWorkers(const RouteWorkers&) = delete;
  RouteWorkers& operator=(const RouteWorkers&) = delete;

  // Fixed for the object's life: the HTTPS calls go to the same relay.
  const RelayWorkerConfig& config() const { return config_; }

  // Fails with the service's startup error when it has one. Starts missing
  // workers and stops those of routes no longer paired (all of them when
  // Remote is disabled); never waits for a connection. Main thread or any
  // task. Without a config, the object's own.
  Status sync(const std::shared_ptr<remote::RemoteService>& service, AppHandle& app, Runtime& runtime);
  Status sync(const std::shared_ptr<remote::RemoteService>& service, AppHandle& app, Runtime& runtime,
              const RelayWorkerConfig& config);

  // Stops one route's worker; a route without one is no error.
  void stop(const std::string& route_id);
  // Stops every worker; also happens when the object is destroyed.
  void cancel_all();

  // For tests: how many workers run, and one route's stop signal (null when none).
  std::size_t size() const;
  std::shared_ptr<const RouteWorkerStop> find(const std::string& route_id) const;

 private:
  RelayWorkerConfig config_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<RouteWorkerStop>> workers_;
};

}  // namespace velmora::relay
