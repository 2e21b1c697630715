/*
 * Pure validators for text fields on the wire: base64url texts of a given byte length,
 * identifiers, app versions and error codes. Lengths of 12, 16 and 32 bytes go to the crypto
 * library's decoders; any other length only compares the decoded size.
 */
#include "wire_text.hpp"

#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"

#include <cstdint>
#include <string>

namespace velmora::remote_protocol::wire {

namespace {
// Compares ASCII ranges on an unsigned char, so bytes 128 and above always fail, whatever the
// locale.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

bool is_canonical_b64url_of(std::string_view text, std::size_t bytes) {
  switch (bytes) {
    case 12:
      return remote::decode_b64_nonce12(text).has_value();
    case 16:
      return remote::decode_b64_id16(text).has_value();
    case 32:
      return remote::decode_b64_key32(text).has_value();
    default: {
      auto size = remote::b64url_decoded_size(text);
      return size && *size == bytes;
    }
  }
}

bool is_valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool is_valid_app_version(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  // A leading '+', '-', '.' or '_' fails: "-1" is refused, "1.2.0+beta" passes.
  if (!is_ascii_alnum(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text.substr(1))
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  return true;
}

}  // namespace velmora::remote_protocol::wire

namespace velmora::remote_protocol {

bool is_error_code(std::string_view text, bool allow_empty) {
  // Lowercase only: "Bad_code" fails, "bad_code" passes; the empty text passes only with
  // allow_empty.
  if ((text.empty() && !allow_empty) || text.size() > 64) return false;
  for (unsigned char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace velmora::remote_protocol
