/*
 * Checks persisted Remote records before they are used: a paired device against the desktop's
 * keys, and a Remote task against the set of known routes. Device validation decodes the base64
 * keys and IDs, compares the stored key IDs with fingerprints of the actual public keys, checks
 * the device metadata, and then checks the sequence counters and the window of pending outgoing
 * frames. Task validation checks identifiers, optional fields that must be set together, mutually
 * exclusive pending states and duplicate consumed IDs. Each check returns the first failure it
 * finds as a Status.
 */
#include "velmora/remote_state/validation.hpp"

#include <algorithm>

#include "velmora/common/utf8.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"

namespace velmora::remote {
namespace {

// Compares every pair, so the cost is quadratic; callers run it only after the list size has been
// capped by MAX_CONSUMED_IDS. An empty or one-element list gives false.
bool has_duplicates(const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i)
    for (std::size_t j = i + 1; j < ids.size(); ++j)
      if (ids[i] == ids[j]) return true;
  return false;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// The match is exact and case-sensitive, so "Android" is refused.
bool is_storable_device_platform(std::string_view platform) {
  return platform == "android" || platform == "unknown" || platform == "mobile" || platform == "ios";
}

// The 128 limit counts bytes, not code points, and is checked before decoding. A name that is
// empty or made only of white space is refused.
bool is_valid_device_name(std::string_view name) {
  if (name.size() > 128) return false;
  if (!utf8::is_valid(name)) return false;
  bool has_non_space = false;
  // The loop has no increment; decode_next is relied on to move i past each code point. Both C0
  // controls and DEL through the C1 range are rejected.
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = utf8::decode_next(name, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (!utf8::is_white_space(cp)) has_non_space = true;
  }
  return has_non_space;
}

Status validate_persisted_device(const PersistedDevice& d, const DesktopKeys& keys) {
  // The identity is decoded only when the route decodes. A bad route is therefore always reported
  // as a route error, even when the identity is bad too.
  auto peer_identity =
      decode_b64_key32(d.route_id) ? decode_b64_key32(d.peer_identity_public_key) : std::nullopt;
  if (!decode_b64_key32(d.route_id)) return fail("invalid Remote route", ErrorKind::invalid);
  if (!peer_identity) return fail("invalid Remote identity", ErrorKind::invalid);
  if (!decode_b64_id16(d.peer_key_id)) return fail("invalid Remote key ID", ErrorKind::invalid);
  if (!decode_b64_id16(d.local_capability_key_id))
    return fail("invalid Remote capability ID", ErrorKind::invalid);
  // The stored key IDs must be fingerprints of the peer's identity key and of this desktop's own
  // Ed25519 key. A record written under other keys is refused.
  if (d.peer_key_id != key_id_from_public_key(*peer_identity)) return fail("Remote key fingerprint mismatch");
  if (d.local_capability_key_id != key_id_from_public_key(ed25519_public_key(keys)))
    return fail("Remote key fingerprint mismatch");
  if (!is_valid_device_name(d.name) || !is_storable_device_platform(d.platform) ||
      !is_valid_app_version(d.app_version))
    return fail("invalid Remote device metadata", ErrorKind::invalid);
  if (d.peer_exchange_public_key && !decode_b64_key32(*d.peer_exchange_public_key))
    return fail("invalid Remote exchange key", ErrorKind::invalid);
  if (d.last_local_metadata_hash && !decode_b64_id16(*d.last_local_metadata_hash))
    return fail("invalid Remote metadata hash", ErrorKind::invalid);
  // next_outgoing_sequence is in [1, MAX_REMOTE_SEQUENCE], and everything the relay accepted lies
  // strictly below it.
  if (d.next_outgoing_sequence < 1 || d.next_outgoing_sequence > MAX_REMOTE_SEQUENCE ||
      d.last_incoming_sequence > MAX_REMOTE_SEQUENCE || d.last_peer_ack > MAX_REMOTE_SEQUENCE ||
      d.last_relay_accepted_sequence >= d.next_outgoing_sequence || d.pending.size() > MAX_PENDING_FRAMES)
    return fail("invalid Remote sequence state", ErrorKind::invalid);
  // Pending frames must follow on one after another from the last relay-accepted sequence. For
  // example, with accepted 4, the pending sequences must be 5, 6, and so on.
  std::uint64_t expected = d.last_relay_accepted_sequence + 1;
  for (const auto& frame : d.pending) {
    if (frame.sequence != expected || frame.sequence >= d.next_outgoing_sequence ||
        frame.raw.size() > MAX_PENDING_FRAME_BYTES)
      return fail("invalid Remote pending window", ErrorKind::invalid);
    // A frame that fails to decode returns its decode error unchanged. A frame must decode as a
    // relay ciphertext whose own sequence matches and whose ack does not exceed what was received.
    auto decoded = remote_protocol::decode_relay_frame(frame.raw);
    if (!decoded.ok()) return std::move(decoded).take_error();
    const auto* cipher = std::get_if<remote_protocol::RelayCiphertext>(&*decoded);
    if (!cipher || cipher->sequence != frame.sequence || cipher->ack > d.last_incoming_sequence)
      return fail("invalid Remote pending frame", ErrorKind::invalid);
    expected = frame.sequence + 1;
  }
  // With accepted 4 and pending 5 and 6, next must be 7; with no pending frames, it must be 5.
  const std::uint64_t tail =
      d.pending.empty() ? d.last_relay_accepted_sequence + 1 : d.pending.back().sequence + 1;
  if (d.next_outgoing_sequence != tail)
    return fail("invalid Remote pending sequence tail", ErrorKind::invalid);
  return success();
}

Status validate_persisted_task(const PersistedRemoteTask& t,
                               const std::unordered_set<std::string>& known_routes) {
  const auto id_list_ok = [](const std::vector<std::string>& ids) {
    return ids.size() <= MAX_CONSUMED_IDS &&
           std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return is_valid_identifier(id); });
  };
  const bool kind_ok = !t.pending_interaction_kind || *t.pending_interaction_kind == "plan" ||
                       *t.pending_interaction_kind == "question" ||
                       *t.pending_interaction_kind == "directory";
  // The route must be known. A pending approval's ID and expiry are set together, and a pending
  // interaction's ID, kind and expiry are set together. At most one of the two can be pending, and
  // a completed task holds neither.
  const bool ok =
      known_routes.count(t.route_id) && is_valid_identifier(t.task_id) &&
      is_valid_identifier(t.remote_session_id) && is_valid_identifier(t.local_session_id) &&
      t.created_at_ms <= MAX_REMOTE_SEQUENCE && id_list_ok(t.consumed_approval_ids) &&
      (!t.pending_approval_id || is_valid_identifier(*t.pending_approval_id)) &&
      t.pending_approval_id.has_value() == t.pending_approval_expires_at_ms.has_value() &&
      (!t.pending_approval_expires_at_ms || *t.pending_approval_expires_at_ms <= MAX_REMOTE_SEQUENCE) &&
      !(t.completed && t.pending_approval_id) && id_list_ok(t.consumed_interaction_ids) &&
      (!t.pending_interaction_id || is_valid_identifier(*t.pending_interaction_id)) &&
      t.pending_interaction_id.has_value() == t.pending_interaction_kind.has_value() &&
      t.pending_interaction_id.has_value() == t.pending_interaction_expires_at_ms.has_value() && kind_ok &&
      !(t.pending_approval_id && t.pending_interaction_id) && !(t.completed && t.pending_interaction_id) &&
      (!t.pending_interaction_expires_at_ms || *t.pending_interaction_expires_at_ms <= MAX_REMOTE_SEQUENCE);
  if (!ok) return fail("invalid Remote task state", ErrorKind::invalid);
  // These checks run only after the size cap has passed. A pending ID must not already appear
  // among the consumed IDs.
  if (has_duplicates(t.consumed_approval_ids) ||
      (t.pending_approval_id && contains(t.consumed_approval_ids, *t.pending_approval_id)))
    return fail("invalid Remote approval state", ErrorKind::invalid);
  if (has_duplicates(t.consumed_interaction_ids) ||
      (t.pending_interaction_id && contains(t.consumed_interaction_ids, *t.pending_interaction_id)))
    return fail("invalid Remote interaction state", ErrorKind::invalid);
  return success();
}

}  // namespace velmora::remote
