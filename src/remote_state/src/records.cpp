// Record readers follow the rules of a derived struct reader: keys visited in
// byte order, unknown keys refused, absent required fields named in
// declaration order, and an array form read by position. One table per record
// names its fields once, for reading and, in its order, for writing.
#include "velmora/remote_state/records.hpp"

#include <algorithm>
#include <charconv>
#include <span>

namespace velmora::remote {
namespace {

using json::Value;

// ---- value rules ----

// Readers take the parsed tree by reference and move its texts out: the
// state's file holds thousands of them.
Status read_text(Value& v, std::string& out) {
  if (!v.is_string()) return fail(json::type_mismatch(v, "a string"));
  out = std::move(v.as_string());
  return success();
}

Status read_u64(Value& v, std::uint64_t& out) {
  if (v.is_integer()) {
    if (v.get_u64(out)) return success();
    return fail("invalid value: integer `" + json::write(v) + "`, expected u64");
  }
  return fail(json::type_mismatch(v, "u64"));
}

Status read_bool(Value& v, bool& out) {
  if (!v.is_bool()) return fail(json::type_mismatch(v, "a boolean"));
  out = v.as_bool();
  return success();
}

Status read_opt_text(Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return success();
  }
  std::string s;
  VELMORA_TRY(read_text(v, s));
  out = std::move(s);
  return success();
}

Status read_opt_u64(Value& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return success();
  }
  std::uint64_t n = 0;
  VELMORA_TRY(read_u64(v, n));
  out = n;
  return success();
}

Status read_text_list(Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return fail(json::type_mismatch(v, "a sequence"));
  out.clear();
  out.reserve(v.as_array().size());
  for (auto& item : v.as_array()) {
    if (!item.is_string()) return fail(json::type_mismatch(item, "a string"));
    out.push_back(std::move(item.as_string()));
  }
  return success();
}

// remote.json's pretty form written straight into one buffer: the state can
// hold thousands of records, and building a JSON tree first costs an
// allocation per value.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out, const std::function<bool(std::string_view)>* sink = nullptr)
      : out_(out), sink_(sink) {}

  // Between records: hands a full buffer to the sink, if there is one. Once
  // the sink has failed, the rest is dropped as it is written.
  void flush_if_full() {
    if (!sink_ || out_.size() < kFlushBytes) return;
    sink_ok_ = sink_ok_ && (*sink_)(out_);
    out_.clear();
  }
  // At the end: hands the rest to the sink, if there is one; false when the
  // sink failed at any point.
  bool flush() {
    if (!sink_) return true;
    sink_ok_ = sink_ok_ && (out_.empty() || (*sink_)(out_));
    out_.clear();
    return sink_ok_;
  }
  static constexpr std::size_t kFlushBytes = 60 * 1024;

  void open(char bracket) {
    out_ += bracket;
    ++level_;
    empty_ = true;
  }
  void close(char bracket) {
    --level_;
    if (!empty_) newline();
    out_ += bracket;
    empty_ = false;
  }
  // Starts the next element of an array.
  void element() {
    if (!empty_) out_ += ',';
    newline();
    empty_ = false;
  }
  // Starts the next member of an object.
  void key(std::string_view name) {
    element();
    json::append_quoted(out_, name);
    out_ += ": ";
  }

  void text(std::string_view value) { json::append_quoted(out_, value); }
  void number(std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
  }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void optional_text(const std::optional<std::string>& value) {
    if (value) text(*value);
    else out_ += "null";
  }
  void optional_number(const std::optional<std::uint64_t>& value) {
    if (value) number(*value);
    else out_ += "null";
  }
  void text_list(const std::vector<std::string>& list) {
    open('[');
    for (const auto& item : list) {
      element();
      text(item);
    }
    close(']');
  }

 private:
  void newline() {
    out_ += '\n';
    out_.append(2 * level_, ' ');
  }

  std::string& out_;
  const std::function<bool(std::string_view)>* sink_;
  bool sink_ok_ = true;
  std::size_t level_ = 0;
  bool empty_ = true;
};

// ---- generic struct reader and writer ----

// One member of a record: how it is read and written. A record's table lists
// its members in the order the file writes them.
template <class R>
struct Field {
  std::string_view name;
  bool object_default;  // an absent key keeps the record's default
  bool array_default;   // an absent element keeps the record's default
  Status (*read)(Value&, R&);
  void (*write)(PrettyWriter&, const R&);
};

template <class R>
void write_record(PrettyWriter& w, std::span<const Field<R>> fields, const R& record) {
  w.open('{');
  for (const Field<R>& field : fields) {
    w.key(field.name);
    field.write(w, record);
  }
  w.close('}');
}

// A list of records, handing a full buffer on between them.
template <class R>
void write_records(PrettyWriter& w, std::span<const Field<R>> fields, const std::vector<R>& records) {
  w.open('[');
  for (const R& record : records) {
    w.element();
    write_record(w, fields, record);
    w.flush_if_full();
  }
  w.close(']');
}

std::string backquoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// Visits the members in byte order of their keys, so the first fault named is
// the one a sorted visit meets.
template <class R>
Result<R> read_object_sorted(Value& value, std::span<const Field<R>> fields) {
  R record{};
  std::vector<json::Member*> members;
  for (auto& m : value.as_object()) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<bool> seen(fields.size(), false);
  for (auto* m : members) {
    auto it =
        std::find_if(fields.begin(), fields.end(), [&](const Field<R>& f) { return f.name == m->first; });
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

template <class R>
Result<R> read_struct(Value& value, std::span<const Field<R>> fields, std::string_view struct_name) {
  if (value.is_object()) {
    // Members in file order first, without sorting. A fault sends the record
    // through the sorted visit, which names the same fault a sorted visit
    // would meet first (a text moved out of the tree stays a text, so every
    // member reads there as it did here).
    static_assert(sizeof(std::uint32_t) * 8 >= 16);
    R record{};
    std::uint32_t seen = 0;
    for (auto& m : value.as_object()) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != m.first) ++i;
      if (i == fields.size() || !fields[i].read(m.second, record).ok())
        return read_object_sorted(value, fields);
      seen |= std::uint32_t{1} << i;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!(seen & (std::uint32_t{1} << i)) && !fields[i].object_default)
        return fail("missing field " + backquoted(fields[i].name));
    return record;
  }
  if (value.is_array()) {
    R record{};
    auto& items = value.as_array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        VELMORA_TRY(fields[i].read(items[i], record));
      } else if (!fields[i].array_default) {
        return fail("invalid length " + std::to_string(i) + ", expected " + std::string(struct_name) +
                    " with " + std::to_string(fields.size()) + " elements");
      }
    }
    if (items.size() > fields.size())
      return fail("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
    return record;
  }
  return fail(json::type_mismatch(value, struct_name));
}

template <class T>
Result<std::vector<T>> read_list(Value& v, Result<T> (*read_one)(Value&)) {
  if (!v.is_array()) return fail(json::type_mismatch(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (auto& item : v.as_array()) {
    auto one = read_one(item);
    if (!one.ok()) return std::move(one).take_error();
    out.push_back(std::move(one).value());
  }
  return out;
}

template <class T>
Status read_records(Value& v, std::vector<T>& out, Result<T> (*read_one)(Value&)) {
  auto list = read_list(v, read_one);
  if (!list.ok()) return std::move(list).take_error();
  out = std::move(list).value();
  return success();
}

// The reader and the writer of a member `f` of a record type `R`.
#define TEXT(R, f) \
  [](Value& v, R& r) { return read_text(v, r.f); }, [](PrettyWriter& w, const R& r) { w.text(r.f); }
#define U64(R, f) \
  [](Value& v, R& r) { return read_u64(v, r.f); }, [](PrettyWriter& w, const R& r) { w.number(r.f); }
#define BOOL(R, f) \
  [](Value& v, R& r) { return read_bool(v, r.f); }, [](PrettyWriter& w, const R& r) { w.boolean(r.f); }
#define OPT_TEXT(R, f)                                  \
  [](Value& v, R& r) { return read_opt_text(v, r.f); }, \
      [](PrettyWriter& w, const R& r) { w.optional_text(r.f); }
#define OPT_U64(R, f)                                  \
  [](Value& v, R& r) { return read_opt_u64(v, r.f); }, \
      [](PrettyWriter& w, const R& r) { w.optional_number(r.f); }
// A list of records of type `Item`, each read by `take` and written by its
// table `fields`.
#define RECORDS(R, f, Item, fields, take)                           \
  [](Value& v, R& r) { return read_records<Item>(v, r.f, &take); }, \
      [](PrettyWriter& w, const R& r) { write_records<Item>(w, fields, r.f); }
#define TEXT_LIST(R, f) \
  [](Value& v, R& r) { return read_text_list(v, r.f); }, [](PrettyWriter& w, const R& r) { w.text_list(r.f); }

const Field<PersistedPendingFrame> kFrameFields[] = {
    {"sequence", false, false, U64(PersistedPendingFrame, sequence)},
    {"raw", false, false, TEXT(PersistedPendingFrame, raw)},
};

Result<PersistedPendingFrame> take_pending_frame(Value& value);
Result<PersistedDevice> take_device(Value& value);
Result<PersistedRemoteTask> take_task(Value& value);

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
    {"pending", true, true,
     RECORDS(PersistedDevice, pending, PersistedPendingFrame, kFrameFields, take_pending_frame)},
};

const Field<PersistedRemoteTask> kTaskFields[] = {
    {"route_id", false, false, TEXT(PersistedRemoteTask, route_id)},
    {"task_id", false, false, TEXT(PersistedRemoteTask, task_id)},
    {"remote_session_id", false, false, TEXT(PersistedRemoteTask, remote_session_id)},
    {"local_session_id", false, false, TEXT(PersistedRemoteTask, local_session_id)},
    {"created_at_ms", false, false, U64(PersistedRemoteTask, created_at_ms)},
    {"completed", true, true, BOOL(PersistedRemoteTask, completed)},
    {"pending_approval_id", true, true, OPT_TEXT(PersistedRemoteTask, pending_approval_id)},
    {"pending_approval_expires_at_ms", true, true,
     OPT_U64(PersistedRemoteTask, pending_approval_expires_at_ms)},
    {"consumed_approval_ids", true, true, TEXT_LIST(PersistedRemoteTask, consumed_approval_ids)},
    {"pending_interaction_id", true, true, OPT_TEXT(PersistedRemoteTask, pending_interaction_id)},
    {"pending_interaction_kind", true, true, OPT_TEXT(PersistedRemoteTask, pending_interaction_kind)},
    {"pending_interaction_expires_at_ms", true, true,
     OPT_U64(PersistedRemoteTask, pending_interaction_expires_at_ms)},
    {"consumed_interaction_ids", true, true, TEXT_LIST(PersistedRemoteTask, consumed_interaction_ids)},
};

const Field<PersistedRemoteState> kStateFields[] = {
    {"schema_version", false, false,
     [](Value& v, PersistedRemoteState& r) -> Status {
       std::uint64_t n = 0;
       if (v.is_integer() && v.get_u64(n) && n > 255)
         return fail("invalid value: integer `" + json::write(v) + "`, expected u8");
       if (v.is_integer() && !v.get_u64(n))
         return fail("invalid value: integer `" + json::write(v) + "`, expected u8");
       if (!v.is_integer()) return fail(json::type_mismatch(v, "u8"));
       r.schema_version = static_cast<std::uint8_t>(n);
       return success();
     },
     [](PrettyWriter& w, const PersistedRemoteState& r) { w.number(r.schema_version); }},
    {"enabled", false, false, BOOL(PersistedRemoteState, enabled)},
    {"desktop_id", false, false, TEXT(PersistedRemoteState, desktop_id)},
    {"identity_public_key", false, false, TEXT(PersistedRemoteState, identity_public_key)},
    {"exchange_public_key", false, false, TEXT(PersistedRemoteState, exchange_public_key)},
    {"devices", true, true,
     RECORDS(PersistedRemoteState, devices, PersistedDevice, kDeviceFields, take_device)},
    {"tasks", true, true, RECORDS(PersistedRemoteState, tasks, PersistedRemoteTask, kTaskFields, take_task)},
};

#undef TEXT
#undef U64
#undef BOOL
#undef OPT_TEXT
#undef OPT_U64
#undef TEXT_LIST
#undef RECORDS

Result<PersistedPendingFrame> take_pending_frame(Value& value) {
  return read_struct<PersistedPendingFrame>(value, kFrameFields, "struct PersistedPendingFrame");
}

Result<PersistedDevice> take_device(Value& value) {
  return read_struct<PersistedDevice>(value, kDeviceFields, "struct PersistedDevice");
}

Result<PersistedRemoteTask> take_task(Value& value) {
  return read_struct<PersistedRemoteTask>(value, kTaskFields, "struct PersistedRemoteTask");
}

// A little above the text's length when nothing needs escaping: the keys,
// indentation and numbers of each record plus its texts. Growing a buffer of
// megabytes by doubling costs more than the encoding itself in a fresh
// process, where every new block is fresh pages.
std::size_t encoded_size_hint(const PersistedRemoteState& s) {
  std::size_t n = 512 + s.desktop_id.size() + s.identity_public_key.size() + s.exchange_public_key.size();
  auto opt = [](const std::optional<std::string>& t) { return t ? t->size() : 0; };
  for (const auto& d : s.devices) {
    n += 1024 + d.route_id.size() + d.name.size() + d.platform.size() + d.app_version.size() +
         d.peer_identity_public_key.size() + opt(d.peer_exchange_public_key) + d.peer_key_id.size() +
         d.local_capability_key_id.size() + opt(d.last_local_metadata_hash);
    for (const auto& f : d.pending) n += 96 + f.raw.size();
  }
  for (const auto& t : s.tasks) {
    n += 768 + t.route_id.size() + t.task_id.size() + t.remote_session_id.size() + t.local_session_id.size() +
         opt(t.pending_approval_id) + opt(t.pending_interaction_id) + opt(t.pending_interaction_kind);
    for (const auto& id : t.consumed_approval_ids) n += 16 + id.size();
    for (const auto& id : t.consumed_interaction_ids) n += 16 + id.size();
  }
  return n;
}

}  // namespace

// The public readers work on a copy; loading the file moves out of its tree.
Result<PersistedPendingFrame> read_pending_frame(const Value& value) {
  Value copy = value;
  return take_pending_frame(copy);
}

Result<PersistedDevice> read_persisted_device(const Value& value) {
  Value copy = value;
  return take_device(copy);
}

Result<PersistedRemoteTask> read_persisted_task(const Value& value) {
  Value copy = value;
  return take_task(copy);
}

Result<std::vector<PersistedDevice>> read_persisted_device_list(const Value& array) {
  Value copy = array;
  return read_list(copy, &take_device);
}

Result<std::vector<PersistedRemoteTask>> read_persisted_task_list(const Value& array) {
  Value copy = array;
  return read_list(copy, &take_task);
}

Result<PersistedRemoteState> read_remote_state(const Value& value) {
  Value copy = value;
  return read_struct<PersistedRemoteState>(copy, kStateFields, "struct PersistedRemoteState");
}

namespace {

bool write_state(PrettyWriter& w, const PersistedRemoteState& s) {
  write_record(w, std::span<const Field<PersistedRemoteState>>(kStateFields), s);
  return w.flush();
}

}  // namespace

std::string encode_remote_state_text(const PersistedRemoteState& s) {
  std::string out;
  out.reserve(encoded_size_hint(s));
  PrettyWriter w(out);
  write_state(w, s);
  return out;
}

bool write_remote_state_text(const PersistedRemoteState& s,
                             const std::function<bool(std::string_view)>& write) {
  // One buffer of about a chunk, reused: its pages are touched once.
  std::string buffer;
  buffer.reserve(std::min(encoded_size_hint(s), PrettyWriter::kFlushBytes + 8 * 1024));
  PrettyWriter w(buffer, &write);
  return write_state(w, s);
}

Result<std::optional<PersistedRemoteState>> decode_remote_state_text(std::string_view text) {
  json::ParseOptions options;
  options.later_key_wins = true;  // a repeated name: the later value counts
  auto parsed = json::parse(text, options);
  if (!parsed.ok()) return fail("Remote state is invalid: " + parsed.error());
  const Value* version = parsed->find("schema_version");
  std::uint64_t n = 0;
  // Anything but a non-negative integer version is a state of no known format.
  if (!version || !version->is_integer() || !version->get_u64(n) || n < REMOTE_STATE_SCHEMA_VERSION)
    return std::optional<PersistedRemoteState>();
  if (n > REMOTE_STATE_SCHEMA_VERSION) return fail("unsupported Remote state version " + std::to_string(n));
  auto state = read_struct<PersistedRemoteState>(*parsed, kStateFields, "struct PersistedRemoteState");
  if (!state.ok()) return fail("Remote state is invalid: " + state.error());
  return std::optional<PersistedRemoteState>(std::move(state).value());
}

}  // namespace velmora::remote
