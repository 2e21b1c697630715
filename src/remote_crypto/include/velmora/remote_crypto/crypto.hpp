// The published primitives Remote is built on (OpenSSL underneath): SHA-256,
// Ed25519 (RFC 8032), X25519 (RFC 7748), HKDF-SHA256 (RFC 5869),
// AES-256-GCM and the operating system's random source. Every function is
// pure apart from random_bytes; any thread. Temporary secrets are wiped
// before these functions return; callers wipe their own with secure_wipe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/result.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace velmora::remote {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;
using Digest32 = std::array<std::uint8_t, 32>;

// Overwrites memory in a way the optimiser cannot remove.
void secure_wipe(void* data, std::size_t size);

// Bytes from the OS random generator; a failing source is an error, never a
// weaker fallback.
Status random_bytes(std::span<std::uint8_t> out);

Digest32 sha256(std::span<const std::uint8_t> data);
Digest32 sha256(std::string_view text);

struct OpensslKeyFree {
  void operator()(::evp_pkey_st* key) const;
};
using OpensslKey = std::unique_ptr<::evp_pkey_st, OpensslKeyFree>;

// An Ed25519 seed imported once, for an operation that needs both the public
// key and a signature. OpenSSL wipes its copy of the seed when freed.
class Ed25519Signer {
 public:
  static Result<Ed25519Signer> from_seed(const Key32& seed);
  const Key32& public_key() const { return public_key_; }
  Result<Signature64> sign(std::span<const std::uint8_t> message) const;

 private:
  OpensslKey key_;
  Key32 public_key_{};
};

// An X25519 secret imported once, for an operation that needs both the
// public key and an agreement.
class X25519Secret {
 public:
  static Result<X25519Secret> from_secret(const Key32& secret);
  const Key32& public_key() const { return public_key_; }
  // Shared secret; an all-zero result (a low-order peer key) is refused with
  // "X25519 agreement failed".
  Result<Key32> shared_secret(const Key32& peer_public) const;

 private:
  OpensslKey key_;
  Key32 public_key_{};
};

// Ed25519 public key of a 32-byte seed.
Result<Key32> ed25519_public_key_from_seed(const Key32& seed);
// Signs the message itself (pure Ed25519, no pre-hash).
Result<Signature64> ed25519_sign(const Key32& seed, std::span<const std::uint8_t> message);
// True when the 32 bytes decode to a point of the curve (RFC 8032 5.1.3:
// y below p, x recoverable, no negative zero).
bool ed25519_is_valid_point(const Key32& public_key);
// Strict verification; false for a bad point, bad S or wrong signature.
bool ed25519_verify(const Key32& public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// X25519 public key of a secret (standard clamping).
Result<Key32> x25519_public_key_from_secret(const Key32& secret);
// Shared secret; an all-zero result (a low-order peer key) is refused with
// "X25519 agreement failed".
Result<Key32> x25519_shared_secret(const Key32& secret, const Key32& peer_public);

Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> input_key, std::span<const std::uint8_t> salt,
                          std::span<const std::uint8_t> info, std::size_t length);

// The nonce is 12 bytes (the only size Remote uses). Ciphertext followed by
// the 16-byte tag.
Result<Bytes> aes256gcm_seal(const Key32& key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
// Fails when the tag does not match.
Result<Bytes> aes256gcm_open(const Key32& key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> ciphertext_and_tag);
// The same in place, for large messages: `text_and_tag` holds the plaintext
// followed by room for the tag, or the ciphertext followed by its tag; the
// text is replaced. A failed opening leaves the text wiped.
Status aes256gcm_seal_in_place(const Key32& key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> aad, std::span<std::uint8_t> text_and_tag);
Status aes256gcm_open_in_place(const Key32& key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> aad, std::span<std::uint8_t> text_and_tag);

// SHA-256 over data given piece by piece (files, streams). Move-only.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  // False when OpenSSL could not start the digest; `finish` then fails.
  bool ok() const;
  void update(std::span<const std::uint8_t> data);
  // The digest of all given so far; once only.
  Result<Digest32> finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// AES-256-GCM under one key for many chunks (12-byte nonces, 16-byte tags),
// keyed once: large payloads sealed chunk by chunk. Move-only.
class GcmChunkSealer {
 public:
  // Fails with "AES-GCM encryption failed" unless `key` has 32 bytes and
  // OpenSSL takes it. The caller wipes its own copy of the key.
  static Result<GcmChunkSealer> create(std::span<const std::uint8_t> key);
  ~GcmChunkSealer();
  GcmChunkSealer(GcmChunkSealer&&) noexcept;
  GcmChunkSealer& operator=(GcmChunkSealer&&) noexcept;
  // Writes the ciphertext of `plaintext` and then its tag to `out`, which
  // holds `plaintext.size() + 16` bytes.
  Status seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);

 private:
  struct Ctx;
  explicit GcmChunkSealer(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace velmora::remote
