// The Beast stream behind RelaySocket, shared by the units that drive it
// (TCP, the TLS stream's operations and the attempt's bounds in
// relay_socket_connect.cpp, the upgrade in relay_socket_open.cpp, reading,
// writing and closing in relay_socket.cpp), so none instantiates another's
// operations.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <string_view>

#include "relay_socket.hpp"

namespace velmora::relay::detail {

// TLS over a plain socket: the WebSocket keeps its own handshake timer, and
// the connect and TLS handshake are bounded by a guard that drops the socket.
// Beast's timed tcp_stream would add a timer to every operation and about a
// quarter to these units' compile cost.
//
// The WebSocket reaches the TLS stream through handlers of one erased type,
// so the TLS read, write and shutdown are compiled once (in
// relay_socket_connect.cpp) rather than once per WebSocket operation. Each
// call passes the first non-empty buffer of its sequence, all the TLS stream
// itself reads or writes per call.
class TlsLayer {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  TlsLayer(const executor_type& ex, boost::asio::ssl::context& ctx) : tls_(ex, ctx) {}

  executor_type get_executor() { return tls_.get_executor(); }
  next_layer_type& next_layer() { return tls_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler h, boost::asio::mutable_buffer b) { read_some(b, std::move(h)); }, handler,
        first_buffer<boost::asio::mutable_buffer>(buffers));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler h, boost::asio::const_buffer b) { write_some(b, std::move(h)); }, handler,
        first_buffer<boost::asio::const_buffer>(buffers));
  }
  // The WebSocket's closing: Beast's own for the TLS stream (close_notify,
  // then the socket's teardown).
  void teardown(boost::beast::role_type role, TeardownHandler handler);

 private:
  // The first non-empty buffer, or an empty one.
  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }
  void read_some(boost::asio::mutable_buffer buffer, IoHandler handler);
  void write_some(boost::asio::const_buffer buffer, IoHandler handler);
  next_layer_type tls_;
};

// Found by the WebSocket's closing through argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsLayer& layer, Handler&& handler) {
  boost::asio::async_initiate<Handler, void(boost::system::error_code)>(
      [&layer, role](TlsLayer::TeardownHandler h) { layer.teardown(role, std::move(h)); }, handler);
}

// The relay never offers permessage-deflate, so its code is left out.
using WsStream = boost::beast::websocket::stream<TlsLayer, false>;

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
