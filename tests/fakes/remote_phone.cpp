/*
 * Implements TestPhone, the phone's side of the relay envelope, on raw OpenSSL calls. The
 * constructor derives the phone's Ed25519 and X25519 public keys and both key ids. link_key()
 * turns the X25519 shared secret into a 32-byte AES key with HKDF-SHA256 and is recomputed on each
 * seal() or open(). seal() encrypts an event with AES-256-GCM under a fresh nonce, signs it with
 * the identity seed and packs a VLR1 envelope; open() checks and unpacks a desktop envelope the
 * same way, with sender and receiver swapped. The sequence is not carried in the envelope, so both
 * calls take it from the caller.
 */
#include "remote_phone.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "velmora/remote_state/transcript.hpp"

namespace velmora::remote::fakes {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Unpadded base64url by bit accumulator: each byte adds 8 bits and each full 6 bits emits a
// character. So 16 bytes give 21 characters plus 2 leftover bits, padded with zeros into a 22nd.
std::string b64(const std::uint8_t* data, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}
std::string b64(const Bytes& b) { return b64(b.data(), b.size()); }

// Decodes, then re-encodes and compares, so text with nonzero leftover bits or a length of 4n+1 is
// refused. For example, "A" decodes to no bytes and re-encodes as the empty string, which differs.
std::optional<Bytes> unb64(std::string_view text) {
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-' ? 62 : c == '_' ? 63 : -1;
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (b64(out) != text) return std::nullopt;
  return out;
}

Bytes sha256(std::string_view s) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// The first 16 bytes of SHA-256 over label, newline and text, as a 22-character string. seal() and
// open() use it for the session and type fields.
std::string hash16_text(std::string_view label, std::string_view text) {
  return b64(sha256(std::string(label) + "\n" + std::string(text)).data(), 16);
}

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Serves both Ed25519 seeds and X25519 secrets, and throws if OpenSSL refuses either step.
Bytes raw_public(int type, const std::array<std::uint8_t, 32>& secret) {
  Pkey k(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), 32));
  Bytes out(32);
  std::size_t len = 32;
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len) != 1) throw std::runtime_error("public key");
  return out;
}

}  // namespace

TestPhone::TestPhone(const Key& identity_seed, const Key& exchange_secret, std::string route_id,
                     std::string desktop_identity_key, std::string desktop_exchange_key)
    : identity_seed_(identity_seed),
      exchange_secret_(exchange_secret),
      route_id_(std::move(route_id)),
      desktop_identity_key_(std::move(desktop_identity_key)),
      desktop_exchange_key_(std::move(desktop_exchange_key)) {
  Bytes id = raw_public(EVP_PKEY_ED25519, identity_seed_);
  identity_key_ = b64(id);
  exchange_key_ = b64(raw_public(EVP_PKEY_X25519, exchange_secret_));
  // A key id is the first 16 bytes of SHA-256 over the raw public key. The desktop's id is built
  // the same way from its identity key, which is expected to be valid base64url.
  key_id_ = b64(sha256(std::string(id.begin(), id.end())).data(), 16);
  Bytes desk = *unb64(desktop_identity_key_);
  desktop_key_id_ = b64(sha256(std::string(desk.begin(), desk.end())).data(), 16);
}

Bytes TestPhone::link_key() const {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, exchange_secret_.data(), 32));
  Bytes peer_raw = *unb64(desktop_exchange_key_);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_raw.data(), 32));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  Bytes shared(32);
  std::size_t len = 32;
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1)
    throw std::runtime_error("x25519");
  // The salt binds the route. The info lists the desktop identity, phone identity, desktop
  // exchange key and phone exchange key in that fixed order, so a desktop building the same info
  // from its side, with the same X25519 secret, reaches the same key.
  const Bytes salt = sha256(std::string(labels::kLinkKeySalt) + "\n" + route_id_);
  const std::string info = std::string(labels::kLinkKeyInfo) + "\n" + route_id_ + "\n" + desktop_identity_key_ +
                           "\n" + identity_key_ + "\n" + desktop_exchange_key_ + "\n" + exchange_key_;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  Bytes out(32);
  std::size_t out_len = 32;
  if (EVP_PKEY_derive_init(kdf.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(kdf.get(), salt.data(), 32) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), shared.data(), 32) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(kdf.get(), out.data(), &out_len) != 1)
    throw std::runtime_error("hkdf");
  return out;
}

TestPhone::Sealed TestPhone::seal(std::uint64_t sequence, std::string_view event_json, std::string_view session_id,
                                  std::string_view type) const {
  // A fresh random nonce for each seal. It travels beside the envelope as text, not inside it.
  Bytes nonce(12);
  RAND_bytes(nonce.data(), 12);
  const std::string session = hash16_text(labels::kSessionHash, session_id);
  const std::string type_hash = hash16_text(labels::kTypeHash, type);
  // The AAD names the sender before the receiver: phone key id before desktop key id, phone
  // identity before desktop identity. open() builds it with the roles swapped.
  const std::string aad = std::string(labels::kEnvelopeAad) + "\n" + route_id_ + "\n" + key_id_ + "\n" +
                          desktop_key_id_ + "\n" + identity_key_ + "\n" + desktop_identity_key_ + "\n" + session +
                          "\n" + type_hash + "\n" + std::to_string(sequence);
  const Bytes key = link_key();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM output is as long as its input, so body holds the ciphertext followed by the 16-byte tag.
  Bytes body(event_json.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                    static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c.get(), body.data(), &len, reinterpret_cast<const unsigned char*>(event_json.data()),
                    static_cast<int>(event_json.size()));
  // The final step adds no bytes for GCM; the tag is then written at offset event_json.size().
  EVP_EncryptFinal_ex(c.get(), body.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, body.data() + event_json.size());

  const std::string nonce_text = b64(nonce);
  // The signature covers the route, both identities, the sequence, the nonce text, the phone's
  // exchange key, both hashes and the encoded body. A change to any of them makes the signature
  // invalid for that text.
  const std::string sig_text = std::string(labels::kEnvelopeSignature) + "\n" + route_id_ + "\n" + identity_key_ +
                               "\n" + desktop_identity_key_ + "\n" + std::to_string(sequence) + "\n" + nonce_text +
                               "\n" + exchange_key_ + "\n" + session + "\n" + type_hash + "\n" + b64(body);
  Pkey signer(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, identity_seed_.data(), 32));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes sig(64);
  std::size_t sig_len = 64;
  EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, signer.get());
  EVP_DigestSign(md.get(), sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(sig_text.data()),
                 sig_text.size());

  // Layout: "VLR1", then a 32-byte exchange key, a 16-byte session hash, a 16-byte type hash, a
  // 64-byte signature and the body, at offsets 4, 36, 52, 68 and 132. A 10-byte event gives a
  // 26-byte body and a 158-byte envelope.
  Bytes env{'V', 'L', 'R', '1'};
  const Bytes ex = *unb64(exchange_key_), sh = *unb64(session), th = *unb64(type_hash);
  for (const Bytes* part : std::initializer_list<const Bytes*>{&ex, &sh, &th, &sig, &body}) env.insert(env.end(), part->begin(), part->end());
  return {nonce_text, b64(env)};
}

std::optional<std::string> TestPhone::open(std::uint64_t sequence, std::string_view nonce_text,
                                           std::string_view ciphertext) const {
  // Both the envelope and the nonce must be canonical base64url to decode.
  auto env = unb64(ciphertext);
  auto nonce = unb64(nonce_text);
  // 149 is the 132-byte header plus the 16-byte tag plus at least one byte of plaintext.
  if (!env || !nonce || nonce->size() != 12 || env->size() < 149 || std::memcmp(env->data(), "VLR1", 4) != 0)
    return std::nullopt;
  const std::string sender_exchange = b64(env->data() + 4, 32);
  // Only envelopes carrying the desktop's known exchange key are accepted.
  if (sender_exchange != desktop_exchange_key_) return std::nullopt;
  const std::string session = b64(env->data() + 36, 16), type_hash = b64(env->data() + 52, 16);
  const Bytes body(env->begin() + 132, env->end());
  // The same text seal() signs, but with the desktop as sender first and the phone second.
  const std::string sig_text = std::string(labels::kEnvelopeSignature) + "\n" + route_id_ + "\n" +
                               desktop_identity_key_ + "\n" + identity_key_ + "\n" + std::to_string(sequence) + "\n" +
                               std::string(nonce_text) + "\n" + sender_exchange + "\n" + session + "\n" + type_hash +
                               "\n" + b64(body);
  const Bytes desk = *unb64(desktop_identity_key_);
  Pkey verifier(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, desk.data(), 32));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The signature is read from bytes 68 to 131. Any verification failure yields nothing.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, verifier.get()) != 1 ||
      EVP_DigestVerify(md.get(), env->data() + 68, 64, reinterpret_cast<const unsigned char*>(sig_text.data()),
                       sig_text.size()) != 1)
    return std::nullopt;
  const std::string aad = std::string(labels::kEnvelopeAad) + "\n" + route_id_ + "\n" + desktop_key_id_ + "\n" +
                          key_id_ + "\n" + desktop_identity_key_ + "\n" + identity_key_ + "\n" + session + "\n" +
                          type_hash + "\n" + std::to_string(sequence);
  const Bytes key = link_key();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // n is at least 1 here because of the 149-byte minimum.
  const std::size_t n = body.size() - 16;
  std::string plain(n, '\0');
  int len = 0;
  EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce->data());
  EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                    static_cast<int>(aad.size()));
  EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body.data(), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(body.data() + n));
  // The tag is checked in the final step, so plaintext is returned only after both the signature
  // and the tag pass.
  if (EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1)
    return std::nullopt;
  // The envelope's hashes must be those of what it carries; the caller checks the event itself.
  return plain;
}

}  // namespace velmora::remote::fakes
