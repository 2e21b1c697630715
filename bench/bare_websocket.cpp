/*
 * Implements both bench peers with Beast's blocking calls, each on a private io_context. The
 * client connects, handshakes, writes and reads on the caller's thread. The sink binds an
 * ephemeral loopback port when constructed and serves a single connection on its own thread,
 * counting message bytes until "turn_done". wait() and the destructor both join that thread before
 * `received` is read.
 */
#include "bare_websocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <thread>

namespace velmora::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {net::ip::make_address("127.0.0.1"), port}; }

}  // namespace

// `io` must be declared before `ws`, because the stream is built from it and members initialize in
// declaration order.
struct BareWebSocketClient::Impl {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

BareWebSocketClient::BareWebSocketClient() : impl_(std::make_unique<Impl>()) {}

BareWebSocketClient::~BareWebSocketClient() = default;

bool BareWebSocketClient::connect(std::uint16_t port, std::string_view target,
                                  const std::optional<std::string>& subprotocol) {
  auto& ws = impl_->ws;
  boost::system::error_code ec;
  ws.next_layer().connect(loopback(port), ec);
  if (ec) return false;
  if (subprotocol) {
    // Adds the Sec-WebSocket-Protocol header to the upgrade request; the lambda holds its own copy
    // of the protocol string.
    ws.set_option(websocket::stream_base::decorator([protocol = *subprotocol](websocket::request_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, protocol);
    }));
  }
  ws.handshake("127.0.0.1", target, ec);
  return !ec;
}

bool BareWebSocketClient::write(std::string_view text) {
  boost::system::error_code ec;
  impl_->ws.write(net::buffer(text), ec);
  return !ec;
}

// A fresh buffer on each call, so each result is exactly one whole message.
std::optional<std::string> BareWebSocketClient::read() {
  beast::flat_buffer b;
  boost::system::error_code ec;
  impl_->ws.read(b, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(b.data());
}

void BareWebSocketClient::close() {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

struct BareWebSocketSink::Impl {
  net::io_context io;
  // Port 0 lets the system choose a free port; `port` is declared after `acceptor`, so it reads an
  // already bound endpoint.
  tcp::acceptor acceptor{io, loopback(0)};
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::size_t received = 0;
  std::thread thread;

  void run() {
    net::io_context sio;
    tcp::socket socket(sio);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    for (;;) {
      beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) return;
      const std::string text = beast::buffers_to_string(b.data());
      // The bytes of the terminating message itself are never added.
      if (text.find("turn_done") != std::string::npos) return;
      received += text.size();
    }
  }
};

BareWebSocketSink::BareWebSocketSink() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] { impl_->run(); });
}

BareWebSocketSink::~BareWebSocketSink() {
  if (!impl_->thread.joinable()) return;
  // A connection that closes at once ends an accept still waiting; a sink
  // that accepted already ends when its peer, gone by now, closed.
  net::io_context io;
  tcp::socket unblock(io);
  boost::system::error_code ec;
  unblock.connect(loopback(port()), ec);
  unblock.close(ec);
  impl_->thread.join();
}

std::uint16_t BareWebSocketSink::port() const { return impl_->port; }

std::size_t BareWebSocketSink::wait() {
  // The join comes before the read, so the count is final; a second call skips the join and
  // returns the same count.
  if (impl_->thread.joinable()) impl_->thread.join();
  return impl_->received;
}

}  // namespace velmora::bench
