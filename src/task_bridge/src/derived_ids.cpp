/*
 * Builds deterministic identifiers for remote tasks by hashing a tagged list of inputs with
 * SHA-256 and base64url-encoding a leading slice of the digest. The same inputs always give the
 * same id. Each id kind starts its list with its own tag string, so two kinds built from identical
 * inputs still differ. Most ids also carry a readable prefix naming their kind.
 */
#include "velmora/task_bridge/derived_ids.hpp"

#include <span>

#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/crypto.hpp"
#include "velmora/remote_crypto/transcript.hpp"

namespace velmora::task_bridge {

namespace {

// The span reads `bytes` bytes straight from the digest, so `bytes` must not exceed the 32 bytes a
// SHA-256 digest holds.
std::string digest_id(std::initializer_list<std::string_view> parts, std::size_t bytes) {
  const auto digest = remote::sha256(remote::join_transcript(parts));
  return remote::b64url_encode(std::span<const std::uint8_t>(digest.data(), bytes));
}

}  // namespace

std::string derive_local_session_id(std::string_view route_id, std::string_view remote_session_id,
                                    std::string_view task_id) {
  return "remote_" + digest_id({"velmora-remote-local-session-v1", route_id, remote_session_id, task_id}, 16);
}

std::string derive_prompt_id(std::string_view kind, std::string_view remote_session_id,
                             std::string_view task_id, std::uint64_t counter, std::string_view reference) {
  // The counter enters the list as decimal text, e.g. 7 becomes "7".
  const std::string count = std::to_string(counter);
  return std::string(kind) + "_" +
         digest_id({"velmora-remote-prompt-id-v1", kind, remote_session_id, task_id, count, reference}, 16);
}

std::string derive_delivery_id(std::string_view route_id, std::string_view remote_session_id,
                               std::string_view task_id) {
  // Keeps all 32 digest bytes, twice the slice the other ids use.
  return "delivery_" + digest_id({"velmora-remote-delivery-v1", route_id, remote_session_id, task_id}, 32);
}

std::string derive_stable_event_id(std::string_view reason, std::string_view route_id,
                                   std::string_view remote_session_id, std::string_view task_id) {
  return digest_id({"velmora-remote-stable-event-v1", reason, route_id, remote_session_id, task_id}, 16);
}

std::string derive_local_metadata_hash(std::string_view device_name, std::string_view platform,
                                       std::string_view app_version) {
  return digest_id({"velmora-remote-local-metadata-v1", device_name, platform, app_version}, 16);
}

std::string derive_stream_id(std::string_view task_id) {
  // Hashes the task id alone, with no tag or list, and keeps only 8 digest bytes.
  const auto digest = remote::sha256(task_id);
  return "stream_" + remote::b64url_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

}  // namespace velmora::task_bridge
