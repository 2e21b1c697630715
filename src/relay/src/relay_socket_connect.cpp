/*
 * Holds the TLS half of the relay connection: TlsLayer's type-erased reads, writes and teardown
 * are instantiated here, make_relay_tls builds the shared client context, and connect_relay_tls
 * resolves, connects and completes the TLS handshake under a guard timer. open_relay_socket signs
 * the upgrade headers, runs the connect step and then the upgrade, and races the whole attempt
 * against the worker's stop signal. The guard ends work by dropping the socket, and the stop race
 * ends it by abandoning the attempt. Any failure reaches the caller as one generic error, and the
 * signed headers are wiped on every path after the race.
 */
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay_socket_impl.hpp"
#include "relay_support.hpp"

namespace velmora::relay::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using net::awaitable;
using net::use_awaitable;
using namespace net::experimental::awaitable_operators;

void TlsLayer::read_some(net::mutable_buffer buffer, IoHandler handler) {
  tls_.async_read_some(buffer, std::move(handler));
}

void TlsLayer::write_some(net::const_buffer buffer, IoHandler handler) {
  tls_.async_write_some(buffer, std::move(handler));
}

// Bound to the socket's executor, the one its callers run on: Beast's
// teardown posts to the handler's executor, which the erased handler's own
// executor type does not support.
void TlsLayer::teardown(beast::role_type role, TeardownHandler handler) {
  beast::async_teardown(role, tls_, net::bind_executor(tls_.get_executor(), std::move(handler)));
}

std::shared_ptr<RelayTls> make_relay_tls(const RelayEndpoint& endpoint) {
  auto tls = std::make_shared<RelayTls>();
  // Peers must present a chain the context can verify. The host name check is added per connection
  // in connect_relay_tls.
  tls->context.set_verify_mode(net::ssl::verify_peer);
  error_code ec;
  // Errors from loading the system store or the extra CA are ignored and the context is returned
  // regardless. Under verify_peer, a handshake without a usable anchor then fails.
  tls->context.set_default_verify_paths(ec);  // the system CA store
  if (!endpoint.extra_ca_pem.empty())
    tls->context.add_certificate_authority(
        net::buffer(endpoint.extra_ca_pem.data(), endpoint.extra_ca_pem.size()), ec);
  return tls;
}

// In a unit of its own, apart from the WebSocket upgrade, so neither unit
// compiles the other's operations.
awaitable<error_code> connect_relay_tls(std::shared_ptr<RelaySocket> socket, const RelayEndpoint& endpoint,
                                        std::chrono::milliseconds limit) {
  WsStream& ws = socket->impl_->ws;
  auto ex = ws.get_executor();
  net::ip::tcp::resolver resolver(ex);
  // Resolution runs before the guard starts, so the limit bounds only the connect and the TLS
  // handshake.
  auto [rec, results] = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                                        net::as_tuple(use_awaitable));
  if (rec) co_return rec;
  // Destroyed with this frame, the guard also ends when the caller stops it.
  net::steady_timer guard(ex, limit);
  // The handler succeeds only when the limit elapses. drop then makes the pending connect or
  // handshake fail.
  guard.async_wait([socket](error_code ec) {
    if (!ec) socket->drop();
  });
  auto& tcp = beast::get_lowest_layer(ws);
  auto [cec, ep] = co_await net::async_connect(tcp, results, net::as_tuple(use_awaitable));
  if (cec) co_return cec;
  // Disables Nagle's delay, so small WebSocket frames go out at once.
  tcp.set_option(net::ip::tcp::no_delay(true));
  auto& tls = ws.next_layer().next_layer();
  SSL* ssl = tls.native_handle();
  // Sets the server name sent in the TLS hello. A failure ends the attempt before any handshake
  // bytes are sent.
  if (!SSL_set_tlsext_host_name(ssl, endpoint.host.c_str())) co_return net::error::invalid_argument;
  tls.set_verify_callback(net::ssl::host_name_verification(endpoint.host));
  auto [hec] = co_await tls.async_handshake(net::ssl::stream_base::client, net::as_tuple(use_awaitable));
  if (hec) co_return hec;
  // cancel returns how many waits it cancelled. Zero means the guard already fired and drop ran,
  // so even a handshake that just succeeded is reported as timed out.
  if (guard.cancel() == 0) co_return net::error::timed_out;  // dropped as the handshake ended
  co_return error_code{};
}

awaitable<Result<std::shared_ptr<RelaySocket>>> open_relay_socket(const WorkerArgs& a, RelayTls& tls,
                                                                  const std::string& token) {
  RelayHeaders headers;
  {
    // The seed copy lives only in this block, so it is wiped as soon as signing returns.
    SeedCopy seed(*a.inner);
    auto signed_headers =
        sign_relay_request("GET", kRelayConnectPath, a.route_id, "desktop", "", token, seed.seed);
    // A signing error is passed through unchanged, before any socket exists.
    if (!signed_headers) co_return std::move(signed_headers).take_error();
    headers = std::move(*signed_headers);
  }
  auto ex = co_await net::this_coro::executor;
  auto c = std::make_shared<RelaySocket>(ex, tls);
  const RelayEndpoint& endpoint = a.config.endpoint;

  auto connect = [&]() -> awaitable<error_code> {
    // connect_timeout bounds the TLS step and the upgrade handshake separately, so one attempt can
    // take about twice that plus the DNS time.
    if (auto ec = co_await connect_relay_tls(c, endpoint, a.config.connect_timeout)) co_return ec;
    co_return co_await upgrade_relay_socket(c, host_with_port(endpoint), headers, a.config.connect_timeout);
  };

  // Index 0 means connect finished, well or not, and the stop wait was cancelled. Index 1 means
  // the stop won and connect was abandoned.
  auto outcome = co_await (connect() || wait_stopped(a.stop));
  // The cancelled stop wait leaves the bell refusing rings, so it is rearmed here.
  if (outcome.index() == 0) a.stop->rearm();
  wipe(headers);
  // A stop and a failed step give the same message.
  if (outcome.index() == 1) co_return fail("Relay connection failed");
  if (std::get<0>(outcome)) co_return fail("Relay connection failed");
  // Reset so that silence is measured from the open connection, not from construction.
  c->last_inbound = std::chrono::steady_clock::now();
  co_return c;
}

}  // namespace velmora::relay::detail
