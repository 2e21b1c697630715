// The Beast stream behind RelaySocket, shared by the units that drive it
// (TCP, TLS and the attempt's bounds in relay_socket_connect.cpp, the upgrade
// in relay_socket_open.cpp, reading, writing and closing in relay_socket.cpp),
// so none instantiates another's operations.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay_socket.hpp"

namespace velmora::relay::detail {

// TLS over a plain socket: the WebSocket keeps its own handshake timer, and
// the connect and TLS handshake are bounded by a guard that drops the socket.
// Beast's timed tcp_stream would add a timer to every operation and about a
// quarter to these units' compile cost. The relay never offers
// permessage-deflate, so its code is left out.
using WsStream =
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>, false>;

inline constexpr std::string_view kRelayConnectPath = "/v1/connect";

class RelayTls {
 public:
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};

struct RelaySocket::Impl {
  Impl(const boost::asio::any_io_executor& ex, boost::asio::ssl::context& ctx) : ws(ex, ctx) {}
  WsStream ws;
};

}  // namespace velmora::relay::detail
