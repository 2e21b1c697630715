// The fake relay's inside, shared by its units (connections and the relay
// paths, the handler's HTTP paths, the WebSocket upgrade, the WebSocket
// session), so no one unit instantiates every Beast operation. Test code only.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_relay.hpp"

namespace velmora::relay::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::use_awaitable;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;

constexpr std::string_view kCloseMarker =
    "\x01"
    "close:";
using Outbox = net::experimental::concurrent_channel<void(error_code, std::string)>;

struct Session {
  explicit Session(const net::any_io_executor& ex) : outbox(ex, 1024) {}
  Outbox outbox;  // texts to send; a text starting with "\x01close:" closes
};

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
  static std::string header_value(const http::request<http::string_body>& req, std::string_view name);
  // The relay's side of request signing, written from the wire format.
  bool authenticate(const http::request<http::string_body>& req, std::string& route_id);
  // TLS, one request, then the route status, the WebSocket or the handler.
  static net::awaitable<void> serve(Impl* self, net::ip::tcp::socket socket);

  // fake_relay_http.cpp: every other path, answered by the test's handler.
  static net::awaitable<RawReply> run_handler(HttpHandler handler, HttpRequest request);
  static net::awaitable<void> serve_http(Impl* self, TlsStream& stream, http::request<http::string_body> req,
                                         std::string route_id, bool authenticated);

  // fake_relay_websocket.cpp: the route's WebSocket upgrade; fake_relay_session.cpp: its messages.
  static net::awaitable<void> serve_websocket(Impl* self, TlsStream& stream,
                                              http::request<http::string_body> req, std::string route_id);
  static net::awaitable<void> run_session(Impl* self, WsStream& ws, std::shared_ptr<Session> session,
                                          std::string route_id);
};

}  // namespace velmora::relay::fakes
