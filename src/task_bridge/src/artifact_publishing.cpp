#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge_core.hpp"
#include "velmora/common/runtime_await.hpp"

namespace velmora::task_bridge::detail {

namespace net = boost::asio;

net::awaitable<PublicationGate::Slot> PublicationGate::enter(std::size_t limit) {
  auto ex = co_await net::this_coro::executor;
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(mutex_);
    if (held_ < std::max<std::size_t>(limit, 1)) {
      ++held_;
    } else {
      turn = std::make_shared<Turn>(ex, 1);
      waiting_.push_back(turn);
    }
  }
  // A freed slot passes straight to the first waiter, so the count stays.
  if (turn) co_await turn->async_receive(net::as_tuple(net::use_awaitable));
  co_return Slot(nullptr, [this](void*) { leave(); });
}

void PublicationGate::leave() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    --held_;
    return;
  }
  waiting_.front()->try_send(boost::system::error_code{});
  waiting_.pop_front();
}

net::awaitable<std::vector<remote_protocol::event::ArtifactCreated>> publish_artifacts(
    std::shared_ptr<BridgeCore> core, ArtifactRequest request) {
  using Published = std::vector<remote_protocol::event::ArtifactCreated>;
  if (!core->artifacts) co_return Published{};
  if (!core->runtime) co_return core->artifacts->publish(request);
  Runtime* runtime = core->runtime;
  request.stopped = [runtime, asked = std::move(request.stopped)] {
    return runtime->stopping() || (asked && asked());
  };
  auto entering = core->publications.enter(core->timing.max_publications);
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
