/*
 * Converts Relay frames between JSON text and the RelayFrame variant. Decoding first bounds the
 * text size and parses it so that a repeated key keeps its later value. It then requires version 1
 * and dispatches on the type string to a branch that demands an exact key set, reads each member
 * and applies per-type range checks. Ciphertext frames pass through
 * validate_relay_ciphertext_fields, which encoding reuses. Encoding produces only the
 * acknowledgment and ciphertext frames, writing the JSON by hand in a fixed member order, and both
 * directions enforce MAX_RELAY_FRAME_BYTES.
 */
#include "velmora/remote_protocol/relay_frame.hpp"

#include <array>
#include <initializer_list>

#include "velmora/common/json.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "wire_text.hpp"

namespace velmora::remote_protocol {

namespace {

// Exact key set: as many keys as listed and every listed key present.
Status expect_relay_frame_fields(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (object.as_object().size() != keys.size()) return fail("unexpected Relay frame fields");
  for (std::string_view key : keys)
    if (!object.find(key)) return fail("unexpected Relay frame fields");
  return success();
}

// Unwraps a Result into an existing member so each read fits in one VELMORA_TRY line; on error the
// error is forwarded and out is left untouched.
template <class T>
Status take(Result<T> r, T& out) {
  if (!r) return std::move(r).take_error();
  out = std::move(*r);
  return success();
}

}  // namespace

Status validate_relay_ciphertext_fields(const RelayCiphertext& f) {
  // message_id must be the canonical base64url text of exactly 16 bytes, and the nonce below must
  // be that of exactly 12 bytes.
  if (!wire::is_canonical_b64url_of(f.message_id, 16))
    return fail("invalid Relay message ID", ErrorKind::invalid);
  // sequence must lie in 1 through MAX_WIRE_INTEGER, while ack and sent_at may be 0; a decoded
  // frame already meets the upper caps through json_u64_field, so these bounds matter mostly for
  // frames built in memory before encoding.
  if (f.sequence < 1 || f.sequence > MAX_WIRE_INTEGER || f.ack > MAX_WIRE_INTEGER ||
      f.sent_at > MAX_WIRE_INTEGER)
    return fail("invalid Relay sequence", ErrorKind::invalid);
  if (!wire::is_canonical_b64url_of(f.nonce, 12)) return fail("invalid Relay nonce", ErrorKind::invalid);
  // Only the decoded length is computed, straight from the text; a text that yields no size is
  // refused, and otherwise the payload must decode to 16 through MAX_RELAY_CIPHERTEXT_BYTES bytes.
  auto size = remote::b64url_decoded_size(f.ciphertext);
  if (!size || *size < 16 || *size > MAX_RELAY_CIPHERTEXT_BYTES)
    return fail("invalid Relay ciphertext", ErrorKind::invalid);
  return success();
}

Result<RelayFrame> decode_relay_frame(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse work.
  if (text.size() > MAX_RELAY_FRAME_BYTES) return fail("Relay frame is too large");
  json::ParseOptions options;
  options.later_key_wins = true;
  auto parsed = json::parse(text, options);
  if (!parsed || !parsed->is_object()) return fail("invalid Relay frame", ErrorKind::invalid);
  json::Value& obj = *parsed;

  const json::Value* version = obj.find("v");
  std::uint64_t v = 0;
  // v must be present, a JSON integer and exactly 1; a string "1" or a missing v fails here.
  if (!version || !version->is_integer() || !version->get_u64(v) || v != 1)
    return fail("invalid Relay frame version", ErrorKind::invalid);

  std::string type;
  VELMORA_TRY(take(json_string_field(obj, "type"), type));

  // Each branch below demands its exact key set first, so an unknown or missing key fails before
  // any member is read.
  if (type == "relay.ack") {
    VELMORA_TRY(expect_relay_frame_fields(obj, {"v", "type", "ack"}));
    RelayAck f;
    VELMORA_TRY(take(json_u64_field(obj, "ack"), f.ack));
    return RelayFrame(f);
  }
  if (type == "relay.ciphertext") {
    VELMORA_TRY(expect_relay_frame_fields(
        obj, {"v", "type", "message_id", "sequence", "ack", "sent_at", "nonce", "ciphertext"}));
    RelayCiphertext f;
    VELMORA_TRY(take(json_string_field(obj, "message_id"), f.message_id));
    VELMORA_TRY(take(json_u64_field(obj, "sequence"), f.sequence));
    VELMORA_TRY(take(json_u64_field(obj, "ack"), f.ack));
    VELMORA_TRY(take(json_u64_field(obj, "sent_at"), f.sent_at));
    VELMORA_TRY(take(json_string_field(obj, "nonce"), f.nonce));
    // The ciphertext (up to a quarter MiB) is moved out of the tree, not copied.
    const json::Value* ciphertext = obj.find("ciphertext");
    if (!ciphertext || !ciphertext->is_string()) return fail("invalid ciphertext");
    // find only gives const access, so the member is located again by iterating the object, which
    // yields a mutable value whose string can be moved.
    for (auto& [key, value] : obj.as_object())
      if (key == "ciphertext") f.ciphertext = std::move(value.as_string());
    // Validation runs on the fully built struct, using the same function the encoder calls.
    VELMORA_TRY(validate_relay_ciphertext_fields(f));
    return RelayFrame(std::move(f));
  }
  if (type == "relay.accepted") {
    VELMORA_TRY(expect_relay_frame_fields(obj, {"v", "type", "sequence"}));
    RelayAccepted f;
    VELMORA_TRY(take(json_u64_field(obj, "sequence"), f.sequence));
    // json_u64_field already caps the value at MAX_WIRE_INTEGER, so only zero still needs
    // refusing.
    if (f.sequence == 0) return fail("invalid Relay accepted sequence", ErrorKind::invalid);
    return RelayFrame(f);
  }
  if (type == "relay.error") {
    VELMORA_TRY(expect_relay_frame_fields(obj, {"v", "type", "code"}));
    RelayError f;
    VELMORA_TRY(take(json_string_field(obj, "code"), f.code));
    if (!is_error_code(f.code)) return fail("invalid Relay error code", ErrorKind::invalid);
    return RelayFrame(std::move(f));
  }
  if (type == "relay.presence") {
    VELMORA_TRY(expect_relay_frame_fields(obj, {"v", "type", "role", "state", "at"}));
    RelayPresence f;
    VELMORA_TRY(take(json_string_field(obj, "role"), f.role));
    if (f.role != "mobile" && f.role != "desktop")
      return fail("invalid Relay presence role", ErrorKind::invalid);
    std::string state;
    VELMORA_TRY(take(json_string_field(obj, "state"), state));
    if (state != "online" && state != "offline")
      return fail("invalid Relay presence state", ErrorKind::invalid);
    // Only "online" and "offline" reach this point, so online is true exactly for "online".
    f.online = state == "online";
    VELMORA_TRY(take(json_u64_field(obj, "at"), f.at));
    return RelayFrame(std::move(f));
  }
  // A valid version with an unrecognized type string ends here.
  return fail("unsupported Relay frame");
}

Result<std::string> encode_relay_frame(const RelayFrame& frame) {
  std::string out;
  // Only acknowledgment and ciphertext frames can be encoded; accepted, error and presence frames
  // fall to the else branch.
  if (const auto* ack = std::get_if<RelayAck>(&frame)) {
    // An ack of 0 is allowed, matching the decoder, which sets no lower bound for ack.
    if (ack->ack > MAX_WIRE_INTEGER) return fail("invalid Relay ACK", ErrorKind::invalid);
    out = "{\"v\":1,\"type\":\"relay.ack\",\"ack\":" + std::to_string(ack->ack) + "}";
  } else if (const auto* c = std::get_if<RelayCiphertext>(&frame)) {
    VELMORA_TRY(validate_relay_ciphertext_fields(*c));
    // Validated texts are pure base64url, so quoting cannot fail or escape.
    out.reserve(c->ciphertext.size() + 200);
    out += "{\"v\":1,\"type\":\"relay.ciphertext\",\"message_id\":";
    json::append_quoted(out, c->message_id);
    out += ",\"sequence\":" + std::to_string(c->sequence);
    out += ",\"ack\":" + std::to_string(c->ack);
    out += ",\"sent_at\":" + std::to_string(c->sent_at);
    out += ",\"nonce\":";
    json::append_quoted(out, c->nonce);
    out += ",\"ciphertext\":";
    json::append_quoted(out, c->ciphertext);
    out += '}';
  } else {
    return fail("server-only Relay frame");
  }
  // The ciphertext is capped on its own, so this final check catches a ciphertext near its cap
  // plus the envelope exceeding the frame cap.
  if (out.size() > MAX_RELAY_FRAME_BYTES) return fail("Relay frame is too large");
  return out;
}

}  // namespace velmora::remote_protocol
