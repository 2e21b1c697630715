// RelayConn's inside, shared by its units: TLS and HTTP in
// fake_relay_wire.cpp, the WebSocket in fake_relay_wire_ws*.cpp (each Beast's
// heaviest templates in a unit of its own). Test code only.
#pragma once

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fake_relay_wire.hpp"

namespace velmora::relay::fakes {

// A plain socket under TLS: the deadline is a timer of its own that closes it.
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The WebSocket the TLS stream moves into on the upgrade.
struct WsPart;
struct WsPartDeleter {
  void operator()(WsPart* part) const;
};

struct RelayConn::Impl {
  Impl(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx)
      : deadline(socket.get_executor()), tls(std::move(socket), ctx) {}
  boost::asio::steady_timer deadline;
  TlsStream tls;  // moved into `ws` by the upgrade
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::unique_ptr<WsPart, WsPartDeleter> ws;
};

}  // namespace velmora::relay::fakes
