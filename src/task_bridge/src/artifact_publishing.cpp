/*
 * Runs a route's artifact publication behind a per-route admission gate and away from the
 * scheduler threads. publish_artifacts first widens the request's stop check so that a stopping
 * runtime also ends the publication. It then waits for a PublicationGate slot, checks the stop
 * again, and runs the publisher on the local I/O pool; the slot is freed when the coroutine drops
 * it. The gate keeps each route's holder count and waiter queue under one mutex. A holder that
 * leaves hands its slot straight to the oldest waiter.
 */
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge_core.hpp"
#include "velmora/common/runtime_await.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::task_bridge::detail {

namespace net = boost::asio;

net::awaitable<PublicationGate::Slot> PublicationGate::enter(std::string route_id, std::size_t limit) {
  auto ex = co_await net::this_coro::executor;
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(mutex_);
    Route& route = routes_[route_id];
    // A limit of zero is treated as one, so a route always admits at least one holder.
    if (route.held < std::max<std::size_t>(limit, 1)) {
      ++route.held;
    } else {
      // The turn channel has room for one signal, so leave's try_send lands even if this waiter
      // has not suspended on async_receive yet.
      turn = std::make_shared<Turn>(ex, 1);
      route.waiting.push_back(turn);
    }
  }
  // A freed slot passes straight to the route's first waiter, so the count stays.
  if (turn) co_await turn->async_receive(net::as_tuple(net::use_awaitable));
  // The slot owns no object; its deleter only calls leave, and it captures this, so the gate must
  // outlive every slot it hands out.
  co_return Slot(nullptr, [this, route_id = std::move(route_id)](void*) { leave(route_id); });
}

void PublicationGate::leave(const std::string& route_id) {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(route_id);
  if (it == routes_.end()) return;
  Route& route = it->second;
  if (route.waiting.empty()) {
    // The route's entry is erased when its last holder leaves and no one waits, so routes_ only
    // holds routes with a live slot.
    if (--route.held == 0) routes_.erase(it);
    return;
  }
  route.waiting.front()->try_send(boost::system::error_code{});
  route.waiting.pop_front();
}

std::function<bool()> stopped_once_unpaired(const std::shared_ptr<BridgeCore>& core, std::string route_id) {
  return [weak = std::weak_ptr<BridgeCore>(core), route_id = std::move(route_id)] {
    auto shared = weak.lock();
    // Stops when the bridge core is gone or the route no longer has a device front.
    return !shared || !remote::get_device_front(*shared->inner, route_id);
  };
}

net::awaitable<std::vector<remote_protocol::event::ArtifactCreated>> publish_artifacts(
    std::shared_ptr<BridgeCore> core, ArtifactRequest request) {
  using Published = std::vector<remote_protocol::event::ArtifactCreated>;
  if (!core->artifacts) co_return Published{};
  // Without a runtime there is no gate and no pool: the publisher runs on the calling thread and
  // blocks it.
  if (!core->runtime) co_return core->artifacts->publish(request);
  Runtime* runtime = core->runtime;
  request.stopped = [runtime, asked = std::move(request.stopped)] {
    return runtime->stopping() || (asked && asked());
  };
  auto entering = core->publications.enter(request.route_id, core->timing.max_publications_per_route);
  const PublicationGate::Slot slot = co_await std::move(entering);
  // Whoever asked may have gone while it waited its turn.
  if (request.stopped()) co_return Published{};
  auto publishing = co_run_blocking(
      *runtime,
      [publisher = core->artifacts, request = std::move(request)] { return publisher->publish(request); },
      BlockingPool::local_io);
  co_return co_await std::move(publishing);
}

}  // namespace velmora::task_bridge::detail
