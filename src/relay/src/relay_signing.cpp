/*
 * Signs relay HTTP requests with the device's identity key. sign_relay_request joins method, path,
 * route, role, a millisecond timestamp, a random nonce and the body's SHA-256 into a
 * newline-separated transcript and signs it with Ed25519. It returns the signature as headers
 * alongside the bearer capability. relay_auth_header_value adds each header, or replaces one whose
 * name matches case-insensitively.
 */
#include "velmora/relay/relay_signing.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "velmora/common/encoding.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/secret_text.hpp"

namespace velmora::relay {

// Once out is non-empty, each later part gets a leading '\n' even when that part is empty, so
// every field keeps its place in the transcript.
std::string relay_request_transcript(std::string_view method, std::string_view path,
                                     std::string_view route_id, std::string_view role,
                                     std::string_view timestamp, std::string_view nonce,
                                     std::string_view body_digest) {
  std::string out;
  for (std::string_view part :
       {RELAY_REQUEST_SIGNATURE_LABEL, method, path, route_id, role, timestamp, nonce, body_digest}) {
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

Status relay_auth_header_value(RelayHeaders& headers, std::string name, std::string value) {
  if (!is_header_name(name) || !is_header_value(value)) {
    remote::wipe_text(value);  // it may be the bearer
    return fail("invalid Remote auth header");
  }
  // A header whose name matches case-insensitively keeps its existing spelling but takes the new
  // value; otherwise the pair is appended, so names stay unique.
  for (auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      v = std::move(value);
      return success();
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return success();
}

Result<RelayHeaders> sign_relay_request(std::string_view method, std::string_view path,
                                        std::string_view route_id, std::string_view role,
                                        std::string_view body, std::string_view capability_token,
                                        const remote::Key32& identity_seed, const Clock& clock) {
  // The route and the capability must each decode as a 32-byte key. The decoded token serves only
  // as this format check and is wiped at once; the bearer header carries the encoded text.
  if (!remote::decode_b64_key32(route_id)) return fail("invalid Remote route");
  auto token = remote::decode_b64_key32(capability_token);
  if (!token) return fail("invalid Remote capability");
  remote::secure_wipe(token->data(), token->size());

  const std::int64_t now = clock.now_ms();
  // A clock reading before the epoch is sent as 0.
  const std::string timestamp = std::to_string(now < 0 ? 0 : now);
  std::array<std::uint8_t, 16> nonce_bytes{};
  VELMORA_TRY(remote::random_bytes(nonce_bytes));
  const std::string nonce = remote::b64url_encode(nonce_bytes);
  const std::string digest = remote::b64url_encode(remote::sha256(body));

  const std::string transcript =
      relay_request_transcript(method, path, route_id, role, timestamp, nonce, digest);
  auto signature = remote::ed25519_sign(identity_seed, remote::as_bytes(transcript));
  if (!signature) return std::move(signature).take_error();

  RelayHeaders headers;
  // The lambda lets VELMORA_TRY stop at the first refused header while the wiping below still
  // runs.
  Status added = [&]() -> Status {
    VELMORA_TRY(relay_auth_header_value(headers, "authorization",
                                        remote::join_secret({"Bearer ", capability_token})));
    VELMORA_TRY(relay_auth_header_value(headers, "X-Velmora-Route-Id", std::string(route_id)));
    VELMORA_TRY(relay_auth_header_value(headers, "X-Velmora-Role", std::string(role)));
    VELMORA_TRY(relay_auth_header_value(headers, "X-Velmora-Timestamp", timestamp));
    VELMORA_TRY(relay_auth_header_value(headers, "X-Velmora-Nonce", nonce));
    return relay_auth_header_value(headers, "X-Velmora-Signature", remote::b64url_encode(*signature));
  }();
  if (!added.ok()) {
    // The bearer header is already in place when a later one is refused.
    for (auto& [name, value] : headers) remote::wipe_text(value);
    return std::move(added).take_error();
  }
  return headers;
}

}  // namespace velmora::relay
