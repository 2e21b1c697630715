// Velmora Remote as the application runs it: the Remote service, the task
// bridge that runs a phone's tasks, and the route workers that carry them
// through the relay. The shell builds one at start-up and keeps it as managed
// state; the pairing commands take it, since pairing, unpairing and switching
// Remote on or off bring the workers in line and the relay's HTTPS calls go
// to the relay those workers use.
#pragma once

#include <memory>
#include <utility>

#include "velmora/common/result.hpp"
// Declares the service, the app handle, the runtime and the task bridge too.
#include "velmora/relay/route_workers.hpp"

namespace velmora::pairing {

class RemoteRuntime {
 public:
  // The workers are started with `config`, whose bridge becomes `bridge`
  // (null: every event is refused). Starts no worker.
  RemoteRuntime(std::shared_ptr<remote::RemoteService> service,
                std::shared_ptr<task_bridge::TaskBridge> bridge, relay::RelayWorkerConfig config = {})
      : service_(std::move(service)),
        bridge_(std::move(bridge)),
        workers_(with_bridge(std::move(config), bridge_)) {}
  RemoteRuntime(const RemoteRuntime&) = delete;
  RemoteRuntime& operator=(const RemoteRuntime&) = delete;

  const std::shared_ptr<remote::RemoteService>& service() const { return service_; }
  relay::RouteWorkers& workers() { return workers_; }
  const relay::RouteWorkers& workers() const { return workers_; }

  // Brings the workers in line with the Remote state (see RouteWorkers::sync).
  Status sync_workers(AppHandle& app, Runtime& runtime) { return workers_.sync(service_, app, runtime); }

 private:
  static relay::RelayWorkerConfig with_bridge(relay::RelayWorkerConfig config,
                                              std::shared_ptr<task_bridge::TaskBridge> bridge) {
    config.bridge = std::move(bridge);
    return config;
  }

  // Destroyed in reverse: the workers stop first, then the bridge they call
  // and the service they read go.
  std::shared_ptr<remote::RemoteService> service_;
  std::shared_ptr<task_bridge::TaskBridge> bridge_;
  relay::RouteWorkers workers_;
};

}  // namespace velmora::pairing
