// The local agent server's HTTP API as the Remote task bridge reaches it:
// addresses built only on the loopback interface, and one bounded GET.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"

namespace velmora::remote {
struct LocalDeviceMetadata;
}

namespace velmora::task_bridge {

inline constexpr std::size_t LOCAL_SIDECAR_REPLY_LIMIT = 524'288;
inline constexpr std::chrono::milliseconds LOCAL_SIDECAR_TIMEOUT{10'000};

// The HTTP address of one API resource: the WebSocket base's scheme turned
// into http(s), its loopback host and port, and `segments` as the path (each
// one segment, "/" written %2F). Fails with "local sidecar authentication is
// unavailable" (empty token, tested first) or "invalid local sidecar URL".
// Pure; any thread.
Result<std::string> local_sidecar_endpoint(const remote::LocalDeviceMetadata& metadata,
                                           const std::vector<std::string>& segments);

// One GET with the API token, no proxy, a fresh connection, `timeout` from
// connecting to the last body byte, status 200 only and a body of at most
// 524,288 bytes; the body parsed as one JSON value. Blocks; any thread.
Result<json::Value> local_sidecar_get(const remote::LocalDeviceMetadata& metadata,
                                      const std::vector<std::string>& segments,
                                      std::chrono::milliseconds timeout = LOCAL_SIDECAR_TIMEOUT);

}  // namespace velmora::task_bridge
