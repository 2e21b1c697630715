// Remote's per-message and per-change costs, each as a ratio against a
// baseline that does the same useful work, measured interleaved in one run:
//
// - BM_Seal / BM_Open, typical (1 KiB event) and maximal (64 KiB) events:
//   seal_envelope against an Ed25519 signature with a key imported once plus
//   AES-256-GCM with a cipher context set up once, over the same transcript,
//   associated data and event bytes; open_envelope against the matching
//   kept-key verification plus AES-256-GCM decryption. The counter
//   x_baseline is the median of per-block ratios (ours / baseline).
//   The opened event is one a phone sends, so opening runs to the end.
//   x_floor is the same against the per-envelope floor, where no key outlives
//   its envelope: each seal or open imports its keys and makes one X25519
//   agreement and one HKDF besides. Both ratios are of thread CPU time, so a
//   busy machine's preemption counts for neither side.
//
// - Then remote.json, each figure in fresh processes (one measurement per
//   child, so the allocator starts cold as it does after launch), medians of
//   interleaved children, for a typical state (1 device, 16 tasks) and a full
//   one (16 devices with 256 tasks each):
//   save   = save_remote_state_file (encode, write over the spare the last
//            save replaced, fsync, swap with remote.json, folder fsync; the
//            first child makes the spare)  against  a raw write+fsync of
//            the same bytes to a new file;
//   and (save_x_rep) against the same write+fsync followed by the rename and
//   the folder fsync every durable replacement needs (onto a free name: no
//   replaced file is freed there either);
//   encode = the encoding alone, the part of a save that is not file work;
//   load   = decode_remote_state_text  against  a bare json::parse of the same
//            text (reading the file is left out of both).
//   OpenSSL's random generator is set up before timing in every child.
//   VELMORA_BENCH_CHILDREN sets the children per figure (default 15; 0 skips).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "interleaved_ratio.hpp"
#include "test_phone.hpp"
#include "velmora/common/json.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/transcript.hpp"
#include "velmora/remote_state/envelope.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/state_store.hpp"

extern char** environ;

namespace velmora::remote {
namespace {

using Clock = std::chrono::steady_clock;

Key32 filled(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

struct Route {
  DesktopKeys keys;
  PersistedDevice device;
  std::unique_ptr<velmora::fakes::TestPhone> phone;
  Route() {
    keys.identity_seed = filled(1);
    keys.exchange_secret = filled(2);
    device.route_id = b64url_encode(filled(3));
    device.peer_identity_public_key = b64url_encode(*ed25519_public_key_from_seed(filled(4)));
    device.peer_key_id = key_id_from_public_key(*ed25519_public_key_from_seed(filled(4)));
    device.peer_exchange_public_key = b64url_encode(*x25519_public_key_from_secret(filled(5)));
    phone = std::make_unique<velmora::fakes::TestPhone>(filled(4), filled(5), device.route_id,
                                                        b64url_encode(ed25519_public_key(keys)),
                                                        b64url_encode(x25519_public_key(keys)));
  }
  Key32 link_key() const {
    return *derive_link_key(keys, device.route_id, *device.peer_exchange_public_key,
                            b64url_encode(ed25519_public_key(keys)), device.peer_identity_public_key,
                            b64url_encode(x25519_public_key(keys)));
  }
};

// Pads `e` with `filler` in its text field until its JSON is close to `bytes`.
template <class Payload>
remote_protocol::RemoteEvent padded(remote_protocol::RemoteEvent e, std::size_t bytes,
                                    std::string Payload::*field, std::string_view filler) {
  auto& payload = std::get<Payload>(e.payload);
  const std::size_t base = remote_protocol::encode_remote_event(e)->size();
  std::string text;
  while (base + text.size() + filler.size() <= bytes) text += filler;
  payload.*field = text;
  return e;
}

// A desktop message.completed of about `bytes` of JSON.
remote_protocol::RemoteEvent desktop_event(const Route& r, std::size_t bytes) {
  remote_protocol::RemoteEvent e{"evt-1", key_id_from_public_key(ed25519_public_key(r.keys)), "session-1",
                                 1'700'000'000'000,
                                 remote_protocol::event::MessageCompleted{"task-1", "stream-1", ""}};
  return padded<remote_protocol::event::MessageCompleted>(
      e, bytes, &remote_protocol::event::MessageCompleted::content, bytes > 4096 ? "m\xC3\xA9" : "m");
}

// A phone task.create of about `bytes` of JSON (its content is capped in
// characters, so the large one uses two-byte characters).
remote_protocol::RemoteEvent phone_event(const Route& r, std::size_t bytes) {
  remote_protocol::RemoteEvent e{"evt-1", r.phone->key_id(), "session-1", 1'700'000'000'000,
                                 remote_protocol::event::TaskCreate{"task-1", ""}};
  return padded<remote_protocol::event::TaskCreate>(e, bytes, &remote_protocol::event::TaskCreate::content,
                                                    bytes > 4096 ? "\xC3\xA9" : "p");
}

// Ed25519 with the key imported once and AES-256-GCM with the key scheduled
// once, straight on OpenSSL: what any sealed, signed message costs at least.
class Baseline {
 public:
  Baseline(const Key32& seed, const Key32& aes_key) {
    sign_key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::uint8_t pub[32];
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(sign_key_, pub, &len);
    verify_key_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, len);
    md_ = EVP_MD_CTX_new();
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc_, EVP_aes_256_gcm(), nullptr, aes_key.data(), nullptr);
    EVP_DecryptInit_ex(dec_, EVP_aes_256_gcm(), nullptr, aes_key.data(), nullptr);
  }
  ~Baseline() {
    EVP_PKEY_free(sign_key_);
    EVP_PKEY_free(verify_key_);
    EVP_MD_CTX_free(md_);
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;

  Signature64 sign(std::span<const std::uint8_t> message) {
    Signature64 sig{};
    std::size_t len = sig.size();
    EVP_MD_CTX_reset(md_);
    EVP_DigestSignInit(md_, nullptr, nullptr, nullptr, sign_key_);
    EVP_DigestSign(md_, sig.data(), &len, message.data(), message.size());
    return sig;
  }
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig) {
    EVP_MD_CTX_reset(md_);
    EVP_DigestVerifyInit(md_, nullptr, nullptr, nullptr, verify_key_);
    return EVP_DigestVerify(md_, sig.data(), sig.size(), message.data(), message.size()) == 1;
  }
  Bytes seal(std::span<const std::uint8_t> nonce, std::string_view aad, std::span<const std::uint8_t> plain) {
    Bytes out(plain.size() + 16);
    int len = 0;
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(enc_, nullptr, &len, as_bytes(aad).data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(enc_, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(enc_, out.data() + plain.size(), &len);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
    return out;
  }
  bool open(std::span<const std::uint8_t> nonce, std::string_view aad, std::span<const std::uint8_t> sealed) {
    const std::size_t n = sealed.size() - 16;
    Bytes out(n);
    std::array<std::uint8_t, 16> tag{};
    std::memcpy(tag.data(), sealed.data() + n, 16);
    int len = 0;
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(dec_, nullptr, &len, as_bytes(aad).data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(dec_, out.data(), &len, sealed.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    return EVP_DecryptFinal_ex(dec_, out.data() + n, &len) == 1;
  }

 private:
  EVP_PKEY* sign_key_ = nullptr;
  EVP_PKEY* verify_key_ = nullptr;
  EVP_MD_CTX* md_ = nullptr;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// The per-envelope floor: what a seal or open needs at least when no key
// outlives its envelope. Each envelope imports its own secrets (OpenSSL
// derives their public halves on import), makes one X25519 agreement, one
// HKDF-SHA256, schedules AES-256-GCM and signs or verifies with Ed25519.
class Floor {
 public:
  Floor(const Key32& identity_seed, const Key32& exchange_secret, const Key32& peer_exchange,
        std::string salt, std::string info)
      : identity_seed_(identity_seed),
        exchange_secret_(exchange_secret),
        peer_exchange_(peer_exchange),
        salt_(std::move(salt)),
        info_(std::move(info)) {}

  void seal(std::span<const std::uint8_t> nonce, std::string_view aad, std::span<const std::uint8_t> plain,
            std::span<const std::uint8_t> transcript) {
    EVP_PKEY* sign_key =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, identity_seed_.data(), identity_seed_.size());
    const Key32 link = link_key();
    Bytes out(plain.size() + 16);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, link.data(), nonce.data());
    EVP_EncryptUpdate(enc, nullptr, &len, as_bytes(aad).data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(enc, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(enc, out.data() + plain.size(), &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(enc);
    Signature64 sig{};
    std::size_t sig_len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, sign_key);
    EVP_DigestSign(md, sig.data(), &sig_len, transcript.data(), transcript.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(sign_key);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(sig.data());
  }

  bool open(const Key32& peer_identity, std::span<const std::uint8_t> nonce, std::string_view aad,
            std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> transcript,
            std::span<const std::uint8_t> signature) {
    EVP_PKEY* verify_key =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, peer_identity.data(), peer_identity.size());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, verify_key);
    bool ok =
        EVP_DigestVerify(md, signature.data(), signature.size(), transcript.data(), transcript.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(verify_key);
    const Key32 link = link_key();
    const std::size_t n = sealed.size() - 16;
    Bytes out(n);
    std::array<std::uint8_t, 16> tag{};
    std::memcpy(tag.data(), sealed.data() + n, 16);
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, link.data(), nonce.data());
    EVP_DecryptUpdate(dec, nullptr, &len, as_bytes(aad).data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(dec, out.data(), &len, sealed.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    ok = EVP_DecryptFinal_ex(dec, out.data() + n, &len) == 1 && ok;
    EVP_CIPHER_CTX_free(dec);
    return ok;
  }

 private:
  Key32 link_key() {
    EVP_PKEY* secret = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, exchange_secret_.data(),
                                                    exchange_secret_.size());
    EVP_PKEY* peer =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_exchange_.data(), peer_exchange_.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(secret, nullptr);
    Key32 shared{};
    std::size_t len = shared.size();
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, shared.data(), &len);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(secret);
    Key32 link{};
    EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t out_len = link.size();
    EVP_PKEY_derive_init(kdf);
    EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_salt(kdf, reinterpret_cast<const unsigned char*>(salt_.data()),
                                static_cast<int>(salt_.size()));
    EVP_PKEY_CTX_set1_hkdf_key(kdf, shared.data(), static_cast<int>(shared.size()));
    EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>(info_.data()),
                                static_cast<int>(info_.size()));
    EVP_PKEY_derive(kdf, link.data(), &out_len);
    EVP_PKEY_CTX_free(kdf);
    return link;
  }

  Key32 identity_seed_, exchange_secret_, peer_exchange_;
  std::string salt_, info_;
};

// The floor for `r`'s link, with the salt and info texts the link key takes.
Floor floor_of(const Route& r) {
  const Digest32 salt = sha256(join_transcript({labels::kLinkKeySalt, r.device.route_id}));
  const std::string info =
      join_transcript({labels::kLinkKeyInfo, r.device.route_id, b64url_encode(ed25519_public_key(r.keys)),
                       r.device.peer_identity_public_key, b64url_encode(x25519_public_key(r.keys)),
                       *r.device.peer_exchange_public_key});
  return Floor(r.keys.identity_seed, r.keys.exchange_secret,
               *decode_b64_key32(*r.device.peer_exchange_public_key),
               std::string(reinterpret_cast<const char*>(salt.data()), salt.size()), info);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Bytes envelope_bytes(const std::string& text) { return *b64url_decode(text); }

void BM_Seal(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  Route r;
  const auto event = desktop_event(r, bytes);
  const std::string json_text = *remote_protocol::encode_remote_event(event);
  auto sample = seal_envelope(r.keys, r.device, 1, 0, event);
  if (!sample.ok()) return state.SkipWithError(sample.error().c_str());

  // The baseline signs and encrypts exactly what one seal does.
  const Bytes env = envelope_bytes(sample->ciphertext);
  const Key32 identity = ed25519_public_key(r.keys);
  const Hash16 session = session_hash(event.session_id), type = type_hash("message.completed");
  const std::string desktop_identity = b64url_encode(identity);
  const std::string transcript = envelope_signature_transcript(
      r.device.route_id, desktop_identity, r.device.peer_identity_public_key, 1, sample->nonce,
      b64url_encode(x25519_public_key(r.keys)), session, type,
      std::span<const std::uint8_t>(env.data() + ENVELOPE_HEAD_BYTES, env.size() - ENVELOPE_HEAD_BYTES));
  const std::string aad = envelope_aad(r.device.route_id, envelope_key_id(identity), r.device.peer_key_id,
                                       desktop_identity, r.device.peer_identity_public_key, session, type, 1);
  Baseline baseline(r.keys.identity_seed, r.link_key());
  const std::array<std::uint8_t, 12> nonce{};

  auto ours = [&] { benchmark::DoNotOptimize(seal_envelope(r.keys, r.device, 1, 0, event)); };
  auto base = [&] {
    benchmark::DoNotOptimize(baseline.seal(nonce, aad, as_bytes(json_text)));
    benchmark::DoNotOptimize(baseline.sign(as_bytes(transcript)));
  };
  Floor floor = floor_of(r);
  auto per_envelope = [&] { floor.seal(nonce, aad, as_bytes(json_text), as_bytes(transcript)); };
  for (auto _ : state) ours();
  const int per_block = bytes > 10'000 ? 10 : 50;
  state.counters["x_baseline"] = bench::interleaved_ratio<bench::ThreadCpuClock>(ours, base, 41, per_block);
  state.counters["x_floor"] =
      bench::interleaved_ratio<bench::ThreadCpuClock>(ours, per_envelope, 41, per_block);
  state.counters["json_bytes"] = static_cast<double>(json_text.size());
}
BENCHMARK(BM_Seal)->Arg(1024)->Arg(65'000)->Unit(benchmark::kMicrosecond);

void BM_Open(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  Route r;
  const auto event = phone_event(r, bytes);
  const std::string json_text = *remote_protocol::encode_remote_event(event);
  const auto sealed = r.phone->seal(1, json_text, event.session_id, "task.create");
  const remote_protocol::RelayCiphertext frame{std::string(22, 'A'), 1, 0, 1, sealed.nonce,
                                               sealed.ciphertext};
  auto sample = open_envelope(r.keys, r.device, frame);
  if (!sample.ok()) return state.SkipWithError(sample.error().c_str());

  // The baseline verifies and decrypts exactly what one open does.
  const Bytes env = envelope_bytes(sealed.ciphertext);
  const std::span<const std::uint8_t> ciphertext(env.data() + ENVELOPE_HEAD_BYTES,
                                                 env.size() - ENVELOPE_HEAD_BYTES);
  const std::span<const std::uint8_t> signature(env.data() + 68, 64);
  const Key32 identity = ed25519_public_key(r.keys);
  const Hash16 session = session_hash(event.session_id), type = type_hash("task.create");
  const std::string desktop_identity = b64url_encode(identity);
  const std::string transcript = envelope_signature_transcript(
      r.device.route_id, r.device.peer_identity_public_key, desktop_identity, 1, sealed.nonce,
      *r.device.peer_exchange_public_key, session, type, ciphertext);
  const std::string aad = envelope_aad(r.device.route_id, r.device.peer_key_id, envelope_key_id(identity),
                                       r.device.peer_identity_public_key, desktop_identity, session, type, 1);
  Baseline baseline(filled(4), r.link_key());
  const Bytes nonce = *b64url_decode(sealed.nonce);
  if (!baseline.verify(as_bytes(transcript), signature) || !baseline.open(nonce, aad, ciphertext))
    return state.SkipWithError("baseline does not open the envelope");

  // As the Remote service opens: its identity's public key worked out once.
  const Key32 desktop_public = ed25519_public_key(r.keys);
  auto ours = [&] { benchmark::DoNotOptimize(open_envelope(r.keys, desktop_public, r.device, frame)); };
  auto base = [&] {
    benchmark::DoNotOptimize(baseline.verify(as_bytes(transcript), signature));
    benchmark::DoNotOptimize(baseline.open(nonce, aad, ciphertext));
  };
  Floor floor = floor_of(r);
  const Key32 phone_identity = *ed25519_public_key_from_seed(filled(4));
  if (!floor.open(phone_identity, nonce, aad, ciphertext, as_bytes(transcript), signature))
    return state.SkipWithError("the floor does not open the envelope");
  auto per_envelope = [&] {
    benchmark::DoNotOptimize(
        floor.open(phone_identity, nonce, aad, ciphertext, as_bytes(transcript), signature));
  };
  for (auto _ : state) ours();
  const int per_block = bytes > 10'000 ? 10 : 50;
  state.counters["x_baseline"] = bench::interleaved_ratio<bench::ThreadCpuClock>(ours, base, 41, per_block);
  state.counters["x_floor"] =
      bench::interleaved_ratio<bench::ThreadCpuClock>(ours, per_envelope, 41, per_block);
  state.counters["json_bytes"] = static_cast<double>(json_text.size());
}
BENCHMARK(BM_Open)->Arg(1024)->Arg(65'000)->Unit(benchmark::kMicrosecond);

// ---- remote.json in fresh processes ----

PersistedRemoteState state_of(int devices, int tasks_per_device) {
  PersistedRemoteState s;
  s.desktop_id = std::string(22, 'A');
  s.identity_public_key = s.exchange_public_key = std::string(43, 'A');
  for (int d = 0; d < devices; ++d) {
    PersistedDevice dev;
    dev.route_id = b64url_encode(filled(static_cast<std::uint8_t>(d)));
    dev.name = "Phone " + std::to_string(d);
    dev.platform = "ios";
    dev.app_version = "2.4.1";
    dev.paired_at_ms = 1'700'000'000'000;
    dev.last_seen_at_ms = 1'700'000'100'000;
    dev.peer_identity_public_key = std::string(43, 'B');
    dev.peer_exchange_public_key = std::string(43, 'C');
    dev.peer_key_id = std::string(22, 'D');
    dev.local_capability_key_id = std::string(22, 'E');
    dev.next_outgoing_sequence = 40;
    dev.last_incoming_sequence = 12;
    // Two frames waiting for the relay, each about as large as a typical event.
    for (std::uint64_t q = 38; q < 40; ++q)
      dev.pending.push_back(
          {q, "{\"v\":1,\"type\":\"relay.ciphertext\",\"ciphertext\":\"" + std::string(1800, 'x') + "\"}"});
    s.devices.push_back(dev);
    for (int t = 0; t < tasks_per_device; ++t) {
      PersistedRemoteTask task;
      task.route_id = dev.route_id;
      task.task_id = "task-" + std::to_string(t);
      task.remote_session_id = "session-" + std::to_string(t % 7);
      task.local_session_id = "remote_" + std::string(22, 'x');
      task.created_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(t);
      task.completed = t % 2 == 0;
      if (!task.completed) {
        task.pending_approval_id = "approval-" + std::to_string(t);
        task.pending_approval_expires_at_ms = 1'700'086'400'000;
      }
      for (int c = 0; c < 4; ++c)
        task.consumed_approval_ids.push_back("consumed_" + std::string(22, static_cast<char>('a' + c)));
      s.tasks.push_back(task);
    }
  }
  return s;
}

PersistedRemoteState shape(std::string_view name) {
  return name == "full" ? state_of(16, 256) : state_of(1, 16);
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One timed operation in this (fresh) process; prints its nanoseconds.
int child(std::string_view op, std::string_view shape_name, const std::filesystem::path& dir) {
  const auto ns = [](Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  double elapsed = 0;
  // The application has set up OpenSSL's random generator long before its
  // first save; that one-time cost is no part of a save.
  std::array<std::uint8_t, 16> warm{};
  if (!random_bytes(warm).ok()) return 1;
  if (op == "save" || op == "raw" || op == "replace" || op == "encode") {
    const auto s = shape(shape_name);
    if (op == "encode") {
      const auto start = Clock::now();
      const std::string text = encode_remote_state_text(s);
      elapsed = ns(start);
      if (text.empty()) return 1;
    } else if (op == "save") {
      auto store = make_file_state_store(dir / "remote.json");
      const auto start = Clock::now();
      if (!store->save_remote_state_file(s).ok()) return 1;
      elapsed = ns(start);
    } else {
      const std::string text = read_all(dir / std::string(shape_name));
      const auto path = dir / ("raw-" + std::to_string(::getpid()));
      const auto start = Clock::now();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
          ::fsync(fd) != 0)
        return 1;
      ::close(fd);
      if (op == "replace") {
        // The file steps a durable replacement needs: rename, then the folder's fsync.
        const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (std::rename(path.c_str(), (dir / "replaced.json").c_str()) != 0 || dir_fd < 0 ||
            ::fsync(dir_fd) != 0)
          return 1;
        ::close(dir_fd);
      }
      elapsed = ns(start);
      std::filesystem::remove(op == "replace" ? dir / "replaced.json" : path);
    }
  } else {
    const std::string text = read_all(dir / std::string(shape_name));
    const auto start = Clock::now();
    const bool ok = op == "load" ? decode_remote_state_text(text).ok() : json::parse(text).ok();
    elapsed = ns(start);
    if (!ok) return 1;
  }
  std::printf("%.0f\n", elapsed);
  return 0;
}

double run_child(const char* self, const char* op, const char* shape_name, const std::string& dir) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(self),       const_cast<char*>("--fresh-child"), const_cast<char*>(op),
                  const_cast<char*>(shape_name), const_cast<char*>(dir.c_str()),     nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return std::strtod(text.c_str(), nullptr);
}

void state_file_figures(const char* self) {
  const char* env = std::getenv("VELMORA_BENCH_CHILDREN");
  const int children = env ? std::max(0, std::atoi(env)) : 15;
  if (children == 0) return;
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::printf("\nremote.json in fresh processes, medians of %d interleaved children each\n", children);
  std::printf("%-8s %9s %9s %9s %10s %9s %9s %9s %7s %10s %7s\n", "state", "bytes", "save_ms", "raw_ms",
              "replace_ms", "encode_ms", "load_ms", "parse_ms", "save_x", "save_x_rep", "load_x");
  for (const char* name : {"typical", "full"}) {
    const std::string text = encode_remote_state_text(shape(name));
    std::ofstream(dir / name, std::ios::binary) << text;
    std::vector<double> save, raw, load, parse, encode, replace;
    bool failed = false;
    for (int i = 0; i < children && !failed; ++i) {
      // Alternate which of each pair goes first.
      const bool flip = i % 2 == 1;
      auto pair = [&](const char* a, const char* b, std::vector<double>& va, std::vector<double>& vb) {
        const double x = run_child(self, flip ? b : a, name, dir.string());
        const double y = run_child(self, flip ? a : b, name, dir.string());
        if (x < 0 || y < 0) failed = true;
        (flip ? vb : va).push_back(x);
        (flip ? va : vb).push_back(y);
      };
      pair("save", "raw", save, raw);
      pair("load", "parse", load, parse);
      const double e = run_child(self, "encode", name, dir.string());
      const double f = run_child(self, "replace", name, dir.string());
      if (e < 0 || f < 0) failed = true;
      encode.push_back(e);
      replace.push_back(f);
    }
    if (failed) {
      std::printf("%-8s a child failed\n", name);
      continue;
    }
    const double s = median(save), r = median(raw), l = median(load), p = median(parse);
    const double f = median(replace);
    std::printf("%-8s %9zu %9.3f %9.3f %10.3f %9.3f %9.3f %9.3f %7.2f %10.2f %7.2f\n", name, text.size(),
                s / 1e6, r / 1e6, f / 1e6, median(encode) / 1e6, l / 1e6, p / 1e6, s / r, s / f, l / p);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::remote

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--fresh-child")
    return velmora::remote::child(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velmora::remote::state_file_figures("/proc/self/exe");
  return 0;
}
