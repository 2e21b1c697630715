// The JSON records of artifact publication: the relay's grant request and its
// two replies, read strictly (exactly the fields, no repeats, nothing after
// the value but white space), and the rules for which of the local agent
// server's listed files may be published. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/local_agent/artifacts.hpp"

namespace velmora::artifacts {

using local_agent::LocalArtifact;

struct ArtifactGrantRequest {
  std::string route_id;
  std::string artifact_id;
  std::string ciphertext_sha256;
  std::uint64_t ciphertext_size = 0;
  std::uint64_t expires_at = 0;
};

struct GrantResponse {
  std::string artifact_id;
  std::string upload_token;
  std::uint64_t upload_expires_at = 0;
  std::uint64_t expires_at = 0;
  std::string ciphertext_sha256;
  std::uint64_t ciphertext_size = 0;
};

struct StoredResponse {
  std::string status;
  std::string artifact_id;
};

// Readers of reply bytes; the error text says what was wrong (callers replace
// it with their own fixed text).
Result<GrantResponse> read_grant_response(std::string_view body);
Result<StoredResponse> read_stored_response(std::string_view body);

// Appends the compact JSON, keys in field order.
Status write_artifact_grant_request(const ArtifactGrantRequest& request, std::string& out);

bool is_valid_artifact_name(std::string_view name);
bool is_valid_media_type(std::string_view media_type);
bool is_publishable_local_artifact(const LocalArtifact& artifact);

// Keeps, in order, the publishable entries modified at or after
// `window_start_s` whose path was not kept before.
void collect_publishable_artifact(std::vector<LocalArtifact>& artifacts, double window_start_s);

}  // namespace velmora::artifacts
