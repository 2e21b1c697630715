// Record readers follow the rules of a derived struct reader: keys visited in
// byte order, unknown keys refused, absent required fields named in
// declaration order, and an array form read by position.
#include "velmora/remote_state/records.hpp"

#include <algorithm>
#include <functional>
#include <span>

namespace velmora::remote {
namespace {

using json::Value;

// ---- value rules ----

Status read_text(const Value& v, std::string& out) {
  if (!v.is_string()) return fail(json::type_mismatch(v, "a string"));
  out = v.as_string();
  return success();
}

Status read_u64(const Value& v, std::uint64_t& out) {
  if (v.is_integer()) {
    if (v.get_u64(out)) return success();
    return fail("invalid value: integer `" + json::write(v) + "`, expected u64");
  }
  return fail(json::type_mismatch(v, "u64"));
}

Status read_bool(const Value& v, bool& out) {
  if (!v.is_bool()) return fail(json::type_mismatch(v, "a boolean"));
  out = v.as_bool();
  return success();
}

Status read_opt_text(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return success();
  }
  std::string s;
  VELMORA_TRY(read_text(v, s));
  out = std::move(s);
  return success();
}

Status read_opt_u64(const Value& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return success();
  }
  std::uint64_t n = 0;
  VELMORA_TRY(read_u64(v, n));
  out = n;
  return success();
}

Status read_text_list(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return fail(json::type_mismatch(v, "a sequence"));
  out.clear();
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) return fail(json::type_mismatch(item, "a string"));
    out.push_back(item.as_string());
  }
  return success();
}

// ---- generic struct reader ----

template <class R>
struct Field {
  std::string_view name;
  bool object_default;  // an absent key keeps the record's default
  bool array_default;   // an absent element keeps the record's default
  std::function<Status(const Value&, R&)> read;
};

std::string backquoted(std::string_view s) { return "`" + std::string(s) + "`"; }

template <class R>
Result<R> read_struct(const Value& value, std::span<const Field<R>> fields, std::string_view struct_name) {
  R record{};
  if (value.is_object()) {
    std::vector<const json::Member*> members;
    for (const auto& m : value.as_object()) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::vector<bool> seen(fields.size(), false);
    for (const auto* m : members) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const Field<R>& f) { return f.name == m->first; });
      if (it == fields.end()) {
        std::string text = "unknown field " + backquoted(m->first) + ", expected one of ";
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (i) text += ", ";
          text += backquoted(fields[i].name);
        }
        return fail(std::move(text));
      }
      VELMORA_TRY(it->read(m->second, record));
      seen[static_cast<std::size_t>(it - fields.begin())] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && !fields[i].object_default) return fail("missing field " + backquoted(fields[i].name));
    return record;
  }
  if (value.is_array()) {
    const auto& items = value.as_array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        VELMORA_TRY(fields[i].read(items[i], record));
      } else if (!fields[i].array_default) {
        return fail("invalid length " + std::to_string(i) + ", expected " + std::string(struct_name) + " with " +
                    std::to_string(fields.size()) + " elements");
      }
    }
    if (items.size() > fields.size())
      return fail("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
    return record;
  }
  return fail(json::type_mismatch(value, struct_name));
}

template <class R, class T>
Result<std::vector<T>> read_list(const Value& v, Result<T> (*read_one)(const Value&)) {
  if (!v.is_array()) return fail(json::type_mismatch(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    auto one = read_one(item);
    if (!one.ok()) return std::move(one).take_error();
    out.push_back(std::move(one).value());
  }
  return out;
}

#define TEXT(R, f) [](const Value& v, R& r) { return read_text(v, r.f); }
#define U64(R, f) [](const Value& v, R& r) { return read_u64(v, r.f); }
#define OPT_TEXT(R, f) [](const Value& v, R& r) { return read_opt_text(v, r.f); }
#define OPT_U64(R, f) [](const Value& v, R& r) { return read_opt_u64(v, r.f); }
#define TEXT_LIST(R, f) [](const Value& v, R& r) { return read_text_list(v, r.f); }

const Field<PersistedPendingFrame> kFrameFields[] = {
    {"sequence", false, false, U64(PersistedPendingFrame, sequence)},
    {"raw", false, false, TEXT(PersistedPendingFrame, raw)},
};

Status read_pending_list(const Value& v, std::vector<PersistedPendingFrame>& out) {
  auto list = read_list<PersistedPendingFrame, PersistedPendingFrame>(v, &read_pending_frame);
  if (!list.ok()) return std::move(list).take_error();
  out = std::move(list).value();
  return success();
}

const Field<PersistedDevice> kDeviceFields[] = {
    {"route_id", false, false, TEXT(PersistedDevice, route_id)},
    {"name", false, false, TEXT(PersistedDevice, name)},
    {"platform", false, false, TEXT(PersistedDevice, platform)},
    {"app_version", true, true, TEXT(PersistedDevice, app_version)},
    {"paired_at_ms", false, false, U64(PersistedDevice, paired_at_ms)},
    {"last_seen_at_ms", true, false, OPT_U64(PersistedDevice, last_seen_at_ms)},
    {"peer_identity_public_key", false, false, TEXT(PersistedDevice, peer_identity_public_key)},
    {"peer_exchange_public_key", true, false, OPT_TEXT(PersistedDevice, peer_exchange_public_key)},
    {"peer_key_id", false, false, TEXT(PersistedDevice, peer_key_id)},
    {"local_capability_key_id", false, false, TEXT(PersistedDevice, local_capability_key_id)},
    {"last_local_metadata_hash", true, true, OPT_TEXT(PersistedDevice, last_local_metadata_hash)},
    {"next_outgoing_sequence", true, true, U64(PersistedDevice, next_outgoing_sequence)},
    {"last_incoming_sequence", true, true, U64(PersistedDevice, last_incoming_sequence)},
    {"last_peer_ack", true, true, U64(PersistedDevice, last_peer_ack)},
    {"last_relay_accepted_sequence", true, true, U64(PersistedDevice, last_relay_accepted_sequence)},
    {"pending", true, true, [](const Value& v, PersistedDevice& r) { return read_pending_list(v, r.pending); }},
};

const Field<PersistedRemoteTask> kTaskFields[] = {
    {"route_id", false, false, TEXT(PersistedRemoteTask, route_id)},
    {"task_id", false, false, TEXT(PersistedRemoteTask, task_id)},
    {"remote_session_id", false, false, TEXT(PersistedRemoteTask, remote_session_id)},
    {"local_session_id", false, false, TEXT(PersistedRemoteTask, local_session_id)},
    {"created_at_ms", false, false, U64(PersistedRemoteTask, created_at_ms)},
    {"completed", true, true, [](const Value& v, PersistedRemoteTask& r) { return read_bool(v, r.completed); }},
    {"pending_approval_id", true, true, OPT_TEXT(PersistedRemoteTask, pending_approval_id)},
    {"pending_approval_expires_at_ms", true, true, OPT_U64(PersistedRemoteTask, pending_approval_expires_at_ms)},
    {"consumed_approval_ids", true, true, TEXT_LIST(PersistedRemoteTask, consumed_approval_ids)},
    {"pending_interaction_id", true, true, OPT_TEXT(PersistedRemoteTask, pending_interaction_id)},
    {"pending_interaction_kind", true, true, OPT_TEXT(PersistedRemoteTask, pending_interaction_kind)},
    {"pending_interaction_expires_at_ms", true, true,
     OPT_U64(PersistedRemoteTask, pending_interaction_expires_at_ms)},
    {"consumed_interaction_ids", true, true, TEXT_LIST(PersistedRemoteTask, consumed_interaction_ids)},
};

const Field<PersistedRemoteState> kStateFields[] = {
    {"schema_version", false, false,
     [](const Value& v, PersistedRemoteState& r) -> Status {
       std::uint64_t n = 0;
       if (v.is_integer() && v.get_u64(n) && n > 255)
         return fail("invalid value: integer `" + json::write(v) + "`, expected u8");
       if (v.is_integer() && !v.get_u64(n))
         return fail("invalid value: integer `" + json::write(v) + "`, expected u8");
       if (!v.is_integer()) return fail(json::type_mismatch(v, "u8"));
       r.schema_version = static_cast<std::uint8_t>(n);
       return success();
     }},
    {"enabled", false, false, [](const Value& v, PersistedRemoteState& r) { return read_bool(v, r.enabled); }},
    {"desktop_id", false, false, TEXT(PersistedRemoteState, desktop_id)},
    {"identity_public_key", false, false, TEXT(PersistedRemoteState, identity_public_key)},
    {"exchange_public_key", false, false, TEXT(PersistedRemoteState, exchange_public_key)},
    {"devices", true, true,
     [](const Value& v, PersistedRemoteState& r) -> Status {
       auto list = read_persisted_device_list(v);
       if (!list.ok()) return std::move(list).take_error();
       r.devices = std::move(list).value();
       return success();
     }},
    {"tasks", true, true,
     [](const Value& v, PersistedRemoteState& r) -> Status {
       auto list = read_persisted_task_list(v);
       if (!list.ok()) return std::move(list).take_error();
       r.tasks = std::move(list).value();
       return success();
     }},
};

#undef TEXT
#undef U64
#undef OPT_TEXT
#undef OPT_U64
#undef TEXT_LIST

Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value opt(const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(); }

Value text_list(const std::vector<std::string>& list) {
  json::Array out;
  for (const auto& s : list) out.emplace_back(s);
  return Value(std::move(out));
}

}  // namespace

Value write_pending_frame(const PersistedPendingFrame& f) {
  return Value::object({{"sequence", Value(f.sequence)}, {"raw", Value(f.raw)}});
}

Value write_persisted_device(const PersistedDevice& d) {
  json::Array pending;
  for (const auto& f : d.pending) pending.push_back(write_pending_frame(f));
  return Value::object({
      {"route_id", Value(d.route_id)},
      {"name", Value(d.name)},
      {"platform", Value(d.platform)},
      {"app_version", Value(d.app_version)},
      {"paired_at_ms", Value(d.paired_at_ms)},
      {"last_seen_at_ms", opt(d.last_seen_at_ms)},
      {"peer_identity_public_key", Value(d.peer_identity_public_key)},
      {"peer_exchange_public_key", opt(d.peer_exchange_public_key)},
      {"peer_key_id", Value(d.peer_key_id)},
      {"local_capability_key_id", Value(d.local_capability_key_id)},
      {"last_local_metadata_hash", opt(d.last_local_metadata_hash)},
      {"next_outgoing_sequence", Value(d.next_outgoing_sequence)},
      {"last_incoming_sequence", Value(d.last_incoming_sequence)},
      {"last_peer_ack", Value(d.last_peer_ack)},
      {"last_relay_accepted_sequence", Value(d.last_relay_accepted_sequence)},
      {"pending", Value(std::move(pending))},
  });
}

Value write_persisted_task(const PersistedRemoteTask& t) {
  return Value::object({
      {"route_id", Value(t.route_id)},
      {"task_id", Value(t.task_id)},
      {"remote_session_id", Value(t.remote_session_id)},
      {"local_session_id", Value(t.local_session_id)},
      {"created_at_ms", Value(t.created_at_ms)},
      {"completed", Value(t.completed)},
      {"pending_approval_id", opt(t.pending_approval_id)},
      {"pending_approval_expires_at_ms", opt(t.pending_approval_expires_at_ms)},
      {"consumed_approval_ids", text_list(t.consumed_approval_ids)},
      {"pending_interaction_id", opt(t.pending_interaction_id)},
      {"pending_interaction_kind", opt(t.pending_interaction_kind)},
      {"pending_interaction_expires_at_ms", opt(t.pending_interaction_expires_at_ms)},
      {"consumed_interaction_ids", text_list(t.consumed_interaction_ids)},
  });
}

Value write_remote_state(const PersistedRemoteState& s) {
  json::Array devices, tasks;
  for (const auto& d : s.devices) devices.push_back(write_persisted_device(d));
  for (const auto& t : s.tasks) tasks.push_back(write_persisted_task(t));
  return Value::object({
      {"schema_version", Value(static_cast<unsigned>(s.schema_version))},
      {"enabled", Value(s.enabled)},
      {"desktop_id", Value(s.desktop_id)},
      {"identity_public_key", Value(s.identity_public_key)},
      {"exchange_public_key", Value(s.exchange_public_key)},
      {"devices", Value(std::move(devices))},
      {"tasks", Value(std::move(tasks))},
  });
}

Result<PersistedPendingFrame> read_pending_frame(const Value& value) {
  return read_struct<PersistedPendingFrame>(value, kFrameFields, "struct PersistedPendingFrame");
}

Result<PersistedDevice> read_persisted_device(const Value& value) {
  return read_struct<PersistedDevice>(value, kDeviceFields, "struct PersistedDevice");
}

Result<PersistedRemoteTask> read_persisted_task(const Value& value) {
  return read_struct<PersistedRemoteTask>(value, kTaskFields, "struct PersistedRemoteTask");
}

Result<std::vector<PersistedDevice>> read_persisted_device_list(const Value& array) {
  return read_list<PersistedDevice, PersistedDevice>(array, &read_persisted_device);
}

Result<std::vector<PersistedRemoteTask>> read_persisted_task_list(const Value& array) {
  return read_list<PersistedRemoteTask, PersistedRemoteTask>(array, &read_persisted_task);
}

Result<PersistedRemoteState> read_remote_state(const Value& value) {
  return read_struct<PersistedRemoteState>(value, kStateFields, "struct PersistedRemoteState");
}

std::string encode_remote_state_text(const PersistedRemoteState& state) {
  return json::write_pretty(write_remote_state(state));
}

Result<std::optional<PersistedRemoteState>> decode_remote_state_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return fail("Remote state is invalid: " + parsed.error());
  const Value* version = parsed->find("schema_version");
  std::uint64_t n = 0;
  // Anything but a non-negative integer version is a state of no known format.
  if (!version || !version->is_integer() || !version->get_u64(n) || n < REMOTE_STATE_SCHEMA_VERSION)
    return std::optional<PersistedRemoteState>();
  if (n > REMOTE_STATE_SCHEMA_VERSION) return fail("unsupported Remote state version " + std::to_string(n));
  auto state = read_remote_state(*parsed);
  if (!state.ok()) return fail("Remote state is invalid: " + state.error());
  return std::optional<PersistedRemoteState>(std::move(state).value());
}

}  // namespace velmora::remote
