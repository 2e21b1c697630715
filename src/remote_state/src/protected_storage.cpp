/*
 * Keeps the desktop's secret identity record, plus one capability token per paired route, in the
 * secret store held by store_. All of it sits under one service name, with a separate account for
 * each record. Reads and writes go through read_protected_entry and write_protected_entry, which
 * require valid UTF-8 and cap written records at 1,280 UTF-16 units. They log the store's own
 * error and report only a generic unavailable failure. Records are small JSON objects built by
 * hand and parsed back with strict shape checks, and each plaintext copy is wiped after use. A
 * missing entry is not an error: loads return an empty optional.
 */
#include "velmora/remote_state/protected_storage.hpp"

#include "velmora/common/log.hpp"
#include "velmora/common/utf8.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/secret_text.hpp"

namespace velmora::remote {
namespace {

// Every store failure maps to this one message; the store's own error text goes only to the log.
constexpr const char* kUnavailable = "protected Remote storage is unavailable";
// The Windows credential blob held 2,560 bytes of UTF-16; the same cap keeps
// records portable between the two stores.
constexpr std::size_t kMaxRecordUtf16Units = 1280;

// UTF-16 code units of a UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text) {
  // Serves both as the UTF-8 check and as the size measure, so invalid text never reaches the
  // length count.
  if (!utf8::is_valid(text)) return std::nullopt;
  return utf8::utf16_units(text);
}

// Each route gets its own account, the fixed prefix followed by the route id, so deleting one
// route's capability leaves the others.
std::string account_for(std::string_view route_id) {
  return std::string(kCapabilityAccountPrefix) + std::string(route_id);
}

}  // namespace

// No entry gives a successful empty optional; only store failures and unreadable text are errors.
Result<std::optional<std::string>> ProtectedRemoteStorage::read_protected_entry(std::string_view account) {
  auto text = store_->read_secret(kProtectedService, account);
  if (!text.ok()) {
    log_line("protected Remote storage read failed: ", text.error());
    return fail(kUnavailable);
  }
  // Text that is not valid UTF-8 is wiped before the failure returns, so no copy of it outlives
  // the call. Size is not checked on read.
  if (*text && !utf16_units(**text)) {
    wipe_text(**text);
    return fail(kUnavailable);
  }
  return std::move(text).value();
}

Status ProtectedRemoteStorage::write_protected_entry(std::string_view account, std::string_view text) {
  auto units = utf16_units(text);
  // Example: a record of 1,281 UTF-16 units is refused without touching the store, and unlike a
  // store failure nothing is logged.
  if (!units || *units > kMaxRecordUtf16Units) return fail(kUnavailable);
  auto st = store_->write_secret(kProtectedService, account, text);
  if (!st.ok()) {
    log_line("protected Remote storage write failed: ", st.error());
    return fail(kUnavailable);
  }
  return success();
}

std::string ProtectedRemoteStorage::encode_identity_record(const DesktopKeys& keys) {
  std::string seed = b64url_encode(keys.identity_seed);
  std::string exchange = b64url_encode(keys.exchange_secret);
  // Members are written in the byte order of their names. The base64url temporaries are wiped once
  // joined, leaving only the returned text to the caller.
  std::string text =
      join_secret({"{\"exchange_secret\":\"", exchange, "\",\"identity_seed\":\"", seed, "\"}"});
  wipe_text(seed);
  wipe_text(exchange);
  return text;
}

std::string ProtectedRemoteStorage::encode_capability_record(const CapabilitySecret& secret) {
  // Quoted straight into a buffer large enough for any escaping (6 bytes a byte).
  std::string text;
  // 12 covers the fixed parts: {"token": is 9 bytes, plus two quotes and the closing brace.
  text.reserve(secret.token.size() * 6 + 12);
  text += "{\"token\":";
  json::append_quoted(text, secret.token);
  text += '}';
  return text;
}

Result<std::optional<DesktopKeys>> ProtectedRemoteStorage::load_desktop_identity() {
  auto entry = read_protected_entry(kIdentityAccount);
  if (!entry.ok()) return std::move(entry).take_error();
  if (!*entry) return std::optional<DesktopKeys>();
  std::string& text = **entry;
  WipeTextOnExit wipe_entry(text);
  json::ParseOptions options;
  options.later_key_wins = true;  // a repeated name: the later value counts
  auto parsed = json::parse(text, options);
  // The caller sees only this message; the parse error is not passed on.
  if (!parsed.ok()) return fail("protected Remote identity is invalid");
  json::Value& record = *parsed;
  std::optional<DesktopKeys> keys;
  // Exactly two members are required, so a record with an extra member is refused even when both
  // named members are valid.
  if (record.is_object() && record.as_object().size() == 2) {
    const json::Value* seed = record.find("identity_seed");
    const json::Value* exchange = record.find("exchange_secret");
    if (seed && exchange && seed->is_string() && exchange->is_string()) {
      auto s = decode_b64_key32(seed->as_string());
      auto e = decode_b64_key32(exchange->as_string());
      if (s && e) {
        keys.emplace();
        keys->identity_seed = *s;
        keys->exchange_secret = *e;
      }
      // The decoded bytes are wiped whether or not both keys decoded, since keys holds its own
      // copies.
      if (s) secure_wipe(s->data(), s->size());
      if (e) secure_wipe(e->data(), e->size());
    }
  }
  // Strings in the parsed tree are wiped on both the success and failure paths.
  wipe_json_strings(record);
  if (!keys) return fail("protected Remote identity is invalid");
  return keys;
}

Status ProtectedRemoteStorage::store_desktop_identity(const DesktopKeys& keys) {
  std::string text = encode_identity_record(keys);
  // The wipe runs when the scope ends, so the record text is cleared whether the write succeeds or
  // fails.
  WipeTextOnExit wipe_entry(text);
  return write_protected_entry(kIdentityAccount, text);
}

Result<std::optional<CapabilitySecret>> ProtectedRemoteStorage::load_capability_secret(
    std::string_view route_id) {
  auto entry = read_protected_entry(account_for(route_id));
  if (!entry.ok()) return std::move(entry).take_error();
  if (!*entry) return std::optional<CapabilitySecret>();
  std::string& text = **entry;
  WipeTextOnExit wipe_entry(text);
  // Duplicate members are refused by the strict reader, as the record demands.
  auto parsed = json::parse(text);
  if (!parsed.ok()) return fail("protected Remote capability is invalid");
  json::Value& record = *parsed;
  const json::Value* token = nullptr;
  if (record.is_object() && record.as_object().size() == 1) token = record.find("token");
  else if (record.is_array() && record.as_array().size() == 1) token = &record.as_array()[0];
  std::optional<CapabilitySecret> out;
  // out takes its own copy of the token, so the tree can be wiped next.
  if (token && token->is_string()) out.emplace(token->as_string());
  wipe_json_strings(record);
  if (!out) return fail("protected Remote capability is invalid");
  return out;
}

Status ProtectedRemoteStorage::store_capability_secret(std::string_view route_id,
                                                       const CapabilitySecret& secret) {
  // Invalid UTF-8 is refused here with its own message, before encoding, rather than as the
  // generic unavailable failure.
  if (!utf16_units(secret.token)) return fail("could not encode Remote capability");
  std::string text = encode_capability_record(secret);
  WipeTextOnExit wipe_entry(text);
  return write_protected_entry(account_for(route_id), text);
}

Status ProtectedRemoteStorage::delete_capability_secret(std::string_view route_id) {
  // Failure is logged and reported as unavailable, like reads and writes.
  auto st = store_->delete_secret(kProtectedService, account_for(route_id));
  if (!st.ok()) {
    log_line("protected Remote storage delete failed: ", st.error());
    return fail(kUnavailable);
  }
  return success();
}

}  // namespace velmora::remote
