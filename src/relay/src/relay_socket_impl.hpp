// The Beast stream behind RelaySocket, shared by the two units that drive it
// (opening in relay_socket_open.cpp, reading, writing and closing in
// relay_socket.cpp), so neither instantiates the other's operations.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay_socket.hpp"

namespace velmora::relay::detail {

using WsStream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

class RelayTls {
 public:
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};

struct RelaySocket::Impl {
  Impl(const boost::asio::any_io_executor& ex, boost::asio::ssl::context& ctx) : ws(ex, ctx) {}
  WsStream ws;
};

}  // namespace velmora::relay::detail
