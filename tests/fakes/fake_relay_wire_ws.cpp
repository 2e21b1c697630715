#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fake_relay_wire_impl.hpp"

namespace velmora::relay::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::awaitable;
using net::use_awaitable;

// The relay never offers permessage-deflate, so its code is left out.
struct WsPart {
  explicit WsPart(TlsStream&& tls) : ws(std::move(tls)) {}
  websocket::stream<TlsStream, false> ws;
};

void WsPartDeleter::operator()(WsPart* part) const { delete part; }

awaitable<bool> RelayConn::accept_websocket(std::size_t read_message_max) {
  impl_->ws.reset(new WsPart(std::move(impl_->tls)));
  impl_->ws->ws.read_message_max(read_message_max);
  auto [ec] = co_await impl_->ws->ws.async_accept(impl_->request, net::as_tuple(use_awaitable));
  co_return !ec;
}

awaitable<WireMessage> RelayConn::read_message() {
  auto& ws = impl_->ws->ws;
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, net::as_tuple(use_awaitable));
  WireMessage out;
  if (ec) {
    out.close_code = static_cast<std::uint16_t>(ws.reason().code);
    co_return out;
  }
  out.ok = true;
  out.text = beast::buffers_to_string(buffer.data());
  co_return out;
}

awaitable<bool> RelayConn::write_text(const std::string& text) {
  impl_->ws->ws.text(true);
  auto [ec, n] = co_await impl_->ws->ws.async_write(net::buffer(text), net::as_tuple(use_awaitable));
  co_return !ec;
}

awaitable<void> RelayConn::close_websocket(std::uint16_t code) {
  co_await impl_->ws->ws.async_close(websocket::close_reason(code), net::as_tuple(use_awaitable));
}

void RelayConn::drop() {
  boost::system::error_code ignored;
  if (impl_->ws) beast::get_lowest_layer(impl_->ws->ws).close(ignored);
  else impl_->tls.lowest_layer().close(ignored);
}

}  // namespace velmora::relay::fakes
