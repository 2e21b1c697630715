/*
 * Sends the relay's HTTPS requests through the shared HTTP client. relay_https_origin builds the
 * base URL. RelayHttpsClient::send checks every header, turns the request into an http::Request
 * carrying the endpoint's time-outs and extra CA, and performs it. It then folds the reply into
 * one of four outcomes.
 */
#include "velmora/relay/relay_https.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>
#include <vector>

#include "velmora/common/encoding.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/relay/route_workers.hpp"
#include "velmora/remote_crypto/secret_text.hpp"

namespace velmora::relay {

namespace {

bool valid_header(const std::string& name, const std::string& value) {
  return is_header_name(name) && is_header_value(value);
}

// Compares only the first prefix.size() characters and lowercases only the line's side, so the
// prefix must be given in lower case. "Content-Type-X" still matches "content-type", which is why
// the caller also checks the length.
bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(line[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != b) return false;
  }
  return true;
}

}  // namespace

std::string relay_https_origin(const RelayEndpoint& endpoint) {
  std::string origin = "https://" + endpoint.host;
  if (endpoint.port != 443) origin += ":" + std::to_string(endpoint.port);
  return origin;
}

RelayHttpsClient::RelayHttpsClient(RelayEndpoint endpoint, RelayHttpsLimits limits)
    : endpoint_(std::move(endpoint)), limits_(limits) {}

std::string RelayHttpsClient::origin() const { return relay_https_origin(endpoint_); }

RelayHttpResult RelayHttpsClient::send(const RelayHttpRequest& request, std::size_t max_body_bytes) const {
  RelayHttpResult result;
  for (const auto& [name, value] : request.headers) {
    // One invalid header makes the whole call return the default-constructed result, with nothing
    // sent.
    if (!valid_header(name, value)) return result;
  }
  http::Request call;
  call.method = request.method;
  call.url = origin() + request.path;
  call.body = request.body;
  call.body_source = request.body_source;
  call.body_source_size = request.body_source_size;
  // Header lines carry bearer tokens: the client wipes them once the call is over.
  call.header_lines.reserve(request.headers.size() + 2);  // no stale copies left by a regrowth
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals_prefix(name, "content-type") && name.size() == 12) has_content_type = true;
    // "Name;" is libcurl's spelling of a header with an empty value.
    call.header_lines.push_back(value.empty() ? name + ";" : remote::join_secret({name, ": ", value}));
  }
  call.header_lines.emplace_back("Expect:");  // no 100-continue round trip before the body
  if (!has_content_type) call.header_lines.emplace_back("Content-Type:");  // no form-encoding default
  call.ignore_proxy_settings = true;                                       // as the workers do
  call.http_1_1_only = true;
  call.connect_timeout = std::chrono::milliseconds(limits_.connect_timeout_ms);
  call.no_progress_timeout = std::chrono::milliseconds(limits_.stall_limit_ms);
  call.total_timeout = request.total_timeout;
  call.cancelled = request.cancelled;
  call.extra_ca_pem = endpoint_.extra_ca_pem;
  call.max_body_bytes = max_body_bytes;

  http::Response reply = http::perform(std::move(call));
  result.status = static_cast<std::uint16_t>(reply.status);
  // Too large takes precedence over every other outcome. Only a complete reply with its head read
  // carries a body. No head at all means the relay was never reached, so the status is zeroed. A
  // head without a complete body is a read failure.
  if (reply.outcome == http::Response::Outcome::too_large) {
    result.outcome = RelayHttpResult::Outcome::too_large;
  } else if (reply.outcome == http::Response::Outcome::complete && reply.head_complete) {
    result.outcome = RelayHttpResult::Outcome::replied;
    result.body = std::move(reply.body);
  } else if (!reply.head_complete) {
    result.outcome = RelayHttpResult::Outcome::unreachable;
    result.status = 0;
  } else {
    result.outcome = RelayHttpResult::Outcome::read_failed;
  }
  return result;
}

// The client gets the workers' configured endpoint and the limits' default argument.
std::shared_ptr<const RelayHttpsClient> relay_https_client(const RouteWorkers& workers) {
  return std::make_shared<const RelayHttpsClient>(workers.config().endpoint);
}

}  // namespace velmora::relay
