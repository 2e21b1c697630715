// The route status check before each connection attempt (the shared HTTP client, run on the
// blocking pool). Private to the relay library.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "velmora/common/result.hpp"
#include "velmora/relay/relay_config.hpp"

namespace velmora::remote {
class RemoteInner;
}

namespace velmora::relay::detail {

// What the relay says about a route. An error is an ordinary failed attempt.
enum class RouteStatus { usable, revoked, history_expired };

// Reads the reply: 401/403 revoked, 410 history expired, 404 usable (unknown
// to the relay), 200 usable only with the exact active body.
Result<RouteStatus> interpret_route_status(long http_status, std::string_view body);

// A signed GET of the route's status, bounded by `timeout`, abandoned once
// `stop` is set.
Result<RouteStatus> check_relay_route_status(const RelayEndpoint& endpoint, const std::string& route_id,
                                             const std::string& token, const remote::RemoteInner& inner,
                                             std::chrono::milliseconds timeout,
                                             const std::atomic<bool>* stop);

}  // namespace velmora::relay::detail
