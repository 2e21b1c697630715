/*
 * Keeps one relay worker running per paired device route, in step with the remote service's
 * persisted state. sync copies the enabled flag and route ids under the state lock, then under the
 * worker lock stops workers whose routes are gone (or every worker when disabled) and spawns a
 * coroutine for each new route. Each worker shares a StopState with the handle kept in the map;
 * set() or destroying that handle signals the worker to end. remote_trace writes status lines only
 * when tracing is switched on in the environment.
 */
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

// The worker reads the flag through the shared StopState; signal() wakes it to notice the change.
void RouteWorkerStop::set() noexcept {
  state->stop.store(true);
  state->signal();
}

namespace {

std::shared_ptr<RouteWorkerStop> spawn_route_worker(const std::shared_ptr<remote::RemoteInner>& inner,
                                                    const std::string& route_id, AppHandle& app,
                                                    Runtime& runtime, const RelayWorkerConfig& config) {
  // Each worker runs on its own strand: its reader and its loop share the socket.
  // What completes for it (a runner's ring, a read) runs next on the thread
  // that completed it, instead of waking another thread to take it over.
  auto strand = boost::asio::prefer(boost::asio::make_strand(runtime.io()),
                                    boost::asio::execution::relationship.continuation);
  auto stop = std::make_shared<detail::StopState>(strand);
  detail::WorkerArgs args{inner, route_id, &app, &runtime, stop, config};
  boost::asio::co_spawn(strand, detail::run_relay_connection(std::move(args)), boost::asio::detached);
  // The returned handle and the worker's args share the same StopState, so erasing the handle from
  // the map still reaches the worker.
  return std::make_shared<RouteWorkerStop>(std::move(stop));
}

}  // namespace

RouteWorkers::RouteWorkers(RelayWorkerConfig config) : config_(std::move(config)) {}

Status RouteWorkers::sync(const std::shared_ptr<remote::RemoteService>& service, AppHandle& app,
                          Runtime& runtime) {
  // Uses the config given at construction; the other overload applies its config only to workers
  // it spawns, and running workers keep theirs.
  return sync(service, app, runtime, config_);
}

Status RouteWorkers::sync(const std::shared_ptr<remote::RemoteService>& service, AppHandle& app,
                          Runtime& runtime, const RelayWorkerConfig& config) {
  // A startup error returns before any worker is touched.
  if (const auto& error = service->startup_error()) return fail(*error);
  struct Snapshot {
    bool enabled = false;
    std::vector<std::string> routes;
  };
  // Copying just the flag and route ids lets the state lock go before the worker lock is taken, so
  // the two are never held together.
  auto snapshot = service->inner()->with_state([](remote::RemoteState& state) -> Result<Snapshot> {
    Snapshot s{state.persisted.enabled, {}};
    for (const auto& device : state.persisted.devices) s.routes.push_back(device.route_id);
    return s;
  });
  if (!snapshot) return std::move(snapshot).take_error();

  // The state lock is released; only now the worker lock is taken.
  std::lock_guard lock(lock_);
  if (!snapshot->enabled) {
    for (auto& [route, stop] : workers_) stop->set();
    workers_.clear();
    return success();
  }
  const std::unordered_set<std::string> paired(snapshot->routes.begin(), snapshot->routes.end());
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!paired.contains(it->first)) {
      it->second->set();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // Running workers are left as they are. Example: workers {a, b} and routes [b, c]: a is stopped
  // and erased, b kept, c spawned.
  for (const auto& route : snapshot->routes) {
    if (!workers_.contains(route))
      workers_.emplace(route, spawn_route_worker(service->inner(), route, app, runtime, config));
  }
  return success();
}

void RouteWorkers::stop(const std::string& route_id) {
  std::lock_guard lock(lock_);
  auto it = workers_.find(route_id);
  // An unknown route is a no-op.
  if (it == workers_.end()) return;
  it->second->set();
  workers_.erase(it);
}

void RouteWorkers::cancel_all() {
  std::lock_guard lock(lock_);
  for (auto& [route, stop] : workers_) stop->set();
  workers_.clear();
}

std::size_t RouteWorkers::size() const {
  std::lock_guard lock(lock_);
  return workers_.size();
}

std::shared_ptr<const RouteWorkerStop> RouteWorkers::find(const std::string& route_id) const {
  std::lock_guard lock(lock_);
  auto it = workers_.find(route_id);
  // A caller holding the returned pointer keeps the handle, and so its destructor's stop signal,
  // alive after the map drops it.
  return it == workers_.end() ? nullptr : it->second;
}

void remote_trace(std::string_view status) {
  // Any value of the variable enables tracing; only its absence silences it.
  if (std::getenv("VELMORA_REMOTE_TRACE") == nullptr) return;
  log_line(std::string("[velmora_remote_transport] ") + std::string(status));
}

}  // namespace velmora::relay
