/*
 * Implements RelayConn's TLS and HTTP half over Beast: handshake, one request, then a response,
 * raw bytes, a wait for the client to leave, or a TLS shutdown. The parsed request stays in Impl
 * for the response's HTTP version and for the WebSocket upgrade. A separate deadline timer bounds
 * whatever operation follows it by closing the socket.
 */
#include "fake_relay_wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "fake_relay_wire_impl.hpp"

namespace velmora::relay::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::awaitable;
using net::use_awaitable;

std::string WireRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (beast::iequals(key, name)) return value;
  return {};
}

RelayConn::RelayConn(net::ip::tcp::socket socket, net::ssl::context& tls)
    : impl_(std::make_shared<Impl>(std::move(socket), tls)) {}

RelayConn::~RelayConn() = default;

void RelayConn::expires_after(std::chrono::seconds limit) {
  // Resetting the expiry aborts any earlier wait, whose handler then sees an error and returns, so
  // only the latest limit applies.
  impl_->deadline.expires_after(limit);
  // The timer holds Impl only weakly, so a deadline firing after the connection is gone does
  // nothing.
  impl_->deadline.async_wait([weak = std::weak_ptr<Impl>(impl_)](boost::system::error_code ec) {
    auto impl = weak.lock();
    if (ec || !impl) return;
    boost::system::error_code ignored;
    impl->tls.lowest_layer().close(ignored);  // ends the operation under way
  });
}

void RelayConn::expires_never() { impl_->deadline.cancel(); }

awaitable<bool> RelayConn::handshake() {
  auto [ec] =
      co_await impl_->tls.async_handshake(net::ssl::stream_base::server, net::as_tuple(use_awaitable));
  co_return !ec;
}

awaitable<std::optional<WireRequest>> RelayConn::read_request() {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // The limit is 256 MiB, so large artifact uploads are not cut off.
  parser.body_limit(std::uint64_t{256} << 20);  // room for artifact uploads
  auto [ec, n] = co_await http::async_read(impl_->tls, buffer, parser, net::as_tuple(use_awaitable));
  if (ec) co_return std::nullopt;
  // Kept in Impl because write_response takes its HTTP version and accept_websocket upgrades from
  // it.
  impl_->request = parser.release();
  auto& req = impl_->request;
  WireRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = req.version();
  for (const auto& field : req) out.headers.emplace_back(field.name_string(), field.value());
  out.body = std::move(req.body());  // the upgrade needs no body
  out.websocket_upgrade = websocket::is_upgrade(req);
  co_return out;
}

awaitable<void> RelayConn::write_response(int status, const std::string& content_type,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          std::string body) {
  // The reply uses the request's HTTP version, so read_request must run first.
  http::response<http::string_body> res{static_cast<http::status>(status), impl_->request.version()};
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  for (const auto& [name, value] : headers) res.insert(name, value);
  res.body() = std::move(body);
  res.prepare_payload();
  // Sends Connection: close, since each connection serves exactly one request.
  res.keep_alive(false);
  co_await http::async_write(impl_->tls, res, net::as_tuple(use_awaitable));
}

awaitable<void> RelayConn::write_raw(const std::string& bytes) {
  co_await net::async_write(impl_->tls, net::buffer(bytes), net::as_tuple(use_awaitable));
}

awaitable<void> RelayConn::read_until_closed() {
  beast::flat_buffer more;
  // Nothing is expected in this request; the read simply ends with an error when the client closes
  // or the deadline fires.
  http::request<http::string_body> never;
  co_await http::async_read(impl_->tls, more, never, net::as_tuple(use_awaitable));
}

// Errors are dropped: a client that has already left only ends the shutdown early.
awaitable<void> RelayConn::shutdown() { co_await impl_->tls.async_shutdown(net::as_tuple(use_awaitable)); }

}  // namespace velmora::relay::fakes
