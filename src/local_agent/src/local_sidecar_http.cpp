// The HTTP requests to the local agent server, all on the shared HTTP client.
#include "velmora/common/encoding.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/url.hpp"
#include "velmora/local_agent/local_event.hpp"
#include "velmora/local_agent/local_sidecar.hpp"
#include "velmora/remote_crypto/secret_text.hpp"

namespace velmora::local_agent {

namespace {

// The bytes a single path segment writes percent-encoded: the path set of
// the URL rules plus "/", "%" and "\" so a segment never splits or escapes.
bool keeps_as_is(unsigned char b) {
  // Only printable ASCII other than space can stay as it is; space, control bytes and bytes 0x7F
  // and above are always encoded.
  if (b < 0x21 || b > 0x7E) return false;
  switch (b) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '/':
    case '%':
    case '\\':
      return false;
    default:
      return true;
  }
}

// Each byte keeps_as_is rejects is percent-encoded, so a segment like "a/b" or "x?y" stays one
// path segment and never starts a query.
std::string encode_segment(const std::string& segment) { return percent_encode(segment, keeps_as_is); }

// The WebSocket base written as parsed carries a user, a query or a fragment.
bool has_user_query_or_fragment(std::string_view input) {
  // A "?" or "#" anywhere counts, even where it would sit in the path, so such a base is refused
  // outright.
  if (input.find('?') != std::string_view::npos || input.find('#') != std::string_view::npos) return true;
  const auto start = input.find("//");
  if (start == std::string_view::npos) return false;
  const auto authority = input.substr(start + 2, input.find_first_of("/\\", start + 2) - (start + 2));
  return authority.find('@') != std::string_view::npos;
}

}  // namespace

Result<std::string> local_sidecar_endpoint(const Endpoint& endpoint,
                                           const std::vector<std::string>& segments) {
  // Without a token no request could be authenticated, so no URL is built either.
  if (endpoint.api_token.empty()) return fail("local sidecar authentication is unavailable");
  const auto parsed = parse_absolute_url(endpoint.ws_base);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss") || !parsed->host ||
      has_user_query_or_fragment(endpoint.ws_base))
    return fail("invalid local sidecar URL", ErrorKind::invalid);
  const std::string& host = *parsed->host;
  // Only loopback hosts pass, compared in parsed form, so an IPv6 host must be exactly "[::1]"
  // with its brackets.
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]")
    return fail("invalid local sidecar URL", ErrorKind::invalid);
  std::string url = parsed->scheme == "ws" ? "http://" : "https://";
  url += host;
  // A port of 0 adds no ":port", leaving the scheme's default.
  if (parsed->port != 0) url += ":" + std::to_string(parsed->port);
  for (const auto& segment : segments) url += "/" + encode_segment(segment);
  if (segments.empty()) url += "/";
  return url;
}

Endpoint::~Endpoint() { remote::wipe_text(api_token); }

std::vector<std::string> local_sidecar_header_lines(const Endpoint& endpoint) {
  std::vector<std::string> lines;
  lines.reserve(3);  // with a content type, the lines never move to a new buffer
  lines.push_back(remote::join_secret({TOKEN_HEADER, ": ", endpoint.api_token}));
  lines.emplace_back("cache-control: no-store");
  return lines;
}

Result<json::Value> local_sidecar_get(const Endpoint& endpoint, const std::vector<std::string>& segments,
                                      std::chrono::milliseconds timeout) {
  auto url = local_sidecar_endpoint(endpoint, segments);
  if (!url) return std::move(url).take_error();
  // local_sidecar_json turns every transport or status failure into a fixed message with "local
  // sidecar" as its noun.
  return local_sidecar_json(local_sidecar_request(endpoint, *url, "GET", {}, timeout), "local sidecar");
}

Result<json::Value> local_sidecar_json(const LocalSidecarReply& reply, std::string_view what) {
  using Outcome = LocalSidecarReply::Outcome;
  const std::string noun(what);
  switch (reply.outcome) {
    case Outcome::no_reply:
      return fail(noun + " request failed");
    case Outcome::too_large:
      return fail(noun + " response is too large");
    case Outcome::bad_status:
    case Outcome::announced_too_large:
    case Outcome::unreadable:
      return fail(noun + " response failed");
    case Outcome::complete:
      break;
  }
  // Only a complete 200 reply reaches this point; a body that does not parse as JSON becomes an
  // invalid error.
  auto value = parse_local_json(reply.body);
  if (!value) return fail("invalid " + noun + " response", ErrorKind::invalid);
  return std::move(*value);
}

LocalSidecarReply local_sidecar_request(const Endpoint& endpoint, const std::string& url,
                                        const std::string& method, std::string json_body,
                                        std::chrono::milliseconds timeout) {
  LocalSidecarReply reply;
  // The reply goes back with nothing set by this function, so no request is sent at all.
  if (!is_header_value(endpoint.api_token)) return reply;  // a header line it cannot be
  http::Request request;
  request.method = method;
  request.url = url;
  // Only http and https are allowed and proxy settings are ignored, so the request goes straight
  // to the loopback host.
  request.protocols = "http,https";
  request.ignore_proxy_settings = true;
  request.total_timeout = timeout;
  request.max_body_bytes = LOCAL_SIDECAR_REPLY_LIMIT;
  request.header_lines = local_sidecar_header_lines(endpoint);
  // A content type is sent only with a body; an empty body, as in a GET, sends none.
  if (!json_body.empty()) {
    request.header_lines.emplace_back("content-type: application/json");
    request.body = std::move(json_body);
  }
  auto response = http::perform(std::move(request));
  reply.status = response.status;
  // Status 0 means no HTTP reply arrived; the outcome stays as the reply was constructed.
  if (response.status == 0) return reply;
  // Any status other than 200, other 2xx codes included, is bad_status, whatever the body holds.
  if (response.status != 200) {
    reply.outcome = LocalSidecarReply::Outcome::bad_status;
  } else if (response.outcome == http::Response::Outcome::too_large) {
    // Refused on its declared length, the reply never finishes its head.
    reply.outcome = response.head_complete ? LocalSidecarReply::Outcome::too_large
                                           : LocalSidecarReply::Outcome::announced_too_large;
  } else if (!response.head_complete || response.outcome != http::Response::Outcome::complete) {
    // A 200 with an unfinished head, or any other client outcome, is unreadable and its body is
    // dropped.
    reply.outcome = LocalSidecarReply::Outcome::unreadable;
  } else {
    reply.outcome = LocalSidecarReply::Outcome::complete;
    reply.body = std::move(response.body);
  }
  return reply;
}

}  // namespace velmora::local_agent
