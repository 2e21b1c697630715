// The loopback bench's floor: a synchronous TLS WebSocket client on the same
// stack as the desktop's relay socket (TLS over a plain socket, no deflate),
// speaking to the fake relay. Beast lives in relay_floor_client.cpp alone, so
// the bench's own unit parses none of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "velmora/relay/relay_signing.hpp"

namespace velmora::relay {

class FloorClient {
 public:
  // Connects to 127.0.0.1:`port`, trusting `ca_pem`, and upgrades with the
  // signed `headers`.
  FloorClient(std::uint16_t port, const std::string& ca_pem, const RelayHeaders& headers);
  ~FloorClient();
  FloorClient(const FloorClient&) = delete;
  FloorClient& operator=(const FloorClient&) = delete;

  // "velmora.ping" out, the relay's answer in.
  void round_trip();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::relay
