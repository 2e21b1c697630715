/*
 * Decodes unpadded base64url text into fixed-size byte arrays for 16-byte ids, 32-byte keys and
 * 12-byte nonces, all through one length-checked template.
 */
#include "velmora/remote_crypto/base64url.hpp"

namespace velmora::remote {
namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_fixed(std::string_view text) {
  // Canonical decoding already makes re-encoding equal the input.
  std::array<std::uint8_t, N> out{};
  // The length is that of unpadded base64url for N bytes: 16 gives 22 characters, 32 gives 43, 12
  // gives 16.
  if (text.size() != (N * 4 + 2) / 3 || !b64url_decode_to(text, out.data())) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> decode_b64_id16(std::string_view text) {
  return decode_fixed<16>(text);
}
std::optional<std::array<std::uint8_t, 32>> decode_b64_key32(std::string_view text) {
  return decode_fixed<32>(text);
}
std::optional<std::array<std::uint8_t, 12>> decode_b64_nonce12(std::string_view text) {
  return decode_fixed<12>(text);
}

}  // namespace velmora::remote
