// All libcurl use of the task bridge lives here, so it can move onto the
// shared HTTP client in one place.
#include <curl/curl.h>

#include <memory>

#include "velmora/common/http_client.hpp"
#include "velmora/common/url.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/task_bridge/local_sidecar.hpp"

namespace velmora::task_bridge {

namespace {

// The bytes a single path segment writes percent-encoded: the path set of
// the URL rules plus "/", "%" and "\" so a segment never splits or escapes.
bool keeps_as_is(unsigned char b) {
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

// Builds the encoded segment one byte at a time. Each byte that keeps_as_is refuses becomes "%"
// plus two uppercase hex digits, high nibble first; a space (0x20) becomes "%20", "/" becomes
// "%2F" and a byte such as 0xC3 becomes "%C3".
std::string encode_segment(const std::string& segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : segment) {
    if (keeps_as_is(b)) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// The WebSocket base written as parsed carries a user, a query or a fragment.
bool has_user_query_or_fragment(std::string_view input) {
  if (input.find('?') != std::string_view::npos || input.find('#') != std::string_view::npos) return true;
  const auto start = input.find("//");
  if (start == std::string_view::npos) return false;
  // When no "/" or "\" follows the authority, the length passed here is npos minus the offset,
  // which substr clamps to the end of the input, so the whole remainder counts as the authority.
  const auto authority = input.substr(start + 2, input.find_first_of("/\\", start + 2) - (start + 2));
  return authority.find('@') != std::string_view::npos;
}

// Both libcurl callbacks share this state through their user pointer, and local_sidecar_get reads
// it after the transfer ends.
struct Body {
  std::string data;
  bool too_large = false;
  bool announced_too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  // Returning fewer bytes than libcurl handed over aborts the transfer, so the body never grows
  // past the limit. The flag lets the caller report the size rather than a generic transfer error.
  if (body->data.size() + n > LOCAL_SIDECAR_REPLY_LIMIT) {
    body->too_large = true;
    return 0;
  }
  body->data.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view kName = "content-length:";
  // The header name is matched case-insensitively against the first bytes of the line, and the
  // line must be longer than the name alone.
  if (line.size() > kName.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kName.size(); ++i)
      if (static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) != kName[i]) match = false;
    if (match) {
      std::uint64_t value = 0;
      bool digits = false;
      for (char c : line.substr(kName.size())) {
        if (c >= '0' && c <= '9') {
          digits = true;
          // Saturates instead of overflowing. Once the value passes the limit it stays there, so a
          // header with many digits still compares as too large.
          value = value > LOCAL_SIDECAR_REPLY_LIMIT ? value : value * 10 + static_cast<unsigned>(c - '0');
        }
      }
      if (digits && value > LOCAL_SIDECAR_REPLY_LIMIT) {
        body->announced_too_large = true;
        return 0;  // refused before any of the body is read
      }
    }
  }
  return n;
}

// A function-local static of this type runs curl_global_init once, before the first easy handle is
// created.
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

Result<std::string> local_sidecar_endpoint(const remote::LocalDeviceMetadata& metadata,
                                           const std::vector<std::string>& segments) {
  // Without a token no request is built at all, not even the URL.
  if (metadata.api_token.empty()) return fail("local sidecar authentication is unavailable");
  const auto parsed = parse_absolute_url(metadata.ws_base);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss") || !parsed->host ||
      has_user_query_or_fragment(metadata.ws_base))
    return fail("invalid local sidecar URL", ErrorKind::invalid);
  const std::string& host = *parsed->host;
  // Only the loopback spellings listed here are accepted, compared exactly as the parser returns
  // the host.
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]")
    return fail("invalid local sidecar URL", ErrorKind::invalid);
  std::string url = parsed->scheme == "ws" ? "http://" : "https://";
  url += host;
  // A port of 0 means none was written, so the scheme's default port applies.
  if (parsed->port != 0) url += ":" + std::to_string(parsed->port);
  for (const auto& segment : segments) url += "/" + encode_segment(segment);
  // With no segments the URL ends at the root path "/".
  if (segments.empty()) url += "/";
  return url;
}

Result<json::Value> local_sidecar_get(const remote::LocalDeviceMetadata& metadata,
                                      const std::vector<std::string>& segments,
                                      std::chrono::milliseconds timeout) {
  auto url = local_sidecar_endpoint(metadata, segments);
  if (!url) return std::move(url).take_error();
  static CurlInit init;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("local sidecar client unavailable");
  // The token may hold only tab, or bytes from 32 upward other than 127. A CR or LF would
  // otherwise end the token header line early.
  for (unsigned char c : metadata.api_token)
    if (!(c == '\t' || (c >= 32 && c != 127))) return fail("local sidecar request failed");
  const std::string token_line = "x-marrowgate-token: " + metadata.api_token;
  curl_slist* list = curl_slist_append(nullptr, token_line.c_str());
  list = curl_slist_append(list, "cache-control: no-store");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  Body body;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the system's proxy settings are ignored
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Redirects are not followed, and each call opens and closes its own connection, so every
  // request goes only to the checked loopback URL.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Keeps libcurl from using signals for its timeouts, which the well-known libcurl guidance
  // requires in threaded programs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Caps the whole transfer, connect and body included, at the caller's timeout.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The order of these checks matters. A refused Content-Length or a body over the limit also
  // makes rc an error, so the status and the size flags are examined before rc to give a specific
  // failure.
  if (status == 0) return fail("local sidecar request failed");  // no reply head
  if (status != 200 || body.announced_too_large) return fail("local sidecar response failed");
  if (body.too_large) return fail("local sidecar response is too large");
  if (rc != CURLE_OK) return fail("local sidecar response failed");
  auto value = json::parse(body.data);
  if (!value) return fail("invalid local sidecar response", ErrorKind::invalid);
  return std::move(*value);
}

// Sends through the shared HTTP client to a URL the caller has already built. Every early return
// carries the reply in its default-constructed state, with status left as set.
LocalSidecarReply local_sidecar_request(const remote::LocalDeviceMetadata& metadata, const std::string& url,
                                        const std::string& method, std::string json_body,
                                        std::chrono::milliseconds timeout) {
  LocalSidecarReply reply;
  for (unsigned char c : metadata.api_token)
    if (!(c == '\t' || (c >= 32 && c != 127))) return reply;  // a header line it cannot be
  http::Request request;
  request.method = method;
  request.url = url;
  request.protocols = "http,https";
  request.ignore_proxy_settings = true;
  request.total_timeout = timeout;
  request.max_body_bytes = LOCAL_SIDECAR_REPLY_LIMIT;
  request.header_lines = {"x-marrowgate-token: " + metadata.api_token, "cache-control: no-store"};
  // A content-type header and body are sent only when a JSON body is given; an empty body sends
  // neither.
  if (!json_body.empty()) {
    request.header_lines.emplace_back("content-type: application/json");
    request.body = std::move(json_body);
  }
  auto response = http::perform(std::move(request));
  reply.status = response.status;
  // A status of 0 means no reply head arrived, and the outcome is left at its default.
  if (response.status == 0) return reply;
  if (response.status != 200) {
    reply.outcome = LocalSidecarReply::Outcome::bad_status;
  } else if (response.outcome == http::Response::Outcome::too_large) {
    // Refused on its declared length, the reply never finishes its head.
    reply.outcome = response.head_complete ? LocalSidecarReply::Outcome::too_large
                                           : LocalSidecarReply::Outcome::announced_too_large;
  } else if (!response.head_complete || response.outcome != http::Response::Outcome::complete) {
    reply.outcome = LocalSidecarReply::Outcome::unreadable;
  } else {
    reply.outcome = LocalSidecarReply::Outcome::complete;
    reply.body = std::move(response.body);
  }
  return reply;
}

}  // namespace velmora::task_bridge
