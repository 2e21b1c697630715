// The local agent server's artifact listing and downloads, on the shared
// HTTP client.
#include "velmora/local_agent/artifacts.hpp"

#include <algorithm>
#include <limits>

#include "velmora/common/encoding.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/json.hpp"
#include "velmora/common/url.hpp"

namespace velmora::local_agent {
namespace {

using Outcome = http::Response::Outcome;

// The loopback client of one call: no proxy, no redirect, and every wait
// bounded.
http::Request local_request(std::string url, const Endpoint& endpoint, const ArtifactLimits& limits) {
  // Headers come from local_sidecar_header_lines, and only the connect and stall limits are set
  // here. Each caller adds its own body cap, total limit and cancellation.
  http::Request request;
  request.url = std::move(url);
  request.header_lines = local_sidecar_header_lines(endpoint);
  // Only plain and TLS HTTP are allowed for this request.
  request.protocols = "http,https";
  // With no redirects allowed, a redirect reply is not followed to another host.
  request.max_redirects = 0;
  request.ignore_proxy_settings = true;
  request.connect_timeout = limits.connect_timeout;
  request.no_progress_timeout = limits.stall_limit;
  return request;
}

// A failure of a capped read, after the head: the cap or the transport.
Error capped_read_error(const http::Response& reply) {
  // Only the too_large outcome gets its own message. Any other outcome that is not complete is
  // reported as a transport failure.
  return fail(reply.outcome == Outcome::too_large ? "Remote HTTP response is too large"
                                                  : "Remote HTTP response failed");
}

// Letters, digits and the marks *, -, . and _ pass through form_encode unchanged. Every other byte
// is escaped by percent_encode.
bool is_form_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

std::string form_encode(std::string_view text) { return percent_encode(text, is_form_safe, true); }

}  // namespace

// The limit is the floor plus the time the body needs at the given rate. For example, a 5,000 ms
// floor with 2,500,000 bytes at 1,000,000 bytes per second gives whole 2, part 0.5, share 2,500,
// and 7,500 ms in all. kLongest is half the int64 range, so base + share cannot wrap in uint64
// before the min clamps it.
std::chrono::milliseconds transfer_deadline(std::chrono::milliseconds floor, std::uint64_t bytes,
                                            std::uint64_t bytes_per_second) {
  constexpr std::uint64_t kLongest = std::numeric_limits<std::int64_t>::max() / 2;
  // A zero rate would divide by zero, so it means the longest limit instead.
  if (bytes_per_second == 0) return std::chrono::milliseconds(kLongest);
  const std::uint64_t whole = bytes / bytes_per_second;
  // This check stops whole * 1,000 from passing kLongest before the multiplication is done.
  if (whole > kLongest / 1'000) return std::chrono::milliseconds(kLongest);
  const auto part = static_cast<double>(bytes % bytes_per_second) / static_cast<double>(bytes_per_second);
  const std::uint64_t share = whole * 1'000 + static_cast<std::uint64_t>(part * 1'000.0);
  // A negative floor counts as zero.
  const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(floor.count(), 0));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(kLongest, base + share)));
}

// The path runs v1/sessions/<id>/artifacts, plus /download when downloading. A listing must come
// without a path; a download carries its path as a form-encoded query value.
Result<std::string> local_artifact_url(const Endpoint& endpoint, std::string_view local_session_id,
                                       bool download, std::optional<std::string_view> path) {
  if (!download && path) return fail("invalid local artifact request");
  std::vector<std::string> segments{"v1", "sessions", std::string(local_session_id), "artifacts"};
  if (download) segments.emplace_back("download");
  auto url = local_sidecar_endpoint(endpoint, segments);
  if (!url) return url;
  // Unlike the other local calls, a base with a path of its own is refused.
  if (const auto base = parse_absolute_url(endpoint.ws_base);
      !base || (base->path != "" && base->path != "/"))
    return fail("invalid local sidecar URL");
  // A download without a path still sends an empty "?path=".
  if (download) *url += "?path=" + form_encode(path.value_or(""));
  return url;
}

// The body must be an object whose only member is "artifacts", an array of entry records. Any key
// the visitors do not handle fails through unknown_member, and the first bad entry fails the whole
// list.
Result<LocalArtifactList> read_local_artifact_list(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return std::move(parsed).take_error();
  const auto read_entry = [](const json::Value& value) -> Result<LocalArtifact> {
    LocalArtifact out;
    VELMORA_TRY(json::visit_record(value, {"path", "name", "kind", "size", "modified_at"},
                                   [&](std::string_view key, const json::Value& member) -> Status {
                                     if (key == "path") return json::read_member(member, out.path);
                                     if (key == "abs_path") {
                                       // A null abs_path leaves the optional empty, while any
                                       // other value must read into it.
                                       if (member.is_null()) return success();
                                       return json::read_member(member, out.abs_path.emplace());
                                     }
                                     if (key == "name") return json::read_member(member, out.name);
                                     if (key == "kind") return json::read_member(member, out.kind);
                                     if (key == "size") return json::read_member(member, out.size);
                                     if (key == "modified_at") {
                                       // Any JSON number is taken as the time, read as a double.
                                       // Other types fail with an "f64" type mismatch.
                                       if (!member.is_number())
                                         return fail(json::type_mismatch(member, "f64"));
                                       out.modified_at = member.as_double();
                                       return success();
                                     }
                                     return json::unknown_member(key);
                                   }));
    return out;
  };
  LocalArtifactList out;
  VELMORA_TRY(json::visit_record(*parsed, {"artifacts"},
                                 [&](std::string_view key, const json::Value& member) -> Status {
                                   if (key != "artifacts") return json::unknown_member(key);
                                   if (!member.is_array())
                                     return fail(json::type_mismatch(member, "a sequence"));
                                   out.artifacts.reserve(member.as_array().size());
                                   for (const auto& item : member.as_array()) {
                                     auto entry = read_entry(item);
                                     if (!entry.ok()) return std::move(entry).take_error();
                                     out.artifacts.push_back(std::move(*entry));
                                   }
                                   return success();
                                 }));
  return out;
}

// Returns the raw reply body; the caller parses it with read_local_artifact_list. The token is
// checked before any request is made.
Result<std::string> fetch_local_artifact_list(const Endpoint& endpoint, std::string_view local_session_id,
                                              const ArtifactLimits& limits,
                                              const std::function<bool()>& stopped) {
  auto url = local_artifact_url(endpoint, local_session_id, false, std::nullopt);
  if (!url) return std::move(url).take_error();
  if (!is_header_value(endpoint.api_token)) return fail("local artifact list is unavailable");
  http::Request request = local_request(std::move(*url), endpoint, limits);
  request.max_body_bytes = LOCAL_SIDECAR_REPLY_LIMIT;
  request.total_timeout = limits.listing_timeout;
  // The lambda captures stopped by reference, so stopped must outlive perform. An empty function
  // counts as never stopped.
  request.cancelled = [&] { return stopped && stopped(); };
  http::Response reply = http::perform(std::move(request));
  // The checks run in order: no head means unavailable, a status other than 200 means failed even
  // if the body was cut, and only then is the body outcome judged.
  if (!reply.head_complete) return fail("local artifact list is unavailable");
  if (reply.status != 200) return fail("local artifact list failed");
  if (reply.outcome != Outcome::complete) return capped_read_error(reply);
  return std::move(reply.body);
}

// Streams the body to on_body only after the head passes its checks and accept_head approves it.
// The same checks also set the time limit, and the result is the head once exactly the declared
// number of bytes has arrived.
Result<ArtifactHead> download_local_artifact(const Endpoint& endpoint, std::string_view local_session_id,
                                             std::string_view path, const ArtifactLimits& limits,
                                             const std::function<bool()>& stopped,
                                             const std::function<Status(const ArtifactHead&)>& accept_head,
                                             const std::function<void(std::string_view)>& on_body) {
  auto url = local_artifact_url(endpoint, local_session_id, true, path);
  if (!url) return std::move(url).take_error();
  http::Request request = local_request(std::move(*url), endpoint, limits);
  request.max_body_bytes = limits.max_download_bytes;
  // The head's own reason is kept here and returned first after perform, ahead of whatever outcome
  // the refused transfer produced.
  std::optional<Error> head_error;
  ArtifactHead out;
  std::uint64_t received = 0;
  // The floor until the head declares the length, then the length's share.
  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + limits.download_floor;
  // The time limit works through cancellation. It is checked on each poll against a deadline that
  // on_head may move forward.
  request.cancelled = [&] { return std::chrono::steady_clock::now() >= deadline || (stopped && stopped()); };
  request.on_head = [&](const http::Response& head) {
    // The checks run in this order: status 200, then a Content-Length header, then a decimal
    // value, then a value no larger than max_download_bytes. The first one that fails sets
    // head_error.
    if (head.status != 200) head_error = fail("local artifact download failed");
    else if (auto length = http::header_value(head.headers, "Content-Length"); !length)
      head_error = fail("local artifact length is unavailable");
    else if (auto value = parse_decimal<std::uint64_t>(*length); !value)
      head_error = fail("local artifact length is unavailable");
    else if (*value > limits.max_download_bytes) head_error = fail("local artifact is too large");
    else {
      out.length = *value;
      if (auto type = http::header_value(head.headers, "Content-Type")) out.content_type = std::string(*type);
      // accept_head sees the length and any Content-Type before any body byte arrives. Its error
      // becomes the download's result.
      if (auto accepted = accept_head(out); !accepted) head_error = std::move(accepted).take_error();
      else
        deadline =
            started + transfer_deadline(limits.download_floor, *value, limits.download_bytes_per_second);
    }
    // The return value reports whether every head check passed.
    return !head_error;
  };
  request.on_body = [&](std::string_view bytes) {
    received += bytes.size();
    on_body(bytes);
    // Every chunk is counted and passed on, and the body is never refused here.
    return true;
  };
  const http::Response reply = http::perform(std::move(request));
  if (head_error) return std::move(*head_error);
  if (!reply.head_complete) return fail("local artifact download is unavailable");
  if (reply.outcome != Outcome::complete) return capped_read_error(reply);
  // A body shorter or longer than the declared Content-Length fails, even when the transport
  // finished cleanly.
  if (received != out.length) return fail("local artifact length changed");
  return out;
}

}  // namespace velmora::local_agent
