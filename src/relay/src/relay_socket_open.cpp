/*
 * Performs the WebSocket upgrade over an already connected TLS stream. It sets the stream's limits
 * and timeouts and adds the signed headers to the upgrade request through a decorator. After a
 * successful handshake it installs a control callback that marks control_seen for pings and pongs.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_socket_impl.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"

namespace velmora::relay::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::awaitable;
using net::use_awaitable;

// Beast's HTTP client alone in this unit: the connect and the attempt's
// bounds around it compile apart (relay_socket_connect.cpp).
awaitable<error_code> upgrade_relay_socket(std::shared_ptr<RelaySocket> socket, std::string host,
                                           const RelayHeaders& headers, std::chrono::milliseconds limit) {
  WsStream& ws = socket->impl_->ws;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limit;
  // With no idle timeout and no keep-alive pings, Beast never closes or probes a quiet connection
  // on its own.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // A message larger than the relay frame limit fails the read.
  ws.read_message_max(remote_protocol::MAX_RELAY_FRAME_BYTES);
  ws.write_buffer_bytes(131'072);
  ws.auto_fragment(false);
  // headers is captured by reference. That holds because the handshake that uses it is awaited
  // below, within the caller's lifetime of headers.
  ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
    req.set("Cache-Control", "no-store");
  }));
  auto [ec] = co_await ws.async_handshake(host, std::string(kRelayConnectPath), net::as_tuple(use_awaitable));
  if (ec) co_return ec;
  // A raw pointer is captured because the callback is stored in the stream the socket owns, and a
  // shared_ptr would form a cycle.
  ws.control_callback([raw = socket.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) raw->control_seen = true;  // Beast answers pings itself
  });
  co_return error_code{};
}

}  // namespace velmora::relay::detail
