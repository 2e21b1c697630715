// Plain (no TLS) synchronous WebSocket peers for the task bridge bench's
// references and floors, as a bare Beast program would run them. Beast lives
// in bare_websocket.cpp alone, so the bench's own unit parses none of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::bench {

class BareWebSocketClient {
 public:
  BareWebSocketClient();
  ~BareWebSocketClient();
  BareWebSocketClient(const BareWebSocketClient&) = delete;
  BareWebSocketClient& operator=(const BareWebSocketClient&) = delete;

  // Connects to 127.0.0.1:`port` and upgrades on `target`, offering
  // `subprotocol` when given; false when a step fails.
  bool connect(std::uint16_t port, std::string_view target,
               const std::optional<std::string>& subprotocol = std::nullopt);
  // One message out; false when the write fails.
  bool write(std::string_view text);
  // The next message in; nothing when the read fails.
  std::optional<std::string> read();
  // A normal close; failures are ignored.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1 at once; a thread of its own accepts one WebSocket
// and counts the bytes of the messages it reads until one holds "turn_done".
class BareWebSocketSink {
 public:
  BareWebSocketSink();
  // Unblocks and joins the thread when wait() was not called.
  ~BareWebSocketSink();
  BareWebSocketSink(const BareWebSocketSink&) = delete;
  BareWebSocketSink& operator=(const BareWebSocketSink&) = delete;

  std::uint16_t port() const;
  // Until the thread ended (the "turn_done" message read, or the connection
  // failed); the bytes counted before that message.
  std::size_t wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::bench
