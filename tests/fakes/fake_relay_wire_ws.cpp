/*
 * Moves the TLS stream into the WebSocket and accepts the stored request's upgrade. drop() closes
 * whichever of the two holds the socket at that moment. The deleter is defined here, where WsPart
 * is complete.
 */
#include "fake_relay_wire_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::relay::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::awaitable;
using net::use_awaitable;

void WsPartDeleter::operator()(WsPart* part) const { delete part; }

awaitable<bool> RelayConn::accept_websocket(std::size_t read_message_max) {
  // From here on impl_->tls is moved-from, so all later I/O must go through ws.
  impl_->ws.reset(new WsPart(std::move(impl_->tls)));
  impl_->ws->ws.read_message_max(read_message_max);
  auto [ec] = co_await impl_->ws->ws.async_accept(impl_->request, net::as_tuple(use_awaitable));
  co_return !ec;
}

void RelayConn::drop() {
  boost::system::error_code ignored;
  if (impl_->ws) beast::get_lowest_layer(impl_->ws->ws).close(ignored);
  else impl_->tls.lowest_layer().close(ignored);
}

}  // namespace velmora::relay::fakes
