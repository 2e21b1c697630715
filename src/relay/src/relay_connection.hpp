// A route worker's life: status check, signed WebSocket, live connection,
// back-off. Private to the relay library; Asio stays in here and in .cpp files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "route_signals.hpp"
#include "velmora/relay/route_workers.hpp"

namespace velmora {
class AppHandle;
class Runtime;
}  // namespace velmora

namespace velmora::remote {
class RemoteInner;
}

namespace velmora::relay::detail {

struct WorkerArgs {
  std::shared_ptr<remote::RemoteInner> inner;
  std::string route_id;
  AppHandle* app = nullptr;
  Runtime* runtime = nullptr;
  std::shared_ptr<StopState> stop;
  RelayWorkerConfig config;
};

// Runs until stopped, the route is finished, or the relay reports a gap.
boost::asio::awaitable<void> run_relay_connection(WorkerArgs args);

// The loop's back-off: 1 s, doubled after each failed attempt or unhealthy
// connection up to 30 s, back to 1 s after a healthy one.
class RelayBackoff {
 public:
  unsigned after_failed_attempt() { return advance(); }
  unsigned after_connection(bool healthy) {
    if (healthy) {
      seconds_ = 1;
      return 1;
    }
    return advance();
  }
  unsigned current() const { return seconds_; }

 private:
  unsigned advance() {
    const unsigned delay = seconds_;
    seconds_ = seconds_ * 2 > 30 ? 30 : seconds_ * 2;
    return delay;
  }
  unsigned seconds_ = 1;
};

// The route status reply: nothing when the route may be used, else the
// loop's error text ("relay_capability_revoked" and "route_history_expired"
// are terminal).
Status interpret_route_status(long http_status, std::string_view body);

// The trace name of a WebSocket close code ("Normal", "Library(4003)", ...).
std::string close_code_name(std::uint16_t code);

}  // namespace velmora::relay::detail
