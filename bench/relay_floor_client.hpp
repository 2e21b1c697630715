// The benches' floor on the relay: a synchronous TLS WebSocket client on the
// same stack as the desktop's relay socket (TLS over a plain socket, no
// deflate), speaking to the fake relay. Beast lives in relay_floor_client.cpp
// alone, compiled once for every bench that links it, so the benches' own
// units parse none of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/relay/relay_signing.hpp"

namespace velmora::relay {

class FloorClient {
 public:
  struct Options {
    bool no_delay = false;      // TCP_NODELAY on the socket
    bool auto_fragment = true;  // Beast's default; false writes each message as one frame
  };

  // Connects to 127.0.0.1:`port`, trusting `ca_pem`, and upgrades with the
  // signed `headers`; throws when any step fails.
  FloorClient(std::uint16_t port, const std::string& ca_pem, const RelayHeaders& headers);
  // The same, null when a step fails.
  static std::unique_ptr<FloorClient> open(std::uint16_t port, const std::string& ca_pem,
                                           const RelayHeaders& headers, Options options);
  ~FloorClient();
  FloorClient(const FloorClient&) = delete;
  FloorClient& operator=(const FloorClient&) = delete;

  // "velmora.ping" out, the relay's answer in.
  void round_trip();

  // One text message out; false when the write fails.
  bool send(std::string_view text);
  // The next message in; nothing when the read fails.
  std::optional<std::string> read();

 private:
  FloorClient(std::uint16_t port, const std::string& ca_pem, const RelayHeaders& headers, Options options);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::relay
