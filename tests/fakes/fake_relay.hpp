// A relay for tests: a real TLS server on 127.0.0.1 with a CA made at test
// time. It checks the six signed headers and the Ed25519 signature of every
// request, serves the route status and the WebSocket, answers heartbeats,
// accepts desktop frames, and can be scripted to misbehave. Every other path
// goes to a test's HTTP handler, which can also answer with raw bytes, stall
// or hang up. Any thread may script it or read what it saw.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "relay_test_crypto.hpp"

namespace velmora::relay::fakes {

// A CA and a server certificate for 127.0.0.1 signed by it, made with the
// OpenSSL API.
struct TestTlsMaterial {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  static TestTlsMaterial make();
};

class FakeRelay {
 public:
  enum class AcceptMode { accept, withhold, accept_twice };

  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  const std::string& ca_pem() const;

  // The route's capability token and the desktop identity key its requests
  // must be signed with.
  void add_route(const std::string& route_id, const std::string& token,
                 const TestBytes& desktop_identity_key);

  // Script.
  void set_status_reply(int http_status, std::string body);
  void set_upgrade_refusal(int http_status);  // 0: accept the WebSocket
  void set_accept_mode(AcceptMode mode);
  void set_answer_pings(bool answer);
  void set_stall_tls(bool stall);      // accept TCP, never answer the TLS handshake
  void set_stall_upgrade(bool stall);  // read the WebSocket request, never answer it

  // Actions on the route's current WebSocket (no-ops without one).
  void send(const std::string& route_id, std::string text);
  void close(const std::string& route_id, std::uint16_t code);

  // What was seen.
  struct Request {
    std::string route_id;
    std::string target;
    bool authenticated = false;
  };
  std::vector<Request> requests() const;

  // ---- plain HTTPS paths (everything but the route status and /v1/connect)

  struct HttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;
    std::string route_id;        // X-Velmora-Route-Id, empty when not sent
    bool authenticated = false;  // signed with the key of a route given to add_route
  };

  // How the relay answers one request.
  struct RawReply {
    enum class Kind {
      respond,  // status, content type, extra headers and body, with the right length
      raw,      // `bytes` written to the connection as they are, then it closes
      stall,    // never answers; the connection stays open until the client leaves
      close,    // hangs up without answering
    };
    Kind kind = Kind::respond;
    int status = 200;
    std::string content_type = "application/json";  // empty: no Content-Type
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string bytes;
    bool stall_after_bytes = false;  // raw: keep the connection open after the bytes

    static RawReply json(int status, std::string body);
    static RawReply text(int status, std::string content_type, std::string body);
    static RawReply raw_bytes(std::string bytes, bool stall_after = false);
    static RawReply stall();
    static RawReply hang_up();
  };
  using HttpHandler = std::function<RawReply(const HttpRequest&)>;

  // The handler runs on a small thread pool, never on the relay's I/O thread,
  // so it may block (on a latch, say) while other requests are served; it
  // must return before the relay is destroyed. Without a handler: 404 "{}".
  void set_http_handler(HttpHandler handler);
  // Every request that went to the handler, in arrival order.
  std::vector<HttpRequest> http_requests() const;
  int websocket_sessions(const std::string& route_id) const;
  bool connected(const std::string& route_id) const;
  // Text messages from the desktop other than "velmora.ping".
  std::vector<std::string> received(const std::string& route_id) const;
  // Those from the `first`-th on (a reader that keeps up copies each once).
  std::vector<std::string> received_from(const std::string& route_id, std::size_t first) const;
  // When each of those was read off the socket.
  std::vector<std::chrono::steady_clock::time_point> received_at(const std::string& route_id) const;
  int pings(const std::string& route_id) const;
  // The code of every close frame the desktop sent, in order.
  std::vector<std::uint16_t> close_codes(const std::string& route_id) const;

  // Polls `condition` until it holds or `timeout` passes.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(30'000));

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::relay::fakes
