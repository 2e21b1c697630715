/*
 * Sends pairing requests to the Relay as POSTs of key-sorted JSON and checks their replies.
 * relay_json_request serializes the body, caps its size, sends it, wipes the request and reply
 * texts, and parses the reply, returning any HTTP status with the parsed body and error code.
 * call_relay_json adds the 2xx check on top, and expect_relay_fields then lets a caller insist
 * that a reply carries exactly the named members.
 */
#include "velmora/pairing/relay_requests.hpp"

#include <algorithm>

#include "velmora/relay/relay_https.hpp"
#include "velmora/remote_crypto/secret_text.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"

namespace velmora::pairing {

namespace {

// Gives error.code only when error is an object and code is a string that is_error_code accepts
// (an empty code passes); any other shape gives nullopt, which call_relay_json reports as
// unknown_error.
std::optional<std::string> relay_error_code(const json::Value& body) {
  const json::Value* error = body.find("error");
  if (!error || !error->is_object()) return std::nullopt;
  const json::Value* code = error->find("code");
  if (!code || !code->is_string()) return std::nullopt;
  if (!remote_protocol::is_error_code(code->as_string(), /*allow_empty=*/true)) return std::nullopt;
  return code->as_string();
}

// True when the object has as many members as there are names and each name matches a member's
// name, so both an extra member and a missing one fail.
bool has_exactly(const json::Object& object, const std::vector<std::string_view>& names) {
  if (object.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) {
    return std::any_of(object.begin(), object.end(), [&](const json::Member& m) { return m.first == name; });
  });
}

}  // namespace

std::string write_sorted_json(const json::Value& value) { return json::write_sorted(value); }

Result<RelayJsonReply> relay_json_request(const relay::RelayHttpsClient& client, std::string_view path,
                                          const json::Value& body) {
  relay::RelayHttpRequest request;
  request.body = write_sorted_json(body);
  // Checked before sending, against the same cap the reply is read under.
  if (request.body.size() > relay::RELAY_JSON_MAX_BYTES) return fail("Relay request is too large");
  request.method = "POST";
  request.path = std::string(path);
  request.headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Cache-Control", "no-store"}};

  relay::RelayHttpResult result = client.send(request, relay::RELAY_JSON_MAX_BYTES);
  // Both texts may carry relay credentials (confirm tokens, a capability);
  // what survives is the parsed copy, which its caller wipes.
  remote::WipeTextOnExit wipe_request(request.body);
  remote::WipeTextOnExit wipe_reply(result.body);
  using Outcome = relay::RelayHttpResult::Outcome;
  // The wipe guards above are already in place, so they run on these failure returns as well as on
  // success.
  switch (result.outcome) {
    case Outcome::unreachable:
      return fail("Relay is unreachable");
    case Outcome::too_large:
      return fail("Relay response is too large");
    case Outcome::read_failed:
      return fail("Relay response failed");
    case Outcome::replied:
      break;
  }
  // Parsed whatever the status, so a non-JSON error page yields "invalid Relay response" rather
  // than a status-based text.
  auto parsed = json::parse(result.body);
  if (!parsed.ok()) return fail("invalid Relay response");
  RelayJsonReply reply;
  reply.status = result.status;
  reply.relay_error_code = relay_error_code(*parsed);
  reply.body = std::move(*parsed);
  return reply;
}

Result<json::Value> call_relay_json(const relay::RelayHttpsClient& client, std::string_view path,
                                    const json::Value& body) {
  auto reply = relay_json_request(client, path, body);
  if (!reply.ok()) return std::move(reply).take_error();
  // Example: status 500 whose body has no error object yields "Relay request failed
  // (unknown_error)".
  if (reply->status < 200 || reply->status > 299) {
    return fail("Relay request failed (" + reply->relay_error_code.value_or("unknown_error") + ")");
  }
  return std::move(reply->body);
}

Status expect_relay_fields(const json::Value& reply, const std::vector<std::string_view>& names) {
  if (!reply.is_object()) return fail("invalid Relay response");
  return expect_relay_object_fields(reply.as_object(), names);
}

Status expect_relay_object_fields(const json::Object& object, const std::vector<std::string_view>& names) {
  if (!has_exactly(object, names)) return fail("unexpected Relay response fields");
  return success();
}

}  // namespace velmora::pairing
