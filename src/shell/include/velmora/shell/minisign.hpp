// Verification of minisign signatures (Ed25519; the legacy "Ed" form over
// the message and the prehashed "ED" form over its BLAKE2b-512 digest), as
// the update packages carry them. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velmora/common/result.hpp"

namespace velmora::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key from the text minisign writes ("untrusted comment: ..."
// then the key line) or from that key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Verifies `signature_text` (the four-line .minisig text) for `message`,
// including the key id and the signature over the trusted comment.
Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                       std::span<const std::uint8_t> message);

// Strict standard base64 with padding, as minisign and the update settings
// use it.
Result<std::string> decode_base64(std::string_view text);

}  // namespace velmora::shell
