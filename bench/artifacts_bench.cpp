// Artifact encryption at the largest size. x_baseline is our throughput as a
// share of OpenSSL's AES-256-GCM (one pass, in memory) plus SHA-256 of its
// output, run in alternating blocks in this process; x_same_digests adds to
// that baseline the plaintext digest the encryption verifies before it
// starts; extra_rss_mb is the peak
// resident memory the encryption adds beyond the plaintext already in memory.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "interleaved_ratio.hpp"
#include "process_memory.hpp"
#include "velmora/artifacts/artifact_format.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/crypto.hpp"
#include "velmora/remote_state/keys.hpp"

namespace velmora {
namespace {

using remote::Key32;

Key32 filled(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

void BM_EncryptLargestArtifact(benchmark::State& state) {
  const std::size_t n = artifacts::MAX_LOCAL_ARTIFACT_BYTES;
  std::vector<std::uint8_t> plaintext(n);
  for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 131 + 7);
  remote::DesktopKeys keys;
  keys.identity_seed = filled(1);
  keys.exchange_secret = filled(2);
  remote::PersistedDevice device;
  device.route_id = remote::b64url_encode(filled(3));
  device.peer_identity_public_key = remote::b64url_encode(*remote::ed25519_public_key_from_seed(filled(4)));
  device.peer_exchange_public_key = remote::b64url_encode(*remote::x25519_public_key_from_secret(filled(5)));
  const std::string sha = remote::b64url_encode(remote::sha256(plaintext));
  const std::string artifact_id = remote::b64url_encode(std::vector<std::uint8_t>(16, 6));
  const artifacts::ArtifactContext context{
      device.route_id,  artifact_id, "session", "task", "big.bin", "application/octet-stream", sha, n,
      1'800'000'000'000};

  // Resident memory: measured once, before the baseline's buffer exists.
  bench::reset_peak_rss();
  const long before_kb = bench::status_kb("VmRSS:");
  {
    auto file = artifacts::encrypt_remote_artifact(keys, device, context, plaintext);
    if (!file.ok()) return state.SkipWithError(file.error().c_str());
  }
  const long peak_kb = bench::status_kb("VmHWM:");

  std::vector<std::uint8_t> sealed(n + 16);
  const Key32 key = filled(9);
  const std::array<std::uint8_t, 12> nonce{};
  auto base = [&] {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(c, sealed.data(), &len, plaintext.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(c, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + n);
    EVP_CIPHER_CTX_free(c);
    benchmark::DoNotOptimize(remote::sha256(sealed));
  };
  auto ours = [&] {
    auto file = artifacts::encrypt_remote_artifact(keys, device, context, plaintext);
    benchmark::DoNotOptimize(file.ok());
  };
  // The same cipher work plus the plaintext digest the encryption checks
  // first: what remains is the file itself.
  auto base_same_digests = [&] {
    benchmark::DoNotOptimize(remote::sha256(plaintext));
    base();
  };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
  // Throughput ratio: baseline time over ours.
  state.counters["x_baseline"] = 1.0 / bench::interleaved_ratio(ours, base, 7, 1);
  state.counters["x_same_digests"] = 1.0 / bench::interleaved_ratio(ours, base_same_digests, 7, 1);
  state.counters["extra_rss_mb"] = static_cast<double>(peak_kb - before_kb) / 1024.0;
}
BENCHMARK(BM_EncryptLargestArtifact)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
