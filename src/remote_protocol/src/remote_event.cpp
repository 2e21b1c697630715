/*
 * Maps Remote events between JSON text and the RemoteEvent struct, whose payload is a variant with
 * one alternative per event type. Each alternative supplies its wire type string, a names array
 * and a fields() tuple in matching order, and generic folds walk these so one decode path and one
 * encode path serve every type. Decoding parses the text, checks version 1, resolves the type to a
 * variant index and demands exactly the six common members plus that type's names. It then moves
 * texts out of the tree into the struct and calls validate_remote_event. Encoding appends to a
 * caller's buffer and rolls it back on invalid UTF-8 or oversize.
 */
#include "velmora/remote_protocol/remote_event.hpp"

#include <utility>

#include "velmora/common/utf8.hpp"
#include "wire_text.hpp"

namespace velmora::remote_protocol {

namespace {

// Every event object carries these six members besides its payload's own, and decoding requires
// exactly their union.
constexpr std::array<std::string_view, 6> kCommonMembers{"v",         "type",       "event_id",
                                                         "device_id", "session_id", "created_at"};

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> type_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, RemoteEventPayload>::type...};
}
constexpr auto kTypeNames = type_names(std::make_index_sequence<REMOTE_EVENT_TYPE_COUNT>{});

// Builds a default payload of the given variant index.
template <std::size_t... I>
RemoteEventPayload make_payload(std::size_t index, std::index_sequence<I...>) {
  RemoteEventPayload out;
  ((index == I ? (out.template emplace<I>(), 0) : 0), ...);
  return out;
}

// Texts are moved out of the parsed tree: a message's content is 64 KiB.
Status read_member(json::Value& obj, std::string_view name, std::string& out) {
  // Scans members directly instead of using find, which only gives const access; a matching key
  // whose value is not a string stops the scan and fails. The move empties the tree's string, so
  // each text member can be read once.
  for (auto& [key, value] : obj.as_object()) {
    if (key != name) continue;
    if (!value.is_string()) break;
    out = std::move(value.as_string());
    return success();
  }
  return fail("invalid " + std::string(name));
}
// The integer and bool overloads defer to the shared field readers, so integers above
// MAX_WIRE_INTEGER are refused.
Status read_member(const json::Value& obj, std::string_view name, std::uint64_t& out) {
  auto r = json_u64_field(obj, name);
  if (!r) return std::move(r).take_error();
  out = *r;
  return success();
}
Status read_member(const json::Value& obj, std::string_view name, bool& out) {
  auto r = json_bool_field(obj, name);
  if (!r) return std::move(r).take_error();
  out = *r;
  return success();
}

template <class P>
Status read_own_members(json::Value& obj, P& payload) {
  // status starts as success, and once a read fails the ok() test skips every later member, so the
  // first error is returned. The comma fold runs left to right, which keeps i in step with the
  // tuple so names[i] stays paired with its member.
  Status status;
  [[maybe_unused]] std::size_t i = 0;
  std::apply(
      [&](auto&... member) {
        ((status.ok() ? (status = read_member(obj, P::names[i++], member), 0) : 0), ...);
      },
      payload.fields());
  return status;
}

void write_member(std::string& out, const std::string& v, bool& texts_ok) {
  // texts_ok can only turn false; the text is still written so the caller can test once at the end
  // and roll the whole event back.
  texts_ok = texts_ok && utf8::is_valid(v);
  json::append_quoted(out, v);
}
void write_member(std::string& out, std::uint64_t v, bool&) { out += std::to_string(v); }
void write_member(std::string& out, bool v, bool&) { out += v ? "true" : "false"; }

template <class P>
void write_own_members(std::string& out, const P& payload, bool& texts_ok) {
  [[maybe_unused]] std::size_t i = 0;
  std::apply(
      [&](const auto&... member) {
        ((out += ",\"", out += P::names[i++], out += "\":", write_member(out, member, texts_ok)), ...);
      },
      payload.fields());
}

}  // namespace

std::string_view remote_event_type_name(std::size_t index) {
  // An index outside the table gives an empty view rather than a failure.
  return index < kTypeNames.size() ? kTypeNames[index] : std::string_view{};
}

Result<std::size_t> remote_event_type_index(std::string_view type) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == type) return i;
  return fail("unsupported Remote event type");
}

Result<std::vector<std::string_view>> remote_event_field_set(std::string_view type) {
  auto index = remote_event_type_index(type);
  if (!index) return std::move(index).take_error();
  std::vector<std::string_view> out(kCommonMembers.begin(), kCommonMembers.end());
  // A default payload of the resolved index is built only to read its static names through
  // std::visit.
  RemoteEventPayload probe = make_payload(*index, std::make_index_sequence<REMOTE_EVENT_TYPE_COUNT>{});
  std::visit([&](const auto& p) { out.insert(out.end(), p.names.begin(), p.names.end()); }, probe);
  return out;
}

Result<std::string> json_string_field(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v || !v->is_string()) return fail("invalid " + std::string(name), ErrorKind::invalid);
  return v->as_string();
}

Result<std::uint64_t> json_u64_field(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  std::uint64_t n = 0;
  if (!v || !v->is_integer() || !v->get_u64(n) || n > MAX_WIRE_INTEGER)
    return fail("invalid " + std::string(name), ErrorKind::invalid);
  return n;
}

Result<bool> json_bool_field(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v || !v->is_bool()) return fail("invalid " + std::string(name), ErrorKind::invalid);
  return v->as_bool();
}

Result<RemoteEvent> decode_remote_event(std::string_view text) {
  // Empty text is refused together with oversized text, before any parsing.
  if (text.empty() || text.size() > MAX_REMOTE_EVENT_BYTES) return fail("Remote event is too large");
  json::ParseOptions options;
  // Nesting is capped at 128 for the outer document; JSON texts nested inside members are parsed
  // again later, during validation.
  options.max_depth = 128;
  options.later_key_wins = true;
  auto parsed = json::parse(text, options);
  if (!parsed || !parsed->is_object()) return fail("invalid Remote event", ErrorKind::invalid);
  json::Value& obj = *parsed;

  const json::Value* version = obj.find("v");
  std::uint64_t v = 0;
  if (!version || !version->is_integer() || !version->get_u64(v) || v != 1)
    return fail("unsupported Remote event version");

  auto type = json_string_field(obj, "type");
  if (!type) return std::move(type).take_error();
  auto fields = remote_event_field_set(*type);
  if (!fields) return std::move(fields).take_error();
  // Equal size plus the presence of every expected name means no extra and no missing members.
  if (obj.as_object().size() != fields->size()) return fail("unexpected Remote event fields");
  for (std::string_view name : *fields)
    if (!obj.find(name)) return fail("unexpected Remote event fields");

  RemoteEvent event;
  event.payload =
      make_payload(*remote_event_type_index(*type), std::make_index_sequence<REMOTE_EVENT_TYPE_COUNT>{});
  // Payload members are read before the common ones; reading moves texts out, so obj is not read
  // as text again after this block.
  VELMORA_TRY(std::visit([&](auto& p) { return read_own_members(obj, p); }, event.payload));
  VELMORA_TRY(read_member(obj, "event_id", event.event_id));
  VELMORA_TRY(read_member(obj, "device_id", event.device_id));
  VELMORA_TRY(read_member(obj, "session_id", event.session_id));
  VELMORA_TRY(read_member(obj, "created_at", event.created_at));
  // Value rules run only once every member is in place, so the expiry checks can compare against
  // created_at.
  VELMORA_TRY(validate_remote_event(event));
  return event;
}

std::size_t encoded_remote_event_size_hint(const RemoteEvent& event) {
  std::size_t text_bytes = event.event_id.size() + event.device_id.size() + event.session_id.size();
  std::visit(
      [&](const auto& p) {
        std::apply(
            [&](const auto&... member) {
              ((text_bytes += [](const auto& m) -> std::size_t {
                 if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::string>) return m.size();
                 return 0;
               }(member)),
               ...);
            },
            p.fields());
      },
      event.payload);
  // Adds one eighth for escapes plus 512 for keys and integers; for example, 800 text bytes give
  // 800 + 100 + 512 = 1412.
  return text_bytes + text_bytes / 8 + 512;  // one allocation for the usual escape rate
}

Status append_remote_event(std::string& out, const RemoteEvent& event) {
  // Texts built on the desktop are not guaranteed UTF-8; writing them as-is
  // would put invalid JSON on the wire.
  bool texts_ok =
      utf8::is_valid(event.event_id) && utf8::is_valid(event.device_id) && utf8::is_valid(event.session_id);
  // out may already hold earlier content; start marks where this event begins, so a failure
  // truncates back to it without touching what came before.
  const std::size_t start = out.size();
  out.reserve(start + encoded_remote_event_size_hint(event));
  out += "{\"v\":1,\"type\":";
  // The type name comes from the payload's variant index, so it always matches the members written
  // below.
  json::append_quoted(out, remote_event_type_name(event.payload.index()));
  out += ",\"event_id\":";
  json::append_quoted(out, event.event_id);
  out += ",\"device_id\":";
  json::append_quoted(out, event.device_id);
  out += ",\"session_id\":";
  json::append_quoted(out, event.session_id);
  out += ",\"created_at\":";
  out += std::to_string(event.created_at);
  std::visit([&](const auto& p) { write_own_members(out, p, texts_ok); }, event.payload);
  out += '}';
  const std::size_t size = out.size() - start;
  // size counts only this event's bytes; when both problems apply, invalid UTF-8 is the one
  // reported.
  if (!texts_ok || size > MAX_REMOTE_EVENT_BYTES) {
    out.resize(start);
    return fail(texts_ok ? "Remote event is too large" : "could not encode Remote event");
  }
  return success();
}

// Wraps append_remote_event with a fresh buffer; on this path only the UTF-8 and size checks run,
// not validate_remote_event.
Result<std::string> encode_remote_event(const RemoteEvent& event) {
  std::string out;
  VELMORA_TRY(append_remote_event(out, event));
  return out;
}

}  // namespace velmora::remote_protocol
