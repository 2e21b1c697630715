/*
 * Connects a blocking Beast WebSocket, over TLS over TCP, to the relay on loopback, with every
 * Boost object held inside Impl. The constructor runs its steps in a fixed order: trust the CA,
 * connect, optionally set no-delay, do the TLS handshake, then the upgrade carrying the signed
 * headers. Any failing step throws, which open turns into null. Afterwards round_trip throws on
 * error, while send and read report failure through their return values.
 */
#include "relay_floor_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <exception>

namespace velmora::relay {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

struct FloorClient::Impl {
  net::io_context io;
  net::ssl::context tls{net::ssl::context::tls_client};
  // Declared after io and tls because it is built from both.
  websocket::stream<net::ssl::stream<net::ip::tcp::socket>, false> ws{io, tls};
};

FloorClient::FloorClient(std::uint16_t port, const std::string& ca_pem, const RelayHeaders& headers)
    : FloorClient(port, ca_pem, headers, Options{}) {}

FloorClient::FloorClient(std::uint16_t port, const std::string& ca_pem, const RelayHeaders& headers,
                         Options options)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  // With verify_peer, the TLS handshake fails unless the relay's certificate chain leads to
  // ca_pem.
  impl_->tls.add_certificate_authority(net::buffer(ca_pem));
  impl_->tls.set_verify_mode(net::ssl::verify_peer);
  net::ip::tcp::resolver resolver(impl_->io);
  net::connect(boost::beast::get_lowest_layer(ws), resolver.resolve("127.0.0.1", std::to_string(port)));
  if (options.no_delay) boost::beast::get_lowest_layer(ws).set_option(net::ip::tcp::no_delay(true));
  ws.next_layer().handshake(net::ssl::stream_base::client);
  // Set before the upgrade so the signed headers go out with it; headers is captured by value.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
    for (const auto& [n, v] : headers) r.set(n, v);
  }));
  ws.handshake("127.0.0.1", "/v1/connect");
  // Every later write goes out as a text message.
  ws.text(true);
  if (!options.auto_fragment) ws.auto_fragment(false);
}

std::unique_ptr<FloorClient> FloorClient::open(std::uint16_t port, const std::string& ca_pem,
                                               const RelayHeaders& headers, Options options) {
  try {
    // Uses new because this constructor is private; catching std::exception also catches the
    // system_error that Beast throws.
    return std::unique_ptr<FloorClient>(new FloorClient(port, ca_pem, headers, options));
  } catch (const std::exception&) {
    return nullptr;
  }
}

FloorClient::~FloorClient() = default;

void FloorClient::round_trip() {
  impl_->ws.write(net::buffer(std::string_view("velmora.ping")));
  boost::beast::flat_buffer buffer;
  impl_->ws.read(buffer);
}

bool FloorClient::send(std::string_view text) {
  boost::system::error_code ec;
  impl_->ws.write(net::buffer(text), ec);
  return !ec;
}

std::optional<std::string> FloorClient::read() {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  impl_->ws.read(buffer, ec);
  if (ec) return std::nullopt;
  return boost::beast::buffers_to_string(buffer.data());
}

}  // namespace velmora::relay
