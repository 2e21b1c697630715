// The relay's and the phone's own crypto for tests, written directly against
// OpenSSL EVP so a misreading in the desktop's crypto code cannot hide itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::relay::fakes {

using TestBytes = std::vector<std::uint8_t>;

std::string test_b64url_encode(const std::uint8_t* data, std::size_t size);
inline std::string test_b64url_encode(const TestBytes& b) { return test_b64url_encode(b.data(), b.size()); }
// Lenient about nothing: canonical unpadded base64url or nothing.
std::optional<TestBytes> test_b64url_decode(std::string_view text);

TestBytes test_sha256(std::string_view data);
TestBytes test_random(std::size_t n);

// Ed25519 via EVP_PKEY_ED25519.
TestBytes test_ed25519_public(const std::array<std::uint8_t, 32>& seed);
TestBytes test_ed25519_sign(const std::array<std::uint8_t, 32>& seed, std::string_view message);
bool test_ed25519_verify(const TestBytes& public_key, std::string_view message, const TestBytes& signature);

}  // namespace velmora::relay::fakes
