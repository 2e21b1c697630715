#include "velmora/relay/route_workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <unordered_set>

#include "relay_connection.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::relay {

RouteWorkerStop::RouteWorkerStop(std::shared_ptr<detail::StopState> s) : state(std::move(s)) {}

RouteWorkerStop::~RouteWorkerStop() {
  // Dropping the writing end closes the signal: the worker ends as if stopped.
  state->sender_gone.store(true);
  state->signal();
}

void RouteWorkerStop::set() noexcept {
  state->stop.store(true);
  state->signal();
}

namespace {

std::shared_ptr<RouteWorkerStop> spawn_route_worker(const std::shared_ptr<remote::RemoteInner>& inner,
                                                    const std::string& route_id, AppHandle& app,
                                                    Runtime& runtime, const RelayWorkerConfig& config) {
  // Each worker runs on its own strand: its reader and its loop share the socket.
  auto strand = boost::asio::make_strand(runtime.io());
  auto stop = std::make_shared<detail::StopState>(strand);
  detail::WorkerArgs args{inner, route_id, &app, &runtime, stop, config};
  boost::asio::co_spawn(strand, detail::run_relay_connection(std::move(args)), boost::asio::detached);
  return std::make_shared<RouteWorkerStop>(std::move(stop));
}

}  // namespace

Status sync_route_workers(const std::shared_ptr<remote::RemoteService>& service, AppHandle& app,
                          Runtime& runtime) {
  if (service->relay_config) return sync_route_workers(service, app, runtime, *service->relay_config);
  return sync_route_workers(service, app, runtime, RelayWorkerConfig{});
}

Status sync_route_workers(const std::shared_ptr<remote::RemoteService>& service, AppHandle& app,
                          Runtime& runtime, const RelayWorkerConfig& config) {
  if (const auto& error = service->startup_error()) return fail(*error);
  struct Snapshot {
    bool enabled = false;
    std::vector<std::string> routes;
  };
  auto snapshot = service->inner()->with_state([](remote::RemoteState& state) -> Result<Snapshot> {
    Snapshot s{state.persisted.enabled, {}};
    for (const auto& device : state.persisted.devices) s.routes.push_back(device.route_id);
    return s;
  });
  if (!snapshot) return std::move(snapshot).take_error();

  // The state lock is released; only now the worker lock is taken.
  std::lock_guard lock(service->worker_lock);
  auto& workers = service->workers;
  if (!snapshot->enabled) {
    for (auto& [route, stop] : workers) stop->set();
    workers.clear();
    return success();
  }
  const std::unordered_set<std::string> paired(snapshot->routes.begin(), snapshot->routes.end());
  for (auto it = workers.begin(); it != workers.end();) {
    if (!paired.contains(it->first)) {
      it->second->set();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& route : snapshot->routes) {
    if (!workers.contains(route))
      workers.emplace(route, spawn_route_worker(service->inner(), route, app, runtime, config));
  }
  return success();
}

void stop_route_worker(remote::RemoteService& service, const std::string& route_id) {
  std::lock_guard lock(service.worker_lock);
  auto it = service.workers.find(route_id);
  if (it == service.workers.end()) return;
  it->second->set();
  service.workers.erase(it);
}

void cancel_all_route_workers(remote::RemoteService& service) {
  std::lock_guard lock(service.worker_lock);
  for (auto& [route, stop] : service.workers) stop->set();
  service.workers.clear();
}

void remote_trace(std::string_view status) {
  if (std::getenv("VELMORA_REMOTE_TRACE") == nullptr) return;
  log_line(std::string("[velmora_remote_transport] ") + std::string(status));
}

}  // namespace velmora::relay
