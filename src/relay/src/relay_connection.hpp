// A route worker's life: the attempt loop (status check, signed WebSocket,
// live connection, back-off). Its parts live in relay_status_check,
// relay_socket and relay_live. Private to the relay library; Asio stays in
// here and in .cpp files, Beast in relay_socket.cpp alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "route_signals.hpp"
#include "worker_args.hpp"

namespace velmora::relay::detail {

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

}  // namespace velmora::relay::detail
