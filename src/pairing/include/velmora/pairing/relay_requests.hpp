// The pairing commands' unsigned JSON calls to the relay: one compact JSON
// body with sorted keys to one path, both directions capped at 16,384 bytes,
// every transport fault turned into one fixed text, and strict key-set checks
// of the replies. Blocking; any thread, several calls at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"

namespace velmora::relay {
class RelayHttpsClient;
}

namespace velmora::pairing {

struct RelayJsonReply {
  std::uint16_t status = 0;
  json::Value body;
  // The relay's "error"."code" when it is at most 64 of a-z, 0-9 and "_".
  std::optional<std::string> relay_error_code;
};

// Compact JSON with every object's members in ascending byte order of their
// keys, whatever order they were built in: how relay bodies and the pairing
// payload are written.
std::string write_sorted_json(const json::Value& value);

// POSTs `body` to the client's origin + `path` and parses the reply whatever
// its status. Fails with "Relay request is too large" (nothing sent), "Relay
// is unreachable", "Relay response is too large", "Relay response failed" or
// "invalid Relay response" (not JSON, empty included).
Result<RelayJsonReply> relay_json_request(const relay::RelayHttpsClient& client, std::string_view path,
                                          const json::Value& body);

// The same, accepting only a 2xx reply: any other status fails with
// "Relay request failed (<code>)", "unknown_error" without a code.
Result<json::Value> call_relay_json(const relay::RelayHttpsClient& client, std::string_view path,
                                    const json::Value& body);

// "invalid Relay response" unless `reply` is an object; "unexpected Relay
// response fields" unless its keys are exactly `names` (in any order).
Status expect_relay_fields(const json::Value& reply, const std::vector<std::string_view>& names);
// The key-set check alone, for a nested object already taken out of a reply.
Status expect_relay_object_fields(const json::Object& object, const std::vector<std::string_view>& names);

}  // namespace velmora::pairing
