/*
 * Reads the artifact service's JSON replies into GrantResponse and StoredResponse records, writes
 * the grant request body, and checks artifact names, media types and local artifact entries before
 * they are published. Each reader parses the body and hands it to visit_record, which rejects
 * duplicate and missing required keys while the visitor rejects keys it does not know. The local
 * checks build on each other: a publishable artifact's last path segment must equal its name,
 * which must itself be valid. collect_publishable_artifact filters a list in place with that
 * check.
 */
#include "velmora/artifacts/artifact_records.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "velmora/artifacts/artifact_format.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::artifacts {
namespace {

// Each known key fills its own field; any other key returns unknown_member's error, which ends the
// whole read.
Status visit_grant_fields(GrantResponse& out, std::string_view key, const json::Value& value) {
  if (key == "artifact_id") return json::read_member(value, out.artifact_id);
  if (key == "upload_token") return json::read_member(value, out.upload_token);
  if (key == "upload_expires_at") return json::read_member(value, out.upload_expires_at);
  if (key == "expires_at") return json::read_member(value, out.expires_at);
  if (key == "ciphertext_sha256") return json::read_member(value, out.ciphertext_sha256);
  if (key == "ciphertext_size") return json::read_member(value, out.ciphertext_size);
  return json::unknown_member(key);
}

// A code point below 32 or from 127 to 159. The text is valid UTF-8 (it came
// from the JSON reader), so C1 controls are the two-byte forms C2 80..C2 9F.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

bool is_media_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
}

}  // namespace

Result<GrantResponse> read_grant_response(std::string_view body) {
  auto parsed = json::parse(body);
  // A parse failure is returned unchanged, so its text keeps the line and column.
  if (!parsed.ok()) return std::move(parsed).take_error();
  GrantResponse out;
  VELMORA_TRY(json::visit_record(
      *parsed,
      {"artifact_id", "upload_token", "upload_expires_at", "expires_at", "ciphertext_sha256",
       "ciphertext_size"},
      [&](std::string_view key, const json::Value& member) { return visit_grant_fields(out, key, member); }));
  return out;
}

Result<StoredResponse> read_stored_response(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return std::move(parsed).take_error();
  StoredResponse out;
  VELMORA_TRY(json::visit_record(*parsed, {"status", "artifact_id"},
                                 [&](std::string_view key, const json::Value& member) -> Status {
                                   if (key == "status") return json::read_member(member, out.status);
                                   if (key == "artifact_id")
                                     return json::read_member(member, out.artifact_id);
                                   return json::unknown_member(key);
                                 }));
  return out;
}

Status write_artifact_grant_request(const ArtifactGrantRequest& request, std::string& out) {
  // Appends to `out` rather than replacing it; the keys appear in this order because the writer
  // keeps member order.
  out += json::write(json::Value::object({
      {"route_id", request.route_id},
      {"artifact_id", request.artifact_id},
      {"ciphertext_sha256", request.ciphertext_sha256},
      {"ciphertext_size", request.ciphertext_size},
      {"expires_at", request.expires_at},
  }));
  return success();
}

bool is_valid_artifact_name(std::string_view name) {
  // The 255 limit counts bytes, not characters.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (has_control(name)) return false;
  // A name that trims to nothing, such as "   ", is refused.
  return !utf8::trim(name).empty();
}

bool is_valid_media_type(std::string_view media_type) {
  // Only the first slash splits, so "text/plain/x" leaves "plain/x" as the subtype, which fails
  // because '/' is not a token character.
  const auto slash = media_type.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media_type.substr(0, slash);
  const std::string_view subtype = media_type.substr(slash + 1);
  auto token = [](std::string_view part) {
    return !part.empty() && part.size() <= 64 && std::all_of(part.begin(), part.end(), is_media_char);
  };
  return token(type) && token(subtype);
}

bool is_publishable_local_artifact(const LocalArtifact& artifact) {
  // NaN fails isfinite, so it is refused along with negative times.
  if (!std::isfinite(artifact.modified_at) || artifact.modified_at < 0) return false;
  if (artifact.size > MAX_LOCAL_ARTIFACT_BYTES) return false;
  const std::string_view path = artifact.path;
  // Only relative paths with forward slashes are accepted.
  if (path.size() > 4096 || path.starts_with('/') || path.find('\\') != std::string_view::npos ||
      has_control(path))
    return false;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    // With no further slash, substr takes the rest. For "docs/a.txt" the segments are "docs" then
    // "a.txt". An empty segment catches "a//b" and a trailing "a/".
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    last = segment;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The name must match the final segment exactly, so "docs/a.txt" passes only with the name
  // "a.txt".
  return artifact.name == last && is_valid_artifact_name(artifact.name);
}

// Keeps each publishable entry modified at or after `window_start_s`, in order, and keeps only the
// first entry for each path.
void collect_publishable_artifact(std::vector<LocalArtifact>& artifacts, double window_start_s) {
  std::unordered_set<std::string> kept;
  std::size_t out = 0;
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    LocalArtifact& a = artifacts[i];
    // The negated comparison also drops every entry when `window_start_s` is NaN.
    if (!is_publishable_local_artifact(a) || !(a.modified_at >= window_start_s)) continue;
    if (!kept.insert(a.path).second) continue;
    // `out` never exceeds `i`. A moved-from entry is either overwritten later or cut off by the
    // resize.
    if (out != i) artifacts[out] = std::move(a);
    ++out;
  }
  artifacts.resize(out);
}

}  // namespace velmora::artifacts
