// The fake relay's inside, shared by its units (connections, the relay paths
// and the script in fake_relay.cpp, the handler's HTTP paths, the WebSocket
// session). Beast stays behind RelayConn (fake_relay_wire.hpp). Test code only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_relay.hpp"
#include "fake_relay_wire.hpp"

namespace velmora::relay::fakes {

namespace net = boost::asio;

// A route's open WebSocket, as its session sees it (fake_relay_session.cpp).
struct Session;

struct RouteRecord {
  std::string token;
  TestBytes identity_key;
  std::shared_ptr<Session> session;
  int sessions = 0;
  std::vector<std::string> received;
  std::vector<std::chrono::steady_clock::time_point> received_at;
  int pings = 0;
  std::vector<std::uint16_t> close_codes;  // from the desktop's close frames
};

// Coroutines hold a plain pointer: the io_context inside Impl owns their
// frames, so a shared pointer back to Impl would keep both alive forever.
struct FakeRelay::Impl {
  net::io_context io;
  net::ssl::context tls{net::ssl::context::tls_server};
  net::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  TestTlsMaterial material = TestTlsMaterial::make();

  mutable std::mutex mutex;
  std::map<std::string, RouteRecord> routes;
  std::vector<Request> requests;
  std::set<std::string> nonces;
  int status_code = 200;
  std::string status_body = R"({"protocol_version":1,"status":"active"})";
  int upgrade_refusal = 0;
  AcceptMode accept_mode = AcceptMode::accept;
  bool answer_pings = true;
  bool stall_tls = false;
  bool stall_upgrade = false;
  std::vector<std::shared_ptr<net::ip::tcp::socket>> stalled;
  HttpHandler http_handler;
  std::vector<HttpRequest> http_requests;
  // Runs the HTTP handlers; declared after `io` so it goes first.
  net::thread_pool handler_pool{4};

  void start();
  static net::awaitable<void> accept_loop(Impl* self);
  // The relay's side of request signing, written from the wire format.
  bool authenticate(const WireRequest& req, std::string& route_id);
  // TLS, one request, then the route status, the WebSocket or the handler.
  static net::awaitable<void> serve(Impl* self, net::ip::tcp::socket socket);

  // fake_relay_http.cpp: every other path, answered by the test's handler.
  static net::awaitable<RawReply> run_handler(HttpHandler handler, HttpRequest request);
  static net::awaitable<void> serve_http(Impl* self, RelayConn& conn, WireRequest req, std::string route_id,
                                         bool authenticated);

  // fake_relay_session.cpp: the route's WebSocket upgrade and its messages.
  static net::awaitable<void> serve_websocket(Impl* self, RelayConn& conn, std::string route_id);
};

}  // namespace velmora::relay::fakes
