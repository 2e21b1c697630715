/*
 * Implements the declared primitives over OpenSSL's EVP interfaces, holding each OpenSSL object in
 * a unique_ptr with a matching free functor so every early return releases it. Ed25519 and X25519
 * keys are imported once into Ed25519Signer or X25519Secret, and the free functions build a
 * temporary one per call. The one-shot AES-GCM calls share the gcm helper, which sets up a fresh
 * context per message, while GcmChunkSealer keys a context once and supplies only a new nonce per
 * chunk. Sha256Stream keeps an ok flag that turns false after any OpenSSL failure and after
 * finish.
 */
#include "velmora/remote_crypto/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace velmora::remote {
namespace {

// Deleters for OpenSSL handles, so each handle below can live in a unique_ptr and the many failure
// branches need no explicit cleanup.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A null key, left by a failed raw import in the callers, is reported here as "public key
// derivation failed"; this is how from_seed and from_secret detect a bad import. A length other
// than 32 is refused as well.
Result<Key32> raw_public(EVP_PKEY* key) {
  Key32 out{};
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size())
    return fail("public key derivation failed");
  return out;
}

}  // namespace

void secure_wipe(void* data, std::size_t size) {
  // Null or zero-size input is skipped, so callers may wipe empty buffers without a check.
  if (data && size) OPENSSL_cleanse(data, size);
}

Status random_bytes(std::span<std::uint8_t> out) {
  // An empty span succeeds without calling the random source.
  if (out.empty()) return success();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail("random source failed");
  return success();
}

Digest32 sha256(std::span<const std::uint8_t> data) {
  Digest32 out{};
  unsigned int len = 0;
  // EVP_Digest cannot fail for SHA-256 short of memory exhaustion.
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Hashes the characters' bytes exactly as given, with no terminator.
Digest32 sha256(std::string_view text) { return sha256(as_bytes(text)); }

// Defined here because the header only forward-declares the OpenSSL key type, and EVP_PKEY_free
// needs this source's OpenSSL headers.
void OpensslKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// If the seed import fails, key_ stays null and raw_public turns that into the error. The public
// key is cached once, so public_key() needs no OpenSSL call.
Result<Ed25519Signer> Ed25519Signer::from_seed(const Key32& seed) {
  Ed25519Signer out;
  out.key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  auto pub = raw_public(out.key_.get());
  if (!pub.ok()) return std::move(pub).take_error();
  out.public_key_ = *pub;
  return out;
}

// Pure Ed25519 uses the one-shot EVP_DigestSign with no message digest. A null key_, as in a
// moved-from signer, fails with "Ed25519 signing failed", and so does any signature length other
// than 64.
Result<Signature64> Ed25519Signer::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Signature64 sig{};
  std::size_t len = sig.size();
  if (!key_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
    return fail("Ed25519 signing failed");
  return sig;
}

// Same import path as Ed25519Signer::from_seed: a failed import leaves key_ null and raw_public
// reports it.
Result<X25519Secret> X25519Secret::from_secret(const Key32& secret) {
  X25519Secret out;
  out.key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  auto pub = raw_public(out.key_.get());
  if (!pub.ok()) return std::move(pub).take_error();
  out.public_key_ = *pub;
  return out;
}

// A peer key OpenSSL will not import gets the same error text as a failed agreement, so callers
// see a single failure text for every cause.
Result<Key32> X25519Secret::shared_secret(const Key32& peer_public) const {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!key_ || !peer) return fail("X25519 agreement failed");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  Key32 out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // The buffer may hold a partial derivation, so it is wiped before failing.
    secure_wipe(out.data(), out.size());
    return fail("X25519 agreement failed");
  }
  // RFC 7748 6.1: an all-zero secret means the peer sent a low-order point.
  std::uint8_t any = 0;
  // ORing every byte gives zero only when all 32 bytes are zero.
  for (auto b : out) any |= b;
  // In this branch the buffer already holds only zeros, so there is nothing left to wipe.
  if (any == 0) return fail("X25519 agreement failed");
  return out;
}

// The temporary signer is freed on return; only the public key is copied out.
Result<Key32> ed25519_public_key_from_seed(const Key32& seed) {
  auto signer = Ed25519Signer::from_seed(seed);
  if (!signer.ok()) return std::move(signer).take_error();
  return signer->public_key();
}

Result<Signature64> ed25519_sign(const Key32& seed, std::span<const std::uint8_t> message) {
  auto signer = Ed25519Signer::from_seed(seed);
  // Any import error is reported under the signing error text, so callers of ed25519_sign see one
  // failure text.
  if (!signer.ok()) return fail("Ed25519 signing failed");
  return signer->sign(message);
}

bool ed25519_is_valid_point(const Key32& public_key) {
  // Decode per RFC 8032 5.1.3: y < p, x^2 = (y^2 - 1) / (d y^2 + 1) must be a
  // square, and x = 0 with the sign bit set is refused.
  std::array<std::uint8_t, 32> y_le = public_key;
  // Bit 7 of byte 31 is the sign of x; clearing it leaves y as a 255-bit little-endian number.
  const bool x_sign = (y_le[31] & 0x80) != 0;
  y_le[31] &= 0x7F;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), y(BN_lebin2bn(y_le.data(), 32, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()),
      v(BN_new()), x2(BN_new()), e(BN_new()), one(BN_new());
  // An allocation failure reports the key as invalid rather than as an error.
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one) return false;
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // Encodings of p through 2^255 - 1 are refused here.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_one(one.get());
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  // d is formed as 121665 times the inverse of 121666, then negated mod p.
  if (!BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return false;
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // u = y^2 - 1, v = d y^2 + 1
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // With v zero the fraction is undefined and no x exists.
  if (BN_is_zero(v.get())) return false;
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // x = 0 happens when y^2 = 1, e.g. y = 1: x has no negative form, so only the sign-clear
  // encoding is accepted.
  if (BN_is_zero(x2.get())) return !x_sign;
  // Euler's criterion: x2^((p-1)/2) == 1 for a square.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

namespace {

// The two encodings OpenSSL's point decoder takes but RFC 8032 refuses: y not
// below p (OpenSSL reduces it) and x = 0 with the sign bit set (y = 1 or
// y = p - 1). Every other non-point fails OpenSSL's own decoding.
bool is_non_canonical_point(const Key32& key) {
  // p - 1 and p, little-endian, without the sign bit.
  bool high_all_ones = (key[31] & 0x7F) == 0x7F;
  bool high_all_zero = (key[31] & 0x7F) == 0;
  for (std::size_t i = 1; i < 31; ++i) {
    high_all_ones = high_all_ones && key[i] == 0xFF;
    high_all_zero = high_all_zero && key[i] == 0;
  }
  // p is ED, then thirty FF bytes, then 7F in little-endian order, so with the higher bytes all
  // ones, byte 0 from ED to FF gives the 19 values p through 2^255 - 1.
  if (high_all_ones && key[0] >= 0xED) return true;  // y >= p
  const bool x_sign = (key[31] & 0x80) != 0;
  // With the sign bit set, y = 1 (byte 0 is 01, the rest zero) or y = p - 1 (byte 0 is EC, the
  // rest as p) both give x = 0, so the encoding would be negative zero.
  return x_sign && ((high_all_zero && key[0] == 1) || (high_all_ones && key[0] == 0xEC));
}

}  // namespace

bool ed25519_verify(const Key32& public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  // OpenSSL's verification decodes the key and fails for anything that is
  // not a point, so only the encodings it would accept need a check here;
  // the slow full check stays out of the per-message path.
  if (signature.size() != 64 || is_non_canonical_point(public_key)) return false;
  // A key that is not a curve point fails this import, and the function then returns false.
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Only a return of exactly 1 counts as a valid signature.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<Key32> x25519_public_key_from_secret(const Key32& secret) {
  auto key = X25519Secret::from_secret(secret);
  if (!key.ok()) return std::move(key).take_error();
  return key->public_key();
}

// An import error is reported under the agreement error text, as with ed25519_sign.
Result<Key32> x25519_shared_secret(const Key32& secret, const Key32& peer_public) {
  auto key = X25519Secret::from_secret(secret);
  if (!key.ok()) return fail("X25519 agreement failed");
  return key->shared_secret(peer_public);
}

Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> input_key, std::span<const std::uint8_t> salt,
                          std::span<const std::uint8_t> info, std::size_t length) {
  // The HKDF implementation is fetched on each call; a missing provider fails with "HKDF is
  // unavailable".
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail("HKDF is unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail("HKDF is unavailable");
  // A mutable array because the UTF-8 parameter constructor takes a non-const char pointer.
  char digest[] = "SHA256";
  // Empty spans may have a null data pointer; this byte gives each parameter a non-null pointer
  // while its length stays zero.
  static std::uint8_t empty = 0;
  auto ptr = [](std::span<const std::uint8_t> s) {
    return const_cast<std::uint8_t*>(s.empty() ? &empty : s.data());
  };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(input_key), input_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  // A zero length is refused before derivation. OpenSSL also refuses lengths over 255 * 32 = 8160
  // bytes, the RFC 5869 limit for SHA-256. On failure the output is wiped because it may hold
  // partial key material.
  if (length == 0 || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    secure_wipe(out.data(), out.size());
    return fail("HKDF expansion failed");
  }
  return out;
}

namespace {

// AES-256-GCM over `n` bytes from `in` to `out` (which may be `in`); seals
// into `tag`, or opens checking it.
bool gcm(bool seal, const Key32& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
         const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint8_t* tag) {
  // Each call uses a fresh context, so no key state outlives the message.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  const int enc = seal ? 1 : 0;
  // EVP takes int lengths, hence the INT_MAX bound. The cipher and direction are set first, then
  // the 12-byte IV length, and only then the key and nonce, because the IV length must be fixed
  // before the nonce is supplied. AAD goes in through an update with a null output.
  if (!ctx || nonce.size() != 12 || n > static_cast<std::size_t>(INT_MAX) ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1 ||
      (!aad.empty() &&
       EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (n > 0 && EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1))
    return false;
  // GCM's final step produces no further bytes; sealing then reads the 16-byte tag. Opening sets
  // the expected tag before the final step, which fails on a mismatch.
  if (seal)
    return EVP_CipherFinal_ex(ctx.get(), out + n, &fin) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out + n, &fin) == 1;
}

}  // namespace

Result<Bytes> aes256gcm_seal(const Key32& key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  // The tag goes straight into the last 16 bytes of the output, after the ciphertext.
  Bytes out(plaintext.size() + 16);
  if (!gcm(true, key, nonce, aad, plaintext.data(), out.data(), plaintext.size(),
           out.data() + plaintext.size()))
    return fail("AES-GCM encryption failed");
  return out;
}

Result<Bytes> aes256gcm_open(const Key32& key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> ciphertext_and_tag) {
  if (ciphertext_and_tag.size() < 16 || nonce.size() != 12) return fail("AES-GCM decryption failed");
  // For a 40-byte input, n is 24: bytes 0 to 23 are the ciphertext and bytes 24 to 39 are the tag.
  const std::size_t n = ciphertext_and_tag.size() - 16;
  Bytes out(n);
  std::array<std::uint8_t, 16> tag{};
  std::copy(ciphertext_and_tag.begin() + static_cast<std::ptrdiff_t>(n), ciphertext_and_tag.end(),
            tag.begin());
  if (!gcm(false, key, nonce, aad, ciphertext_and_tag.data(), out.data(), n, tag.data())) {
    // On a tag mismatch, gcm has already written unauthenticated plaintext into out, so it is
    // wiped before the error.
    secure_wipe(out.data(), out.size());
    return fail("AES-GCM decryption failed");
  }
  return out;
}

Status aes256gcm_seal_in_place(const Key32& key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> aad, std::span<std::uint8_t> text_and_tag) {
  if (text_and_tag.size() < 16) return fail("AES-GCM encryption failed");
  // For a 116-byte span, the first 100 bytes are the text and the tag is written at offsets 100 to
  // 115. The nonce size is checked inside gcm.
  const std::size_t n = text_and_tag.size() - 16;
  if (!gcm(true, key, nonce, aad, text_and_tag.data(), text_and_tag.data(), n, text_and_tag.data() + n))
    return fail("AES-GCM encryption failed");
  return success();
}

Status aes256gcm_open_in_place(const Key32& key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> aad, std::span<std::uint8_t> text_and_tag) {
  if (text_and_tag.size() < 16 || nonce.size() != 12) return fail("AES-GCM decryption failed");
  const std::size_t n = text_and_tag.size() - 16;
  std::array<std::uint8_t, 16> tag{};
  // The received tag is copied to its own array and passed to gcm separately from the text being
  // decrypted.
  std::copy(text_and_tag.begin() + static_cast<std::ptrdiff_t>(n), text_and_tag.end(), tag.begin());
  if (!gcm(false, key, nonce, aad, text_and_tag.data(), text_and_tag.data(), n, tag.data())) {
    // Only the first n bytes hold decrypted, unauthenticated text; the tag bytes keep their
    // received values.
    secure_wipe(text_and_tag.data(), n);
    return fail("AES-GCM decryption failed");
  }
  return success();
}

// The digest is started in the member initializers; ok is false if either the allocation or the
// init fails.
struct Sha256Stream::Ctx {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

// A moved-from stream has a null ctx_ and reports not ok.
bool Sha256Stream::ok() const { return ctx_ && ctx_->ok; }

void Sha256Stream::update(std::span<const std::uint8_t> data) {
  // After the first failed update, later updates are skipped, so the failure persists until finish
  // reports it.
  if (ok()) ctx_->ok = EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()) == 1;
}

Result<Digest32> Sha256Stream::finish() {
  Digest32 out{};
  unsigned int len = 0;
  if (!ok() || EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1) return fail("SHA-256 failed");
  // Clearing ok makes a second finish fail instead of finalising the context again.
  ctx_->ok = false;
  return out;
}

// Holds only the cipher context; after create, the key lives inside this OpenSSL context.
struct GcmChunkSealer::Ctx {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher{EVP_CIPHER_CTX_new()};
};

// Private constructor: create is the only way to get an instance, and it always hands over a keyed
// context.
GcmChunkSealer::GcmChunkSealer(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
GcmChunkSealer::~GcmChunkSealer() = default;
GcmChunkSealer::GcmChunkSealer(GcmChunkSealer&&) noexcept = default;
GcmChunkSealer& GcmChunkSealer::operator=(GcmChunkSealer&&) noexcept = default;

Result<GcmChunkSealer> GcmChunkSealer::create(std::span<const std::uint8_t> key) {
  auto ctx = std::make_unique<Ctx>();
  // The key is set with no IV; each seal supplies its own nonce.
  if (key.size() != 32 || !ctx->cipher ||
      EVP_EncryptInit_ex(ctx->cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
    return fail("AES-GCM encryption failed");
  return GcmChunkSealer(std::move(ctx));
}

Status GcmChunkSealer::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  // A moved-from sealer has a null ctx_, so seal fails.
  EVP_CIPHER_CTX* c = ctx_ ? ctx_->cipher.get() : nullptr;
  const std::size_t m = plaintext.size();
  int len = 0;
  int fin = 0;
  // Re-initialising with only a nonce keeps the key and cipher and restarts GCM for the chunk.
  // OpenSSL's default GCM IV length is 12, matching the required nonce size, so no IV-length call
  // is needed. For m = 1000, out must hold 1016 bytes and the tag is written at offsets 1000 to
  // 1015. The update and final lengths together must equal m.
  const bool ok = c && nonce.size() == 12 && out.size() == m + 16 && m <= static_cast<std::size_t>(INT_MAX) &&
                  aad.size() <= static_cast<std::size_t>(INT_MAX) &&
                  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                  EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                  EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(m)) == 1 &&
                  EVP_EncryptFinal_ex(c, out.data() + len, &fin) == 1 &&
                  static_cast<std::size_t>(len) + static_cast<std::size_t>(fin) == m &&
                  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + m) == 1;
  if (!ok) return fail("AES-GCM encryption failed");
  return success();
}

}  // namespace velmora::remote
