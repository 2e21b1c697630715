// Seal and open per second for a typical and a maximal event, reported with
// their overhead over the primitives they are made of (X25519, HKDF, AES-GCM,
// Ed25519, SHA-256, the two public-key derivations), measured side by side.
// Then one save (with fsync) and one load of a state of 16 devices with 256
// tasks each, against a raw write+fsync and a bare parse of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "remote_phone.hpp"
#include "velmora/remote_state/base64url.hpp"
#include "velmora/remote_state/envelope.hpp"
#include "velmora/remote_state/state_store.hpp"
#include "velmora/remote_state/transcript.hpp"

namespace velmora::remote {
namespace {

Key32 filled(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

struct Route {
  DesktopKeys keys;
  PersistedDevice device;
  std::unique_ptr<fakes::TestPhone> phone;
  Route() {
    keys.identity_seed = filled(1);
    keys.exchange_secret = filled(2);
    device.route_id = b64url_encode(filled(3));
    device.peer_identity_public_key = b64url_encode(*ed25519_public_key_from_seed(filled(4)));
    device.peer_key_id = key_id_from_public_key(*ed25519_public_key_from_seed(filled(4)));
    device.peer_exchange_public_key = b64url_encode(*x25519_public_key_from_secret(filled(5)));
    phone = std::make_unique<fakes::TestPhone>(filled(4), filled(5), device.route_id,
                                               b64url_encode(ed25519_public_key(keys)),
                                               b64url_encode(x25519_public_key(keys)));
  }
};

// A message.completed whose JSON is about `bytes` long (typical ~1 KiB, maximal 64 KiB).
relay::RemoteEvent event_of(const DesktopKeys& keys, std::size_t bytes) {
  relay::RemoteEvent e;
  e.event_id = "evt-1";
  e.device_id = key_id_from_public_key(ed25519_public_key(keys));
  e.session_id = "session-1";
  e.created_at = 1'700'000'000'000;
  e.payload = relay::event::MessageCompleted{"task-1", "stream-1", ""};
  const std::size_t base = relay::encode_remote_event(e)->size();
  std::string content;
  while (content.size() + base + 2 <= bytes && content.size() < 2 * 20'000) content += "\xC3\xA9";
  content += std::string(bytes - base - content.size(), 'm');
  e.payload = relay::event::MessageCompleted{"task-1", "stream-1", content};
  return e;
}

// The primitives one seal (or open) is made of, run once.
void primitives_once(const Route& r, std::size_t bytes, bool sealing, const Bytes& plain, const Signature64& sig) {
  auto pub = ed25519_public_key(r.keys);
  benchmark::DoNotOptimize(x25519_public_key(r.keys));
  auto shared = x25519_shared_secret(r.keys.exchange_secret, *decode_b64_key32(*r.device.peer_exchange_public_key));
  auto salt = sha256(std::string("salt"));
  auto link = hkdf_sha256(*shared, salt, as_bytes("info"), 32);
  Key32 key{};
  std::copy(link->begin(), link->end(), key.begin());
  std::array<std::uint8_t, 12> nonce{};
  benchmark::DoNotOptimize(sha256(std::string("session")));
  benchmark::DoNotOptimize(sha256(std::string("type")));
  if (sealing) {
    auto ct = aes256gcm_seal(key, nonce, as_bytes("aad"), plain);
    benchmark::DoNotOptimize(ed25519_sign(r.keys.identity_seed, *ct));
  } else {
    auto ct = aes256gcm_seal(key, nonce, as_bytes("aad"), plain);  // stands in for the open of equal size
    benchmark::DoNotOptimize(ed25519_verify(pub, *ct, sig));
  }
  (void)bytes;
}

template <class Fn>
double seconds_per_call(Fn&& fn, int n) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

void BM_Envelope(benchmark::State& state) {
  const bool sealing = state.range(0) == 0;
  const std::size_t bytes = static_cast<std::size_t>(state.range(1));
  Route r;
  const auto event = event_of(r.keys, bytes);
  const std::string json_text = *relay::encode_remote_event(event);
  const Bytes plain(json_text.begin(), json_text.end());
  const Signature64 sig = *ed25519_sign(r.keys.identity_seed, plain);
  std::string phone_event = json_text;
  auto pos = phone_event.find(event.device_id);
  phone_event.replace(pos, event.device_id.size(), r.phone->key_id());
  pos = phone_event.find("message.completed");
  phone_event.replace(pos, 17, "device.metadata__");  // keep the length; only opening is timed
  auto sealed_by_phone = r.phone->seal(1, json_text, "session-1", "message.completed");
  relay::RelayCiphertext frame{std::string(22, 'A'), 1, 0, 1, sealed_by_phone.nonce, sealed_by_phone.ciphertext};

  auto operation = [&] {
    if (sealing) {
      benchmark::DoNotOptimize(seal_envelope(r.keys, r.device, 1, 0, event));
    } else {
      // The event inside is desktop-only, so opening runs every step and stops at the role check.
      benchmark::DoNotOptimize(open_envelope(r.keys, r.device, frame));
    }
  };
  for (auto _ : state) operation();
  const int n = bytes > 10'000 ? 200 : 2000;
  const double op = seconds_per_call(operation, n);
  const double prim = seconds_per_call([&] { primitives_once(r, bytes, sealing, plain, sig); }, n);
  state.counters["per_second"] = benchmark::Counter(1.0 / op);
  state.counters["overhead_pct"] = (op / prim - 1.0) * 100.0;
  state.SetLabel(sealing ? "seal" : "open");
}
BENCHMARK(BM_Envelope)->Args({0, 1024})->Args({0, 65'536})->Args({1, 1024})->Args({1, 65'536})
    ->Unit(benchmark::kMicrosecond);

PersistedRemoteState big_state() {
  PersistedRemoteState s;
  s.desktop_id = std::string(22, 'A');
  s.identity_public_key = s.exchange_public_key = std::string(43, 'A');
  for (int d = 0; d < 16; ++d) {
    PersistedDevice dev;
    dev.route_id = b64url_encode(filled(static_cast<std::uint8_t>(d)));
    dev.peer_identity_public_key = std::string(43, 'B');
    s.devices.push_back(dev);
    for (int t = 0; t < 256; ++t) {
      PersistedRemoteTask task;
      task.route_id = dev.route_id;
      task.task_id = "task-" + std::to_string(t);
      task.remote_session_id = "session-" + std::to_string(t % 7);
      task.local_session_id = "remote_" + std::string(22, 'x');
      task.created_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(t);
      task.completed = t % 2 == 0;
      for (int c = 0; c < 4; ++c) task.consumed_approval_ids.push_back("consumed_" + std::string(22, 'a' + c));
      s.tasks.push_back(task);
    }
  }
  return s;
}

void BM_StateSave(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = make_file_state_store(dir / "remote.json");
  const auto s = big_state();
  const std::string text = encode_remote_state_text(s);
  auto save = [&] { benchmark::DoNotOptimize(store->save_remote_state_file(s)); };
  auto raw = [&] {
    int fd = ::open((dir / "raw.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
    ::fsync(fd);
    ::close(fd);
  };
  for (auto _ : state) save();
  const double ours = seconds_per_call(save, 10), reference = seconds_per_call(raw, 10);
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["vs_raw_write_fsync"] = ours / reference;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateSave)->Unit(benchmark::kMillisecond);

void BM_StateLoad(benchmark::State& state) {
  const std::string text = encode_remote_state_text(big_state());
  auto load = [&] { benchmark::DoNotOptimize(decode_remote_state_text(text)); };
  auto parse = [&] { benchmark::DoNotOptimize(json::parse(text)); };
  for (auto _ : state) load();
  state.counters["vs_bare_parse"] = seconds_per_call(load, 10) / seconds_per_call(parse, 10);
}
BENCHMARK(BM_StateLoad)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::remote

BENCHMARK_MAIN();
