// The files a local session left behind, as the local agent server lists and
// serves them. Every wait is bounded: the connection, a reply during which
// no byte arrives for the stall limit, and an overall deadline for each call;
// `stopped` is asked throughout and ends the call once it holds. Blocking;
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/result.hpp"
#include "velmora/local_agent/local_sidecar.hpp"

namespace velmora::local_agent {

struct ArtifactLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_limit{30'000};
  std::chrono::milliseconds listing_timeout{10'000};
  // A download may take its floor plus its declared length at the minimum rate.
  std::chrono::milliseconds download_floor{10'000};
  std::uint64_t download_bytes_per_second = 1'048'576;
  std::uint64_t max_download_bytes = 0;
};

// The overall bound of a transfer of `bytes`: `floor` plus the time they
// take at `bytes_per_second` (saturating). Pure.
std::chrono::milliseconds transfer_deadline(std::chrono::milliseconds floor, std::uint64_t bytes,
                                            std::uint64_t bytes_per_second);

// The listing address of a session, or with `download` its file `path`.
// Errors: those of the loopback endpoint rules, "invalid local artifact
// request" for a listing given a path.
Result<std::string> local_artifact_url(const Endpoint& endpoint, std::string_view local_session_id,
                                       bool download, std::optional<std::string_view> path);

// One entry of a session's listing.
struct LocalArtifact {
  std::string path;  // relative, "/"-separated; the download key
  std::optional<std::string> abs_path;
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
  double modified_at = 0;  // seconds since the Unix epoch
};

struct LocalArtifactList {
  std::vector<LocalArtifact> artifacts;
};

// Reads a listing's body strictly: exactly the fields, no repeats, nothing
// after the value but white space. The error text says what was wrong
// (callers give their own fixed text). Pure; any thread.
Result<LocalArtifactList> read_local_artifact_list(std::string_view body);

// GET of the session's listing (at most 524,288 bytes), its body as sent.
Result<std::string> fetch_local_artifact_list(const Endpoint& endpoint, std::string_view local_session_id,
                                              const ArtifactLimits& limits,
                                              const std::function<bool()>& stopped);

// The head of a download: its declared length and its raw Content-Type.
struct ArtifactHead {
  std::uint64_t length = 0;
  std::optional<std::string> content_type;
};

// GET of one file. The head is judged before any byte of the body is read:
// status 200 and a declared length within `max_download_bytes`, then
// `accept_head`, whose error ends the call; the body goes to `on_body` and
// must be exactly the declared length.
Result<ArtifactHead> download_local_artifact(const Endpoint& endpoint, std::string_view local_session_id,
                                             std::string_view path, const ArtifactLimits& limits,
                                             const std::function<bool()>& stopped,
                                             const std::function<Status(const ArtifactHead&)>& accept_head,
                                             const std::function<void(std::string_view)>& on_body);

}  // namespace velmora::local_agent
