// The local agent server's HTTP API: addresses built only on the loopback
// interface, the token header, one bounded GET and one bounded request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"

namespace velmora::local_agent {

// Where the local agent server listens and the token it expects. Callers
// make one per call: its token is wiped when it is destroyed, and it is moved
// or copied whole, never assigned over (that would free the old token).
struct Endpoint {
  Endpoint() = default;
  Endpoint(std::string base, std::string token) : ws_base(std::move(base)), api_token(std::move(token)) {}
  Endpoint(const Endpoint&) = default;
  Endpoint(Endpoint&&) = default;
  Endpoint& operator=(const Endpoint&) = delete;
  Endpoint& operator=(Endpoint&&) = delete;
  ~Endpoint();

  std::string ws_base;  // its WebSocket base, ws://127.0.0.1:<port>
  std::string api_token;
};

// The header every request carries the token in.
inline constexpr std::string_view TOKEN_HEADER = "x-marrowgate-token";

// The header lines every HTTP call starts with: the token's and
// "cache-control: no-store". The token's line is built in one buffer and
// never copied, so the HTTP client's wipe once the call ends reaches every
// copy of the token the call made. Pure; any thread.
std::vector<std::string> local_sidecar_header_lines(const Endpoint& endpoint);

inline constexpr std::size_t LOCAL_SIDECAR_REPLY_LIMIT = 524'288;
inline constexpr std::chrono::milliseconds LOCAL_SIDECAR_TIMEOUT{10'000};

// The HTTP address of one API resource: the WebSocket base's scheme turned
// into http(s), its loopback host and port, and `segments` as the path (each
// one segment, "/" written %2F). Fails with "local sidecar authentication is
// unavailable" (empty token, tested first) or "invalid local sidecar URL".
// Pure; any thread.
Result<std::string> local_sidecar_endpoint(const Endpoint& endpoint,
                                           const std::vector<std::string>& segments);

// One GET with the API token, no proxy, a fresh connection, `timeout` from
// connecting to the last body byte, status 200 only and a body of at most
// 524,288 bytes; the body parsed as one JSON value. Blocks; any thread.
Result<json::Value> local_sidecar_get(const Endpoint& endpoint, const std::vector<std::string>& segments,
                                      std::chrono::milliseconds timeout = LOCAL_SIDECAR_TIMEOUT);

// One request to `url` (from local_sidecar_endpoint) with the API token and
// "cache-control: no-store", no proxy, a fresh connection, `timeout` overall
// and a reply of at most 524,288 bytes; a non-empty `json_body` is sent as
// application/json. Callers turn the outcome into their own texts. Blocks.
struct LocalSidecarReply {
  enum class Outcome {
    no_reply,             // no reply head (connection refused, time-out)
    bad_status,           // a status other than 200
    too_large,            // read past the cap
    announced_too_large,  // a declared length past the cap, refused before the body
    unreadable,           // the body broke off
    complete,
  };
  Outcome outcome = Outcome::no_reply;
  long status = 0;
  std::string body;
};
LocalSidecarReply local_sidecar_request(const Endpoint& endpoint, const std::string& url,
                                        const std::string& method, std::string json_body = {},
                                        std::chrono::milliseconds timeout = LOCAL_SIDECAR_TIMEOUT);

// A complete reply's JSON body; otherwise the texts "<what> request failed",
// "<what> response is too large", "<what> response failed" and "invalid <what>
// response" (kind invalid), `what` being e.g. "local inbox".
Result<json::Value> local_sidecar_json(const LocalSidecarReply& reply, std::string_view what);

}  // namespace velmora::local_agent
