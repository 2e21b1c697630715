/*
 * Implements the test crypto helpers through OpenSSL EVP calls: unpadded base64url over a
 * 64-character alphabet, SHA-256, random bytes, and Ed25519 public keys, signatures and checks.
 * Each EVP object is held in a unique_ptr with a matching free functor, so it is released on every
 * return path. Ed25519 keys are rebuilt from the 32-byte seed on each call; nothing is cached
 * between calls.
 */
#include "relay_test_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace velmora::relay::fakes {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
}  // namespace

std::string test_b64url_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  std::size_t i = 0;
  // Each 3 bytes give 4 characters. A 5-byte input gives 4 characters for the first group, then 3
  // for the last 2 bytes, 7 in all, with no padding.
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  // One leftover byte needs 2 characters and two need 3; the unused low bits are zero.
  if (size - i == 1) {
    const std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<TestBytes> test_b64url_decode(std::string_view text) {
  // A length of 4n+1 leaves a lone 6-bit character that cannot finish a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  TestBytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!p) return std::nullopt;
    // acc is unsigned and only its low bits are read, so bits shifted off the top do no harm.
    acc = (acc << 6) | static_cast<std::uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The leftover bits must be zero, so only the text test_b64url_encode would produce is accepted.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

TestBytes test_sha256(std::string_view data) {
  TestBytes out(32);
  unsigned int len = 32;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

TestBytes test_random(std::size_t n) {
  TestBytes out(n);
  // Throws when OpenSSL cannot supply n random bytes.
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
  return out;
}

TestBytes test_ed25519_public(const std::array<std::uint8_t, 32>& seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  TestBytes out(32);
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len);
  return out;
}

TestBytes test_ed25519_sign(const std::array<std::uint8_t, 32>& seed, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  TestBytes sig(64);
  std::size_t len = 64;
  // Ed25519 signs the message in one pass, so no digest is named.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  return sig;
}

bool test_ed25519_verify(const TestBytes& public_key, std::string_view message, const TestBytes& signature) {
  // Wrong sizes are rejected before OpenSSL is asked, and any failed step gives false.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace velmora::relay::fakes
