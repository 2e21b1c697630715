// The relay's HTTPS side: one request, one reply, held whole in memory. The
// pairing calls, device revocation and the artifact upload all go through it,
// to the same relay the route workers connect to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "velmora/relay/relay_config.hpp"
#include "velmora/relay/relay_signing.hpp"

namespace velmora::relay {

class RouteWorkers;

// The largest JSON request body and the largest reply body of a relay call.
inline constexpr std::size_t RELAY_JSON_MAX_BYTES = 16'384;

// "https://" + host, plus ":" + port when the port is not 443; no trailing slash.
std::string relay_https_origin(const RelayEndpoint& endpoint);

struct RelayHttpRequest {
  std::string method;    // "POST"
  std::string path;      // "/v1/pairings"
  RelayHeaders headers;  // sent in this order
  std::string body;
  // A body streamed from elsewhere (an upload from a file) in place of
  // `body`: each call fills at most the span and returns the count, 0 at the
  // end, nothing to abort; `body_source_size` bytes in all.
  std::function<std::optional<std::size_t>(std::span<char>)> body_source;
  std::uint64_t body_source_size = 0;
  // From connecting to the reply's last byte; 0: none beyond the limits.
  std::chrono::milliseconds total_timeout{0};
  // Asked at least once a second; true ends the call (as unreachable or
  // read_failed).
  std::function<bool()> cancelled;
};

struct RelayHttpResult {
  enum class Outcome { replied, unreachable, too_large, read_failed };
  Outcome outcome = Outcome::unreachable;
  std::uint16_t status = 0;  // known for replied, too_large and read_failed
  std::string body;          // whole body when replied
};

// Every wait of a call is bounded: the connection (TCP and TLS) must be up
// within `connect_timeout_ms`, and `stall_limit_ms` without a byte moving in
// either direction ends the call (unreachable before the reply's head,
// read_failed after it).
struct RelayHttpsLimits {
  long connect_timeout_ms = 15'000;
  long stall_limit_ms = 30'000;
};

// One per Remote service's relay; any thread, several calls at once; blocking.
class RelayHttpsClient {
 public:
  explicit RelayHttpsClient(RelayEndpoint endpoint, RelayHttpsLimits limits = {});
  std::string origin() const;
  const RelayEndpoint& endpoint() const { return endpoint_; }

  // Follows no redirects (a 3xx comes back as replied); verifies the peer and
  // host name (system roots + endpoint.extra_ca_pem); refuses a declared
  // Content-Length over max_body_bytes before reading the body, and stops a
  // body that grows past it (too_large). Bounded: connect time-out and a stall
  // limit, so no call can hang the app. A header name that is not an HTTP
  // token, or a value with a control byte other than TAB, sends nothing and
  // comes back as unreachable.
  RelayHttpResult send(const RelayHttpRequest& request,
                       std::size_t max_body_bytes = RELAY_JSON_MAX_BYTES) const;

 private:
  RelayEndpoint endpoint_;
  RelayHttpsLimits limits_;
};

// The client for the relay the workers connect to (their config's endpoint).
// Any thread.
std::shared_ptr<const RelayHttpsClient> relay_https_client(const RouteWorkers& workers);

}  // namespace velmora::relay
