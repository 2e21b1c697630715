// Publication: the files a Remote task left in its local session are listed
// on the local agent server, downloaded, encrypted for the paired phone,
// granted and uploaded at the relay, and announced as `artifact.created`
// bodies. A call never fails as a whole: a bad listing yields nothing, a bad
// artifact is left out. Blocking; any thread; calls share nothing but the
// Remote service and the relay's client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/artifacts/artifact_records.hpp"
#include "velmora/common/result.hpp"
#include "velmora/local_agent/artifacts.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::remote {
class RemoteService;
}  // namespace velmora::remote

namespace velmora::relay {
class RelayHttpsClient;
}  // namespace velmora::relay

namespace velmora::artifacts {

inline constexpr std::size_t MAX_LOCAL_ARTIFACT_LIST_ENTRIES = 80;
inline constexpr std::uint64_t ARTIFACT_MODIFIED_SLACK_MS = 2'000;
inline constexpr std::uint64_t ARTIFACT_LIFETIME_MS = 3'600'000;
inline constexpr int ARTIFACT_UPLOAD_ATTEMPTS = 2;
inline constexpr std::size_t MAX_ARTIFACT_RELAY_REPLY_BYTES = 16'384;
inline constexpr std::uint64_t MAX_UPLOAD_GRANT_WINDOW_MS = 330'000;

// Bounds of every wait of a publication: the connection, a reply during
// which no byte arrives for `stall_limit`, and an overall deadline for each
// transfer, so a server that sends a byte now and then cannot hold a
// publication for ever. A download or upload may take its floor plus its
// declared length at the minimum rate: on the loopback interface anything
// slower than 1 MiB/s is a stuck server (100 MB then gets 110 s); the relay
// is given 256 KiB/s, a slow uplink (100 MB: 430 s). Reaching one drops the
// listing or that one artifact.
struct LocalLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_limit{30'000};
  std::chrono::milliseconds listing_timeout{10'000};  // as every other local request
  std::chrono::milliseconds download_floor{10'000};
  std::uint64_t download_bytes_per_second = 1'048'576;
  std::chrono::milliseconds upload_floor{30'000};  // the grant and the upload, each
  std::uint64_t upload_bytes_per_second = 262'144;
};

// The local agent server's listing and downloads take the same bound.
using local_agent::transfer_deadline;

// The grant must echo the request, carry a 32-byte token and let the upload
// start now, within 330 s and before the artifact expires; else "Remote
// artifact grant response mismatch".
Status check_artifact_grant(const GrantResponse& grant, const ArtifactGrantRequest& request,
                            std::uint64_t now_ms);

// `request.stopped` is asked between the steps and during every transfer:
// once it holds, nothing more is published.
// The grants and uploads go through `relay`, the client of the relay the
// route workers connect to.
std::vector<remote_protocol::event::ArtifactCreated> upload_remote_artifact(
    remote::RemoteService& service, const relay::RelayHttpsClient& relay,
    const task_bridge::ArtifactRequest& request, const LocalLimits& limits = {});

// The bridge's publisher over the service (held weakly: whoever owns the
// bridge owns the service too); publishes nothing once the service is gone.
std::shared_ptr<task_bridge::ArtifactPublisher> make_artifact_publisher(
    std::shared_ptr<remote::RemoteService> service, std::shared_ptr<const relay::RelayHttpsClient> relay,
    LocalLimits limits = {});

}  // namespace velmora::artifacts
