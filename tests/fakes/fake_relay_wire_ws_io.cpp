/*
 * Reads, writes and closes WebSocket messages on the upgraded stream. accept_websocket must have
 * run first, since each call dereferences the WsPart it creates.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "fake_relay_wire_ws.hpp"

namespace velmora::relay::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::awaitable;
using net::use_awaitable;

awaitable<WireMessage> RelayConn::read_message() {
  auto& ws = impl_->ws->ws;
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, net::as_tuple(use_awaitable));
  WireMessage out;
  if (ec) {
    // After a failed read, reason() holds the code of the peer's close frame, or 0 when the read
    // ended without one.
    out.close_code = static_cast<std::uint16_t>(ws.reason().code);
    co_return out;
  }
  out.ok = true;
  out.text = beast::buffers_to_string(buffer.data());
  co_return out;
}

awaitable<bool> RelayConn::write_text(const std::string& text) {
  // Marks outgoing frames as text rather than binary.
  impl_->ws->ws.text(true);
  auto [ec, n] = co_await impl_->ws->ws.async_write(net::buffer(text), net::as_tuple(use_awaitable));
  co_return !ec;
}

awaitable<void> RelayConn::close_websocket(std::uint16_t code) {
  // Errors are ignored: the close is attempted once and the caller drops the connection
  // afterwards.
  co_await impl_->ws->ws.async_close(websocket::close_reason(code), net::as_tuple(use_awaitable));
}

}  // namespace velmora::relay::fakes
