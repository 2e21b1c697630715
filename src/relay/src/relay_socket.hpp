// One TLS WebSocket to the relay: the signed upgrade, a reader feeding a
// channel, bounded writes and the closing handshake. Beast and the TLS stream
// stay in the relay_socket*.cpp units, so the parts that drive a connection
// compile without them. Private to the relay library.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "route_signals.hpp"
#include "velmora/common/result.hpp"
#include "velmora/relay/relay_signing.hpp"
#include "worker_args.hpp"

namespace velmora::relay::detail {

// One message from the reader; every kind but text and binary is its last.
struct Inbound {
  enum class Kind { text, binary, ended, error, closed } kind = Kind::ended;
  std::string data;
  std::uint16_t close_code = 0;  // closed: the relay's code, 0 when it gave none
};

using InboundChannel = boost::asio::experimental::channel<void(boost::system::error_code, Inbound)>;

// The TLS client settings of one worker's connections.
class RelayTls;
std::shared_ptr<RelayTls> make_relay_tls(const RelayEndpoint& endpoint);

class RelaySocket : public std::enable_shared_from_this<RelaySocket> {
 public:
  RelaySocket(const boost::asio::any_io_executor& ex, RelayTls& tls);
  ~RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  // Starts the reader: messages go to `inbound`, then one last entry, each
  // followed by `ring`; then `reader_done` rings.
  void start_reader(std::function<void()> ring);
  // One text message; false when it failed or did not go out within `limit`.
  boost::asio::awaitable<bool> send_text(std::string_view text, std::chrono::milliseconds limit);
  // The closing handshake with `code` (our close frame, then the relay's),
  // bounded by `limit`; the socket is dropped when it does not finish in time.
  boost::asio::awaitable<void> close(std::uint16_t code, std::chrono::milliseconds limit);
  // Drops the TCP connection at once; the reader then ends.
  void drop();

  InboundChannel inbound;
  Notify reader_done;
  bool control_seen = false;  // a ping or pong control frame arrived
  std::chrono::steady_clock::time_point last_inbound = std::chrono::steady_clock::now();

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<RelaySocket>>> open_relay_socket(const WorkerArgs&,
                                                                                        RelayTls&,
                                                                                        const std::string&);
  friend boost::asio::awaitable<boost::system::error_code> connect_relay_tls(std::shared_ptr<RelaySocket>,
                                                                             const RelayEndpoint&,
                                                                             std::chrono::milliseconds);
  friend boost::asio::awaitable<boost::system::error_code> upgrade_relay_socket(std::shared_ptr<RelaySocket>,
                                                                                std::string,
                                                                                const RelayHeaders&,
                                                                                std::chrono::milliseconds);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// TCP (no delay) and TLS with the host name checked, both together bounded by
// `limit`: when it passes first the socket is dropped and the step fails.
boost::asio::awaitable<boost::system::error_code> connect_relay_tls(std::shared_ptr<RelaySocket> socket,
                                                                    const RelayEndpoint& endpoint,
                                                                    std::chrono::milliseconds limit);

// The WebSocket upgrade over a connected socket to `host` (with the port
// unless 443) with the signed `headers`, its handshake bounded by `limit`.
boost::asio::awaitable<boost::system::error_code> upgrade_relay_socket(std::shared_ptr<RelaySocket> socket,
                                                                       std::string host,
                                                                       const RelayHeaders& headers,
                                                                       std::chrono::milliseconds limit);

// TCP, TLS and the signed upgrade to the route's WebSocket, under the connect
// time-out, abandoned when the worker stops.
boost::asio::awaitable<Result<std::shared_ptr<RelaySocket>>> open_relay_socket(const WorkerArgs& a,
                                                                               RelayTls& tls,
                                                                               const std::string& token);

}  // namespace velmora::relay::detail
