#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge_core.hpp"
#include "velmora/common/runtime.hpp"

namespace velmora::task_bridge::detail {

namespace net = boost::asio;

net::awaitable<std::vector<relay::event::ArtifactCreated>> publish_artifacts(std::shared_ptr<BridgeCore> core,
                                                                             ArtifactRequest request) {
  if (!core->artifacts) co_return std::vector<relay::event::ArtifactCreated>{};
  if (!core->runtime) co_return core->artifacts->publish(request);
  using Done = net::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Shared {
    explicit Shared(const net::any_io_executor& ex) : done(ex, 1) {}
    Done done;
    std::vector<relay::event::ArtifactCreated> published;
  };
  auto shared = std::make_shared<Shared>(co_await net::this_coro::executor);
  core->runtime->spawn_blocking([shared, publisher = core->artifacts, request = std::move(request)] {
    shared->published = publisher->publish(request);
    shared->done.try_send(boost::system::error_code{});
  });
  co_await shared->done.async_receive(net::as_tuple(net::use_awaitable));
  co_return std::move(shared->published);
}

}  // namespace velmora::task_bridge::detail
