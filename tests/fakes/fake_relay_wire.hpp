// One connection to the fake relay: TLS, one HTTP request and its answer, or
// the WebSocket it upgrades to. Beast and the TLS stream live in the
// fake_relay_wire*.cpp units alone, so its operations are compiled once and
// the units that decide what the relay does see plain values. Test code only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::relay::fakes {

struct WireRequest {
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  bool websocket_upgrade = false;
  // The first header of that name, compared without case; empty when absent.
  std::string header(std::string_view name) const;
};

// One WebSocket message read: `ok` false when the read ended, with the peer's
// close code when it sent a close frame (0 otherwise).
struct WireMessage {
  bool ok = false;
  std::string text;
  std::uint16_t close_code = 0;
};

class RelayConn {
 public:
  RelayConn(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);
  ~RelayConn();
  RelayConn(const RelayConn&) = delete;
  RelayConn& operator=(const RelayConn&) = delete;

  // The time limit of the operations that follow; none() lifts it.
  void expires_after(std::chrono::seconds limit);
  void expires_never();

  boost::asio::awaitable<bool> handshake();
  // One request; its body may be as large as an artifact upload.
  boost::asio::awaitable<std::optional<WireRequest>> read_request();
  // A response to the request read, closing the connection after it;
  // `content_type` empty: no Content-Type.
  boost::asio::awaitable<void> write_response(int status, const std::string& content_type,
                                              const std::vector<std::pair<std::string, std::string>>& headers,
                                              std::string body);
  boost::asio::awaitable<void> write_raw(const std::string& bytes);
  // Reads another request that never comes, until the client leaves.
  boost::asio::awaitable<void> read_until_closed();
  boost::asio::awaitable<void> shutdown();

  // The WebSocket upgrade of the request read, then its messages.
  boost::asio::awaitable<bool> accept_websocket(std::size_t read_message_max);
  boost::asio::awaitable<WireMessage> read_message();
  boost::asio::awaitable<bool> write_text(const std::string& text);
  boost::asio::awaitable<void> close_websocket(std::uint16_t code);
  // Closes the TCP connection at once.
  void drop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // the deadline's timer holds it weakly
};

}  // namespace velmora::relay::fakes
