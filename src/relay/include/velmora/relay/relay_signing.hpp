// Signed relay requests: the six headers that carry a route's capability
// token and the desktop identity's Ed25519 signature over the request.
// Pure apart from the clock and the random source; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/common/clock.hpp"
#include "velmora/common/result.hpp"
#include "velmora/remote_crypto/crypto.hpp"

namespace velmora::relay {

// Opens every signature transcript; the relay expects the same 21 bytes.
inline constexpr std::string_view RELAY_REQUEST_SIGNATURE_LABEL = "velmora-relay-auth-v1";
static_assert(RELAY_REQUEST_SIGNATURE_LABEL.size() == 21);

// Header name and value, in sending order.
using RelayHeaders = std::vector<std::pair<std::string, std::string>>;

// The eight transcript parts joined by single line feeds.
std::string relay_request_transcript(std::string_view method, std::string_view path,
                                     std::string_view route_id, std::string_view role,
                                     std::string_view timestamp, std::string_view nonce,
                                     std::string_view body_digest);

// Builds "authorization", "X-Velmora-Route-Id", "X-Velmora-Role",
// "X-Velmora-Timestamp", "X-Velmora-Nonce" and "X-Velmora-Signature". The
// caller must send exactly the signed method, path and body.
Result<RelayHeaders> sign_relay_request(std::string_view method, std::string_view path,
                                        std::string_view route_id, std::string_view role,
                                        std::string_view body, std::string_view capability_token,
                                        const remote::Key32& identity_seed,
                                        const Clock& clock = SystemClock::instance());

// Appends one header after checking its name (an HTTP token) and value (no
// control byte other than TAB); a repeated name replaces the earlier value.
Status relay_auth_header_value(RelayHeaders& headers, std::string name, std::string value);

}  // namespace velmora::relay
