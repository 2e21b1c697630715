// One HTTP(S) request through libcurl, with the bounds every caller needs:
// per-stage time-outs, a body cap checked against the declared length and
// while reading, no redirects unless asked (and then only to the schemes
// given), the system's CA roots plus an optional extra CA, and header lines
// wiped before they are freed. Blocking; any thread; no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::http {

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  // Whole lines, "Name: value"; "Name:" removes a header libcurl would add.
  // They may carry credentials: wiped (with their copies) once the call ends.
  std::vector<std::string> header_lines;
  std::string body;  // sent unless the method is GET with no body; wiped once the call ends
  // When set, the body is read from here instead of `body`, piece by piece
  // (at most the span's size each time; 0 ends it early, nothing fails the
  // transfer), and `body_source_size` bytes are announced.
  std::function<std::optional<std::size_t>(std::span<char>)> body_source;
  std::uint64_t body_source_size = 0;
  std::string user_agent;
  std::string protocols = "https";  // the schemes `url` may use, comma-separated
  // Redirects: none are followed unless `max_redirects` > 0, and then only to
  // `redirect_protocols`.
  long max_redirects = 0;
  std::string redirect_protocols = "https";
  bool ignore_proxy_settings = false;
  bool http_1_1_only = false;

  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
  std::chrono::milliseconds total_timeout{0};    // 0: none
  // Ends the transfer once no byte has moved either way for this long; 0: none.
  std::chrono::milliseconds no_progress_timeout{0};

  // Trusted beside the system roots (test servers).
  std::string extra_ca_pem;
  std::string extra_ca_file;

  // A larger declared Content-Length is refused before the body; a body that
  // grows past it is cut off.
  std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  bool fail_on_error_status = false;     // a status of 400 or more ends the transfer before its body
  std::size_t receive_buffer_bytes = 0;  // 0: libcurl's own

  // When set, the body goes here piece by piece instead of into the response;
  // false stops the transfer.
  std::function<bool(std::string_view)> on_body;
  // Called once the final head (status and `headers`) has arrived, before
  // any of its body; false stops the transfer.
  std::function<bool(const Response&)> on_head;
  // Asked at least once a second, also while nothing arrives; true stops.
  std::function<bool()> cancelled;
};

struct Response {
  enum class Outcome {
    complete,   // the whole reply arrived
    too_large,  // refused or cut off at `max_body_bytes`
    stopped,    // `cancelled` or `on_body` ended it
    failed,     // `error` says why; `http_error` for a refused status
  };
  Outcome outcome = Outcome::failed;
  long status = 0;             // of the last head received; 0 without one
  std::string reason;          // its reason phrase, as sent
  bool head_complete = false;  // a final (non-1xx) head has ended
  bool http_error = false;
  std::string body;  // unless `on_body` took it
  // The header lines of the last head, without their line ends.
  std::vector<std::string> headers;
  std::string error;
};

Response perform(Request request);

// The value of a "Content-Length:" header line (any case), saturating at the
// largest value; nothing for any other line or one without digits.
std::optional<std::uint64_t> declared_content_length(std::string_view line);

// The value of the first header `name` (any case) among `lines`, without the
// white space around it; nothing when absent.
std::optional<std::string_view> header_value(const std::vector<std::string>& lines, std::string_view name);

}  // namespace velmora::http
