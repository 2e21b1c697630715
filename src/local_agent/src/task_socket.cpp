// The task WebSocket: its connect, reads and writes.
#include "velmora/local_agent/task_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "velmora/common/encoding.hpp"
#include "velmora/common/url.hpp"
#include "velmora/local_agent/local_event.hpp"
#include "velmora/remote_crypto/secret_text.hpp"

namespace velmora::local_agent {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::awaitable;
using net::use_awaitable;
using namespace net::experimental::awaitable_operators;

// A plain socket (the connect's time limit is the caller's race), and no
// permessage-deflate, which the server never offers: Beast's lightest stream.
struct TaskSocket::Impl {
  explicit Impl(const net::any_io_executor& ex) : ws(ex) {}
  // The false template argument turns permessage-deflate off; the stream owns the TCP socket that
  // drop and open_task_socket reach through get_lowest_layer.
  websocket::stream<net::ip::tcp::socket, false> ws;
};

TaskSocket::TaskSocket(const net::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}

TaskSocket::~TaskSocket() = default;

awaitable<TaskSocket::Read> TaskSocket::read(std::string& text) {
  auto& ws = impl_->ws;
  // Read straight into the caller's text: no second copy.
  auto buffer = net::dynamic_buffer(text);
  // dynamic_buffer appends, so the message lands after whatever text already held.
  auto [ec, n] = co_await ws.async_read(buffer, net::as_tuple(use_awaitable));
  // On any error, or on a binary message, text is emptied so no partial or binary bytes reach the
  // caller.
  if (ec || !ws.got_text()) text = std::string();
  // closed means the peer sent a close frame; eof means the TCP stream ended without one; any
  // other error is failed.
  if (ec == websocket::error::closed) co_return Read::closed;
  if (ec == net::error::eof) co_return Read::ended;
  if (ec) co_return Read::failed;
  co_return ws.got_text() ? Read::text : Read::other;
}

awaitable<bool> TaskSocket::write_text(const std::string& text) {
  // Text mode is set on every write, so each message goes out as a text frame.
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(net::buffer(text), net::as_tuple(use_awaitable));
  co_return !ec;
}

void TaskSocket::on_control(std::function<void(bool close)> callback) {
  impl_->ws.control_callback(
      [callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
        // Ping and pong frames pass false and a close frame true; the frame payload is ignored.
        callback(kind == websocket::frame_type::close);
      });
}

// Shutdown and close errors are ignored, so drop also works on a socket that never connected or is
// already closed.
void TaskSocket::drop() {
  error_code ignored;
  auto& tcp = beast::get_lowest_layer(impl_->ws);
  tcp.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  tcp.close(ignored);
}

Result<TaskSocketAddress> task_socket_address(const Endpoint& endpoint, const std::string& local_session_id) {
  // The URL is built only to be parsed and checked, and only the ws scheme passes, unlike
  // local_sidecar_endpoint, which also takes wss.
  const std::string url = endpoint.ws_base + "/ws/session/" + local_session_id + "?agent=tamsel";
  const auto parsed = parse_absolute_url(url);
  if (!parsed || parsed->scheme != "ws" || !parsed->host || parsed->host->empty())
    return fail("invalid local sidecar URL");
  TaskSocketAddress out;
  out.host = *parsed->host;
  // The brackets are stripped for the resolver, so "[::1]" becomes "::1", while host_header keeps
  // them.
  if (out.host.size() > 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  // A port of 0 resolves as 80, and host_header names a port only when the base gave one.
  out.port = std::to_string(parsed->port == 0 ? 80 : parsed->port);
  out.target = "/ws/session/" + local_session_id + "?agent=tamsel";
  out.host_header = *parsed->host + (parsed->port ? ":" + out.port : std::string());
  // The token travels in the subprotocol header after a fixed name; if the joined text cannot be a
  // header value, it is wiped before failing.
  out.protocols = remote::join_secret({"marrowgate, ", endpoint.api_token});
  if (!is_header_value(out.protocols)) {
    remote::wipe_text(out.protocols);
    return fail("invalid local sidecar token");
  }
  return out;
}

awaitable<Status> open_task_socket(TaskSocket& socket, TaskSocketAddress address,
                                   std::chrono::milliseconds timeout) {
  auto& ws = socket.impl_->ws;
  auto ex = co_await net::this_coro::executor;
  // The protocols carry the token: moved, never copied, and wiped however
  // this ends (Beast's own request keeps a copy out of reach).
  auto protocols = std::make_shared<std::string>(std::move(address.protocols));
  // Sharing the string lets the decorator's copy of the lambda read the same text this guard wipes
  // when the coroutine ends.
  const remote::WipeTextOnExit wipe_protocols(*protocols);
  auto attempt = [&]() -> awaitable<error_code> {
    net::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(address.host, address.port, net::as_tuple(use_awaitable));
    if (rec) co_return rec;
    auto [cec, ep] =
        co_await net::async_connect(beast::get_lowest_layer(ws), endpoints, net::as_tuple(use_awaitable));
    if (cec) co_return cec;
    // The message cap is set before the handshake, so every later read on this stream is bounded
    // by it.
    ws.read_message_max(LOCAL_EVENT_MAX_BYTES);
    ws.write_buffer_bytes(131'072);
    ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, *protocols);
    }));
    auto [hec] =
        co_await ws.async_handshake(address.host_header, address.target, net::as_tuple(use_awaitable));
    co_return hec;
  };
  auto limit = [&]() -> awaitable<void> {
    net::steady_timer t(ex, timeout);
    co_await t.async_wait(net::as_tuple(use_awaitable));
  };
  // The connect and handshake race the timer, and the first to finish decides; an outcome index of
  // 1 means the timer won.
  auto outcome = co_await (attempt() || limit());
  if (outcome.index() == 1 || std::get<0>(outcome)) co_return fail("local sidecar unavailable");
  // Once open, the stream has no handshake or idle timeout and sends no keep-alive pings, so the
  // caller decides when to drop it.
  ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  co_return success();
}

}  // namespace velmora::local_agent
