// The relay's shared types: where the relay is and how a route worker
// behaves. A leaf: the loop, the socket, the status check and the HTTPS
// calls all include it, and it includes none of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/common/result.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/remote_state/envelope.hpp"

namespace velmora::task_bridge {
class TaskBridge;
}

namespace velmora::relay {

// Where the relay is. Only the paths are fixed; tests point it at 127.0.0.1.
struct RelayEndpoint {
  std::string host{remote_protocol::DEFAULT_RELAY_HOST};
  std::uint16_t port = 443;
  // Extra trusted CA certificates (PEM) on top of the system store; empty in
  // production. Host names are always verified.
  std::string extra_ca_pem;
};

// Opens an incoming envelope of the route's phone.
using EnvelopeOpener = std::function<Result<remote::OpenedEnvelope>(
    const remote::PersistedDevice& device, const remote_protocol::RelayCiphertext& frame)>;

// Everything a worker uses besides the service. Copied into each worker.
struct RelayWorkerConfig {
  RelayEndpoint endpoint;
  std::shared_ptr<task_bridge::TaskBridge> bridge;  // null: every event is refused
  EnvelopeOpener open;                              // null: the Remote envelope with the desktop keys
  std::chrono::milliseconds backoff_unit{1'000};    // one back-off "second"
  std::chrono::milliseconds heartbeat_period{20'000};
  // No inbound message for this long ends the connection ("heartbeat_timeout").
  std::chrono::milliseconds silence_limit{65'000};
  std::chrono::milliseconds connect_timeout{15'000};  // TCP + TLS + upgrade
  std::chrono::milliseconds status_timeout{10'000};
  // Observer of every back-off wait, in back-off seconds (tests).
  std::function<void(const std::string& route_id, unsigned seconds)> on_backoff;
  // Observer of a worker's end, after it marked its route offline (tests).
  std::function<void(const std::string& route_id)> on_exit;
};

// With VELMORA_REMOTE_TRACE set (any value) writes
// "[velmora_remote_transport] <status>" to standard error. Any thread.
void remote_trace(std::string_view status);

}  // namespace velmora::relay
