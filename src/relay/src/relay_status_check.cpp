/*
 * Checks a route's status with the relay before connecting. A GET is signed with a short-lived
 * seed copy and sent through the shared blocking HTTP client. interpret_route_status then maps the
 * status code and a strictly checked JSON body to usable, revoked or history_expired. Transport
 * failures and any unexpected reply become errors rather than statuses.
 */
#include "relay_status_check.hpp"

#include <vector>

#include "relay_support.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/json.hpp"

namespace velmora::relay::detail {

namespace {

constexpr std::string_view kStatusPath = "/v1/routes/status";
// A larger reply is refused by the client as too_large, and refused again by the interpreter.
constexpr std::size_t kStatusReplyLimit = 4'096;

}  // namespace

Result<RouteStatus> check_relay_route_status(const RelayEndpoint& endpoint, const std::string& route_id,
                                             const std::string& token, const remote::RemoteInner& inner,
                                             std::chrono::milliseconds timeout,
                                             const std::atomic<bool>* stop) {
  RelayHeaders signed_headers;
  {
    SeedCopy seed(inner);
    auto headers = sign_relay_request("GET", kStatusPath, route_id, "desktop", "", token, seed.seed);
    if (!headers) return std::move(headers).take_error();
    signed_headers = std::move(*headers);
  }
  http::Request call;
  call.header_lines.reserve(signed_headers.size() + 1);  // no stale copies left by a regrowth
  call.header_lines.push_back("cache-control: no-store");
  for (const auto& [name, value] : signed_headers) {
    // A value outside ASCII ends the call before anything is sent, with every signed value wiped
    // first.
    if (!is_ascii_header_value(value)) {
      wipe(signed_headers);
      return fail("invalid Relay auth");
    }
    call.header_lines.push_back(name + ": " + value);
  }
  wipe(signed_headers);
  // The bearer token's header lines are wiped by the client once the call ends.
  call.url = "https://" + host_with_port(endpoint) + std::string(kStatusPath);
  call.ignore_proxy_settings = true;
  call.total_timeout = timeout;
  call.extra_ca_pem = endpoint.extra_ca_pem;  // test relays only
  call.max_body_bytes = kStatusReplyLimit;
  // A null stop means the call can only end by completing or timing out.
  if (stop) call.cancelled = [stop] { return stop->load(); };
  const http::Response reply = http::perform(std::move(call));
  // An oversized reply reads as an invalid status, while any other incomplete transfer reads as a
  // failed check.
  if (reply.outcome == http::Response::Outcome::too_large) return fail("invalid Relay status");
  if (reply.outcome != http::Response::Outcome::complete) return fail("Relay status failed");
  return interpret_route_status(reply.status, reply.body);
}

Result<RouteStatus> interpret_route_status(long http_status, std::string_view body) {
  // Auth refusals, 410 and 404 are decided from the code alone, before the 200 check, and need no
  // body.
  if (http_status == 401 || http_status == 403) return RouteStatus::revoked;
  if (http_status == 410) return RouteStatus::history_expired;
  if (http_status == 404) return RouteStatus::usable;  // unknown to the relay: connect as if active
  if (http_status != 200) return fail("Relay status failed");
  if (body.size() > kStatusReplyLimit) return fail("invalid Relay status");
  auto parsed = json::parse(body);
  // The object must have exactly two members: {"protocol_version":1,"status":"active"} is usable,
  // but adding any third key makes it invalid.
  if (!parsed || !parsed->is_object() || parsed->as_object().size() != 2) return fail("invalid Relay status");
  const json::Value* version = parsed->find("protocol_version");
  const json::Value* status = parsed->find("status");
  std::uint64_t v = 0;
  // get_u64 must succeed too, so negative or fractional versions fail, and only version 1 passes.
  if (!version || !version->is_integer() || !version->get_u64(v) || v != 1)
    return fail("invalid Relay status");
  if (!status || !status->is_string() || status->as_string() != "active") return fail("invalid Relay status");
  return RouteStatus::usable;
}

}  // namespace velmora::relay::detail
