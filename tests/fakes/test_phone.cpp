/*
 * Plays the phone end of a Remote route in tests by sealing events for the desktop and opening the
 * desktop's envelopes and artifact files with OpenSSL EVP calls. Both directions use one link key:
 * X25519 between the phone's exchange secret and the desktop's exchange key, stretched by
 * HKDF-SHA256 with a salt and info built from the route and all four public keys. An envelope is
 * the "VLR1" magic, the sender's raw exchange key, 16-byte session and type hashes, a 64-byte
 * Ed25519 signature over a newline-joined transcript, then AES-256-GCM ciphertext with its tag.
 * The frame methods wrap and unwrap these envelopes in relay.ciphertext JSON frames, and
 * open_artifact checks and decrypts a chunked file against its notice.
 */
#include "test_phone.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>

#include "velmora/common/json.hpp"

namespace velmora::fakes {

using relay::fakes::test_b64url_decode;
using relay::fakes::test_b64url_encode;
using relay::fakes::test_ed25519_public;
using relay::fakes::test_ed25519_sign;
using relay::fakes::test_ed25519_verify;
using relay::fakes::test_random;
using relay::fakes::test_sha256;
using relay::fakes::TestBytes;

namespace {

// The phone's own copy of the protocol labels.
constexpr std::string_view kSessionLabel = "velmora-remote-session-hash-v1";
constexpr std::string_view kTypeLabel = "velmora-remote-type-hash-v1";
constexpr std::string_view kSignatureLabel = "velmora-remote-envelope-signature-v1";
constexpr std::string_view kAadLabel = "velmora-remote-aad-v1";
constexpr std::string_view kSaltLabel = "velmora-remote-link-salt-v1";
constexpr std::string_view kInfoLabel = "velmora-remote-link-key-v1";
constexpr std::string_view kArtifactContextLabel = "velmora-remote-artifact-context-v1";
constexpr std::string_view kArtifactSaltLabel = "velmora-remote-artifact-salt-v1";
constexpr std::string_view kArtifactKeyLabel = "velmora-remote-artifact-key-v1";
constexpr std::string_view kArtifactChunkLabel = "velmora-remote-artifact-chunk-v1";

// Joins parts with a newline between each pair and none at the ends, so {"a", "", "b"} gives
// "a\n\nb"; an empty part still adds its separator, which keeps field positions fixed in
// transcripts and AADs.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += '\n';
    first = false;
    out.append(p);
  }
  return out;
}

// Domain-separated short hash: the first 16 bytes of SHA-256 over label, newline, text. Envelopes
// carry these in place of the session id and type themselves.
TestBytes hash16(std::string_view label, std::string_view text) {
  auto d = test_sha256(join({label, text}));
  d.resize(16);
  return d;
}

std::string b64(const TestBytes& b) { return test_b64url_encode(b); }

// Derives the 32-byte X25519 public key from a raw secret; the constructor publishes it,
// base64url-encoded, as exchange_key_.
TestBytes x25519_public(const std::array<std::uint8_t, 32>& secret) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32), &EVP_PKEY_free);
  TestBytes out(32);
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(key.get(), out.data(), &n);
  return out;
}

// Raw X25519 shared secret with the peer's 32-byte public key; throws when any derive step fails.
// The operation is symmetric, so the desktop gets the same bytes from its own secret and this
// phone's public key.
TestBytes x25519(const std::array<std::uint8_t, 32>& secret, const TestBytes& peer) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32), &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  &EVP_PKEY_CTX_free);
  TestBytes out(32);
  std::size_t n = 32;
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1)
    throw std::runtime_error("X25519");
  return out;
}

// HKDF with SHA-256 in OpenSSL's default extract-and-expand mode, always producing 32 bytes, the
// size of an AES-256 key.
TestBytes hkdf(const TestBytes& ikm, const TestBytes& salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  TestBytes out(32);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw std::runtime_error("HKDF");
  return out;
}

// AES-256-GCM with a 16-byte tag after the ciphertext. Encrypting returns ciphertext plus tag;
// decrypting treats the last 16 bytes of input as the tag and returns nothing when the input is
// shorter than that or the tag does not match the key, nonce, AAD and body.
std::optional<TestBytes> gcm(bool encrypt, const std::array<std::uint8_t, 32>& key, const TestBytes& nonce,
                             std::string_view aad, const TestBytes& input) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  int len = 0;
  // Room for plaintext plus tag in either direction; GCM output matches input length, so
  // encrypting 10 bytes yields 10 bytes then the tag at offset 10, 26 in all.
  TestBytes out(input.size() + 16);
  const auto* aad_bytes = reinterpret_cast<const unsigned char*>(aad.data());
  if (encrypt) {
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    // The AAD is fed with a null output buffer before the body, as EVP's GCM interface requires.
    EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad_bytes, static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, input.data(), static_cast<int>(input.size()));
    int total = len;
    EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len);
    total += len;
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + total);
    out.resize(static_cast<std::size_t>(total) + 16);
    return out;
  }
  if (input.size() < 16) return std::nullopt;
  const std::size_t body = input.size() - 16;
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad_bytes, static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx.get(), out.data(), &len, input.data(), static_cast<int>(body));
  int total = len;
  // The expected tag has to be set before the final call, which is where GCM verification happens.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(input.data() + body));
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(total + len));
  return out;
}

// Key id: base64url of the first 16 bytes of SHA-256 over the raw public key bytes, not over their
// text form.
std::string key_id_of(const TestBytes& public_key) {
  auto d = test_sha256(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
  d.resize(16);
  return b64(d);
}

}  // namespace

// Draws a fresh random identity seed and exchange secret, so each phone built this way has new
// keys.
TestPhone::TestPhone(std::string route_id, std::string desktop_identity_key, std::string desktop_exchange_key)
    : TestPhone(
          [] {
            Key k{};
            const auto bytes = test_random(32);
            std::copy(bytes.begin(), bytes.end(), k.begin());
            return k;
          }(),
          [] {
            Key k{};
            const auto bytes = test_random(32);
            std::copy(bytes.begin(), bytes.end(), k.begin());
            return k;
          }(),
          std::move(route_id), std::move(desktop_identity_key), std::move(desktop_exchange_key)) {}

// Derives the phone's public texts once. The desktop identity key must decode to 32 bytes here or
// construction throws; the desktop exchange key is checked only when a key is derived.
TestPhone::TestPhone(const Key& identity_seed, const Key& exchange_secret, std::string route_id,
                     std::string desktop_identity_key, std::string desktop_exchange_key)
    : identity_seed_(identity_seed),
      exchange_secret_(exchange_secret),
      route_id_(std::move(route_id)),
      desktop_identity_key_(std::move(desktop_identity_key)),
      desktop_exchange_key_(std::move(desktop_exchange_key)) {
  const auto identity = test_ed25519_public(identity_seed_);
  identity_key_ = b64(identity);
  key_id_ = key_id_of(identity);
  exchange_key_ = b64(x25519_public(exchange_secret_));
  const auto desktop = test_b64url_decode(desktop_identity_key_);
  if (!desktop || desktop->size() != 32) throw std::invalid_argument("desktop identity key");
  desktop_key_id_ = key_id_of(*desktop);
}

// Recomputed on every seal and open rather than stored. The info lists desktop keys before phone
// keys in each pair whichever end derives it, so both ends reach the same key; a different route
// id changes both salt and info.
TestPhone::Key TestPhone::link_key() const {
  const auto peer = test_b64url_decode(desktop_exchange_key_);
  if (!peer || peer->size() != 32) throw std::invalid_argument("desktop exchange key");
  const auto shared = x25519(exchange_secret_, *peer);
  const auto salt = test_sha256(join({kSaltLabel, route_id_}));
  const std::string info = join(
      {kInfoLabel, route_id_, desktop_identity_key_, identity_key_, desktop_exchange_key_, exchange_key_});
  const auto key = hkdf(shared, salt, info);
  Key out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

TestPhone::Sealed TestPhone::seal(std::uint64_t sequence, std::string_view event_json,
                                  std::string_view session_id, std::string_view type) const {
  // Only these hashes travel in the envelope; open_frame later checks them against the decrypted
  // event.
  const auto session = hash16(kSessionLabel, session_id);
  const auto type_h = hash16(kTypeLabel, type);
  // Fresh random 12-byte nonce per envelope, GCM's default IV length.
  const auto nonce = test_random(12);
  const std::string nonce_text = b64(nonce);
  const std::string seq = std::to_string(sequence);
  // The AAD puts the sender's key id before the receiver's, and open_envelope builds it with the
  // desktop first, so the two directions never share an AAD. Binding the sequence makes an
  // envelope presented under another sequence fail its tag.
  const std::string aad = join({kAadLabel, route_id_, key_id_, desktop_key_id_, identity_key_,
                                desktop_identity_key_, b64(session), b64(type_h), seq});
  const auto ct = *gcm(true, link_key(), nonce, aad, TestBytes(event_json.begin(), event_json.end()));
  // The signature covers the sequence, nonce text, sender exchange key, both hashes and the
  // ciphertext, so any changed byte in those breaks verification.
  const std::string transcript = join({kSignatureLabel, route_id_, identity_key_, desktop_identity_key_, seq,
                                       nonce_text, exchange_key_, b64(session), b64(type_h), b64(ct)});
  const auto signature = test_ed25519_sign(identity_seed_, transcript);
  // Layout: 4 magic bytes, 32 exchange key, 16 session hash, 16 type hash, 64 signature, then
  // ciphertext with tag; open_envelope slices at exactly these offsets.
  TestBytes envelope = {'V', 'L', 'R', '1'};
  const auto exchange = *test_b64url_decode(exchange_key_);
  for (const TestBytes* part : {&exchange, &session, &type_h, &signature, &ct})
    envelope.insert(envelope.end(), part->begin(), part->end());
  return {nonce_text, b64(envelope)};
}

std::optional<TestPhone::Opened> TestPhone::open_envelope(std::uint64_t sequence, std::string_view nonce_text,
                                                          std::string_view ciphertext) const {
  auto envelope = test_b64url_decode(ciphertext);
  auto nonce = test_b64url_decode(nonce_text);
  // 149 is the 132-byte fixed prefix plus the 16-byte tag plus at least one byte of ciphertext
  // body, so an envelope with an empty event is refused.
  if (!envelope || !nonce || nonce->size() != 12 || envelope->size() < 149 ||
      std::string(envelope->begin(), envelope->begin() + 4) != "VLR1")
    return std::nullopt;
  const TestBytes sender_exchange(envelope->begin() + 4, envelope->begin() + 36);
  TestBytes session(envelope->begin() + 36, envelope->begin() + 52);
  TestBytes type_h(envelope->begin() + 52, envelope->begin() + 68);
  const TestBytes signature(envelope->begin() + 68, envelope->begin() + 132);
  const TestBytes ct(envelope->begin() + 132, envelope->end());
  // The exchange key inside the envelope must equal the paired desktop key before any signature
  // work is done.
  if (b64(sender_exchange) != desktop_exchange_key_) return std::nullopt;
  const std::string seq = std::to_string(sequence);
  const std::string transcript =
      join({kSignatureLabel, route_id_, desktop_identity_key_, identity_key_, seq, std::string(nonce_text),
            desktop_exchange_key_, b64(session), b64(type_h), b64(ct)});
  // Verified before decryption, so an envelope with a bad signature never reaches GCM.
  if (!test_ed25519_verify(*test_b64url_decode(desktop_identity_key_), transcript, signature))
    return std::nullopt;
  const std::string aad = join({kAadLabel, route_id_, desktop_key_id_, key_id_, desktop_identity_key_,
                                identity_key_, b64(session), b64(type_h), seq});
  // link_key throws on a malformed desktop exchange key instead of yielding nothing.
  auto plain = gcm(false, link_key(), *nonce, aad, ct);
  if (!plain) return std::nullopt;
  return Opened{std::string(plain->begin(), plain->end()), std::move(session), std::move(type_h)};
}

std::optional<std::string> TestPhone::open(std::uint64_t sequence, std::string_view nonce,
                                           std::string_view ciphertext) const {
  // Returns only the plaintext; unlike open_frame it does not check the session and type hashes
  // against the event.
  auto opened = open_envelope(sequence, nonce, ciphertext);
  if (!opened) return std::nullopt;
  return std::move(opened->plain);
}

// The frame gets a random 16-byte message id; the same sequence goes into the frame and into the
// envelope's AAD and signature.
std::string TestPhone::seal_frame(const std::string& event_json, const std::string& session_id,
                                  const std::string& type, std::uint64_t sequence, std::uint64_t ack) const {
  const Sealed sealed = seal(sequence, event_json, session_id, type);
  json::Value frame = json::Value::object({{"v", 1},
                                           {"type", "relay.ciphertext"},
                                           {"message_id", b64(test_random(16))},
                                           {"sequence", sequence},
                                           {"ack", ack},
                                           {"sent_at", 1'700'000'000'000ULL},
                                           {"nonce", sealed.nonce},
                                           {"ciphertext", sealed.ciphertext}});
  return json::write(frame);
}

std::optional<std::string> TestPhone::open_frame(const std::string& frame_text) const {
  auto frame = json::parse(frame_text);
  if (!frame || !frame->is_object()) return std::nullopt;
  const auto* type = frame->find("type");
  const auto* sequence_field = frame->find("sequence");
  const auto* nonce = frame->find("nonce");
  const auto* ciphertext = frame->find("ciphertext");
  std::uint64_t sequence = 0;
  // A frame that is not relay.ciphertext, or lacks a u64 sequence, a string nonce or a string
  // ciphertext, is refused before any crypto.
  if (!type || !type->is_string() || type->as_string() != "relay.ciphertext" || !sequence_field ||
      !sequence_field->get_u64(sequence) || !nonce || !nonce->is_string() || !ciphertext ||
      !ciphertext->is_string())
    return std::nullopt;
  // The frame's own sequence is used, so a frame whose sequence field was altered fails the
  // signature check.
  auto opened = open_envelope(sequence, nonce->as_string(), ciphertext->as_string());
  if (!opened) return std::nullopt;
  auto event = json::parse(opened->plain);
  if (!event || !event->is_object()) return std::nullopt;
  const auto* session_id = event->find("session_id");
  const auto* event_type = event->find("type");
  if (!session_id || !session_id->is_string() || !event_type || !event_type->is_string()) return std::nullopt;
  // Rehashes the event's own session_id and type and compares them with the hashes in the
  // envelope, so a mislabelled event is refused even though it decrypted.
  if (hash16(kSessionLabel, session_id->as_string()) != opened->session_hash ||
      hash16(kTypeLabel, event_type->as_string()) != opened->type_hash)
    return std::nullopt;
  return std::move(opened->plain);
}

// The 56-byte header holds "VLA1", a 4-byte big-endian chunk size that must be 65536, an 8-byte
// big-endian plaintext size that must equal the notice's, an 8-byte nonce prefix at offset 16 and
// a 32-byte context hash at offset 24.
std::optional<std::string> TestPhone::open_artifact(std::string_view file,
                                                    const ArtifactNotice& notice) const {
  constexpr std::size_t kHeader = 56, kChunk = 65'536, kTag = 16;
  // Reads `bytes` bytes starting at `at` as a big-endian unsigned number.
  auto be = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v = (v << 8) | static_cast<unsigned char>(file[at + static_cast<std::size_t>(i)]);
    return v;
  };
  if (file.size() < kHeader || file.substr(0, 4) != "VLA1" || be(4, 4) != kChunk || be(8, 8) != notice.size)
    return std::nullopt;
  // For notice.size 100000: (100000 + 65535) / 65536 = 2 chunks, so the file must be 56 + 100000 +
  // 2 * 16 = 100088 bytes; a size of 0 gives no chunks, leaving only the header.
  const std::uint64_t chunks = (notice.size + kChunk - 1) / kChunk;
  if (file.size() != kHeader + notice.size + kTag * chunks) return std::nullopt;
  auto text_b64 = [](std::string_view t) { return b64(TestBytes(t.begin(), t.end())); };
  // The context hash binds every notice field; file name and media type are base64url-encoded
  // first, so a newline inside them cannot shift later fields.
  const TestBytes context_hash =
      test_sha256(join({kArtifactContextLabel, route_id_, notice.artifact_id, notice.session_id,
                        notice.task_id, text_b64(notice.file_name), text_b64(notice.media_type),
                        std::to_string(notice.size), notice.sha256, std::to_string(notice.expires_at)}));
  if (TestBytes(file.begin() + 24, file.begin() + 56) != context_hash) return std::nullopt;
  const auto peer = test_b64url_decode(desktop_exchange_key_);
  if (!peer || peer->size() != 32) return std::nullopt;
  // A salt per artifact id and an info ending in the context hash give each artifact its own key,
  // separate from the link key.
  const auto salt = test_sha256(join({kArtifactSaltLabel, route_id_, notice.artifact_id}));
  const std::string info = join({kArtifactKeyLabel, route_id_, desktop_identity_key_, identity_key_,
                                 desktop_exchange_key_, exchange_key_, b64(context_hash)});
  const auto derived = hkdf(x25519(exchange_secret_, *peer), salt, info);
  Key key{};
  std::copy(derived.begin(), derived.end(), key.begin());
  const std::string_view header = file.substr(0, kHeader);
  std::string plain;
  std::size_t at = kHeader;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    // Every chunk is full except possibly the last: in the 100000-byte case, chunk 0 holds 65536
    // bytes and chunk 1 holds 34464.
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, notice.size - i * kChunk));
    // 12-byte nonce: the header's 8-byte prefix, then the chunk index as 4 big-endian bytes, so
    // chunk 1 ends in 00 00 00 01.
    TestBytes nonce(file.begin() + 16, file.begin() + 24);
    for (int b = 3; b >= 0; --b) nonce.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
    // The raw header starts every chunk's AAD, so a change to any header byte fails each chunk's
    // tag; the index and length tie each chunk to its place and size.
    const std::string aad =
        std::string(header) + join({kArtifactChunkLabel, route_id_, notice.artifact_id, b64(context_hash),
                                    std::to_string(i), std::to_string(m)});
    const TestBytes sealed(file.begin() + static_cast<std::ptrdiff_t>(at),
                           file.begin() + static_cast<std::ptrdiff_t>(at + m + kTag));
    auto opened = gcm(false, key, nonce, aad, sealed);
    if (!opened) return std::nullopt;
    plain.append(opened->begin(), opened->end());
    at += m + kTag;
  }
  // Last, the SHA-256 of the whole plaintext, base64url-encoded, must equal the notice's sha256
  // text.
  if (b64(test_sha256(plain)) != notice.sha256) return std::nullopt;
  return plain;
}

}  // namespace velmora::fakes
