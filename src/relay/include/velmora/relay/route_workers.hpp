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
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/remote_state/envelope.hpp"

namespace velmora {
class AppHandle;
class Runtime;
}  // namespace velmora

namespace velmora::remote {
class RemoteService;
}

namespace velmora::task_bridge {
class TaskBridge;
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

// Where the relay is. Only the paths are fixed; tests point it at 127.0.0.1.
struct RelayEndpoint {
  std::string host{DEFAULT_RELAY_HOST};
  std::uint16_t port = 443;
  // Extra trusted CA certificates (PEM) on top of the system store; empty in
  // production. Host names are always verified.
  std::string extra_ca_pem;
};

// Opens an incoming envelope of the route's phone.
using EnvelopeOpener = std::function<Result<remote::OpenedEnvelope>(const remote::PersistedDevice& device,
                                                                    const RelayCiphertext& frame)>;

// Everything a worker uses besides the service. Copied into each worker.
struct RelayWorkerConfig {
  RelayEndpoint endpoint;
  std::shared_ptr<task_bridge::TaskBridge> bridge;  // null: every event is refused
  EnvelopeOpener open;                              // null: the Remote envelope with the desktop keys
  std::chrono::milliseconds backoff_unit{1'000};    // one back-off "second"
  std::chrono::milliseconds heartbeat_period{20'000};
  // No inbound message for this long ends the connection ("heartbeat_timeout").
  std::chrono::milliseconds silence_limit{65'000};
  std::chrono::milliseconds connect_timeout{15'000};  // TCP + TLS + upgrade
  std::chrono::milliseconds status_timeout{10'000};
  // Observer of every back-off wait, in back-off seconds (tests).
  std::function<void(const std::string& route_id, unsigned seconds)> on_backoff;
  // Observer of a worker's end, after it marked its route offline (tests).
  std::function<void(const std::string& route_id)> on_exit;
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

// With VELMORA_REMOTE_TRACE set (any value) writes
// "[velmora_remote_transport] <status>" to standard error. Any thread.
void remote_trace(std::string_view status);

}  // namespace velmora::relay
