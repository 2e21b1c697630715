// The persisted Remote records: the image of remote.json in memory, their
// JSON form (written pretty, every member always present) and their strict
// readers, whose failure texts name the field and what was found. Plain
// values; copy freely. Readers and writers are pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"

namespace velmora::remote {

inline constexpr std::uint8_t REMOTE_STATE_SCHEMA_VERSION = 3;

// One outgoing relay.ciphertext frame the relay has not accepted yet.
struct PersistedPendingFrame {
  std::uint64_t sequence = 0;
  std::string raw;  // the frame text exactly as sent
  friend bool operator==(const PersistedPendingFrame&, const PersistedPendingFrame&) = default;
};

// One paired phone. Defaults are those of a freshly paired device.
struct PersistedDevice {
  std::string route_id;
  std::string name = "Mobile device";
  std::string platform = "unknown";
  std::string app_version = "0";
  std::uint64_t paired_at_ms = 0;
  std::optional<std::uint64_t> last_seen_at_ms;
  std::string peer_identity_public_key;
  std::optional<std::string> peer_exchange_public_key;
  std::string peer_key_id;
  std::string local_capability_key_id;
  std::optional<std::string> last_local_metadata_hash;
  std::uint64_t next_outgoing_sequence = 1;
  std::uint64_t last_incoming_sequence = 0;
  std::uint64_t last_peer_ack = 0;
  std::uint64_t last_relay_accepted_sequence = 0;
  std::vector<PersistedPendingFrame> pending;
  friend bool operator==(const PersistedDevice&, const PersistedDevice&) = default;
};

// One phone-started task, keyed by (route_id, remote_session_id, task_id).
struct PersistedRemoteTask {
  std::string route_id;
  std::string task_id;
  std::string remote_session_id;
  std::string local_session_id;
  std::uint64_t created_at_ms = 0;
  bool completed = false;
  std::optional<std::string> pending_approval_id;
  std::optional<std::uint64_t> pending_approval_expires_at_ms;
  std::vector<std::string> consumed_approval_ids;
  std::optional<std::string> pending_interaction_id;
  std::optional<std::string> pending_interaction_kind;
  std::optional<std::uint64_t> pending_interaction_expires_at_ms;
  std::vector<std::string> consumed_interaction_ids;
  friend bool operator==(const PersistedRemoteTask&, const PersistedRemoteTask&) = default;
};

struct PersistedRemoteState {
  std::uint8_t schema_version = REMOTE_STATE_SCHEMA_VERSION;
  bool enabled = true;
  std::string desktop_id;
  std::string identity_public_key;
  std::string exchange_public_key;
  std::vector<PersistedDevice> devices;
  std::vector<PersistedRemoteTask> tasks;
  friend bool operator==(const PersistedRemoteState&, const PersistedRemoteState&) = default;
};

// Readers of one element (object or array form) and of whole lists. Errors
// are the bare cause, e.g. "missing field `paired_at_ms`".
Result<PersistedPendingFrame> read_pending_frame(const json::Value& value);
Result<PersistedDevice> read_persisted_device(const json::Value& value);
Result<PersistedRemoteTask> read_persisted_task(const json::Value& value);
Result<std::vector<PersistedDevice>> read_persisted_device_list(const json::Value& array);
Result<std::vector<PersistedRemoteTask>> read_persisted_task_list(const json::Value& array);
Result<PersistedRemoteState> read_remote_state(const json::Value& value);

// remote.json's text: pretty, members in declaration order, no trailing newline.
std::string encode_remote_state_text(const PersistedRemoteState& state);
// The same text handed to `write` in pieces of some tens of KiB, so saving a
// large state needs no buffer of its whole size; false once a write fails.
bool write_remote_state_text(const PersistedRemoteState& state,
                             const std::function<bool(std::string_view)>& write);
// Loading steps after the file was read: nothing means "no usable state"
// (not an object, no or older schema_version). Errors carry their full text
// ("Remote state is invalid: ...", "unsupported Remote state version 4").
Result<std::optional<PersistedRemoteState>> decode_remote_state_text(std::string_view text);

}  // namespace velmora::remote
