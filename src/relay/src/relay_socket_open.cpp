#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_socket_impl.hpp"
#include "relay_support.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"

namespace velmora::relay::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::awaitable;
using net::use_awaitable;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::string_view kConnectPath = "/v1/connect";

}  // namespace

awaitable<Result<std::shared_ptr<RelaySocket>>> open_relay_socket(const WorkerArgs& a, RelayTls& tls,
                                                                  const std::string& token) {
  RelayHeaders headers;
  {
    SeedCopy seed(*a.inner);
    auto signed_headers =
        sign_relay_request("GET", kConnectPath, a.route_id, "desktop", "", token, seed.seed);
    if (!signed_headers) co_return std::move(signed_headers).take_error();
    headers = std::move(*signed_headers);
  }
  auto ex = co_await net::this_coro::executor;
  auto c = std::make_shared<RelaySocket>(ex, tls);
  WsStream& ws = c->impl_->ws;
  const RelayEndpoint& endpoint = a.config.endpoint;

  auto connect = [&]() -> awaitable<error_code> {
    if (auto ec = co_await connect_relay_tls(c, endpoint, a.config.connect_timeout)) co_return ec;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = a.config.connect_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(remote_protocol::MAX_RELAY_FRAME_BYTES);
    ws.write_buffer_bytes(131'072);
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
      req.set("Cache-Control", "no-store");
    }));
    auto [wec] = co_await ws.async_handshake(host_with_port(endpoint), std::string(kConnectPath),
                                             net::as_tuple(use_awaitable));
    co_return wec;
  };

  auto outcome = co_await (connect() || wait_stopped(a.stop));
  wipe(headers);
  if (outcome.index() == 1) co_return fail("Relay connection failed");
  if (std::get<0>(outcome)) co_return fail("Relay connection failed");
  ws.control_callback([raw = c.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) raw->control_seen = true;  // Beast answers pings itself
  });
  c->last_inbound = std::chrono::steady_clock::now();
  co_return c;
}

}  // namespace velmora::relay::detail
