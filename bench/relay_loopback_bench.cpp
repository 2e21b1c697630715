// End to end on loopback: phone frames (sealed by the test phone) through the
// fake TLS relay to the desktop worker, which opens, dispatches, records and
// acknowledges each one. Reported: events per second and median/p99 latency
// from the relay's send to the bridge's dispatch, next to the floor measured
// in the same run: a TLS WebSocket text round trip to the same relay
// ("velmora.ping" -> "velmora.pong") on loopback. The burst run sends frames
// back to back, so each one's whole handling (open, dispatch, record,
// acknowledgement) paces the next; its figure is the time per frame over the
// floor's median round trip, both measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "fake_relay.hpp"
#include "recording_task_bridge.hpp"
#include "relay_floor_client.hpp"
#include "remote_fakes.hpp"
#include "test_phone.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/relay/relay_signing.hpp"
#include "velmora/relay/route_workers.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::relay {
namespace {

using Clock = std::chrono::steady_clock;

// Each benchmark builds its own Loopback: a fake relay, a desktop remote service in a temporary
// folder, relay workers and a recording bridge. Members are built in declaration order, and the
// constructor body relies on the service, relay and bridge already existing.
struct Loopback {
  // The process id keeps two bench processes from sharing one remote.json.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("velmora-relay-bench-" + std::to_string(::getpid()));
  fakes::FakeRelay relay;
  std::shared_ptr<remote::fakes::MemorySecretStore> secrets =
      std::make_shared<remote::fakes::MemorySecretStore>();
  std::shared_ptr<remote::RemoteService> service;
  RouteWorkers workers;
  remote::fakes::RecordingAppHandle app;
  std::shared_ptr<task_bridge::RecordingTaskBridge> bridge =
      std::make_shared<task_bridge::RecordingTaskBridge>();
  std::unique_ptr<velmora::fakes::TestPhone> phone;
  std::string route;
  std::string floor_route;
  std::string floor_token;
  // Guards dispatched_at, which the bridge callback writes on a runtime thread and the benchmark
  // thread polls.
  std::mutex mutex;
  // Maps an event id to the moment the bridge saw it. Entries are never removed, so each event
  // needs an id of its own.
  std::map<std::string, Clock::time_point> dispatched_at;
  Runtime runtime{2, 4};

  Loopback() {
    std::filesystem::create_directories(folder);
    remote::RemoteServiceParts parts;
    parts.secret_store = secrets;
    service = *remote::load_remote_service({"ws://127.0.0.1:1", "t", "Bench PC", "windows", "0.1.15"},
                                           folder / "remote.json", parts);
    auto& inner = *service->inner();
    const auto desktop_public = remote::ed25519_public_key(inner.keys());
    // Route 1 gets the test phone as a paired device and carries the phone frames. Route 2 has no
    // device and serves only the floor client.
    route = pair(1, desktop_public, true);
    floor_route = pair(2, desktop_public, false);
    // Installed before the workers start, so no dispatch goes unrecorded; returning success lets
    // the worker go on to record and acknowledge the frame.
    bridge->on_dispatch = [this](const task_bridge::RouteContext&, const remote_protocol::RemoteEvent& e) {
      std::lock_guard lock(mutex);
      dispatched_at[e.event_id] = Clock::now();
      return success();
    };
    // After sync, the constructor spins with no bound until the relay reports route connected, so
    // the first send has a listener.
    RelayWorkerConfig config;
    config.endpoint = RelayEndpoint{"127.0.0.1", relay.port(), relay.ca_pem()};
    config.bridge = bridge;
    (void)workers.sync(service, app, runtime, config);
    while (!relay.connected(route)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Workers are cancelled before the runtime they run on stops. The folder is removed through an
  // error code, so a failure cannot throw from the destructor.
  ~Loopback() {
    workers.cancel_all();
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // Stores a random capability token in the desktop's protected storage and registers it with the
  // relay alongside the desktop's public key. With a phone, the phone is built from the desktop's
  // persisted public keys and saved as a device.
  std::string pair(std::uint8_t byte, const remote::Key32& desktop_public, bool with_phone) {
    remote::Key32 k{};
    // The route id is 32 equal bytes, so byte 1 and byte 2 give two distinct ids.
    k.fill(byte);
    const std::string route_id = remote::b64url_encode(k);
    auto& inner = *service->inner();
    std::string identity_text, exchange_text;
    (void)inner.with_state([&](remote::RemoteState& s) -> Status {
      identity_text = s.persisted.identity_public_key;
      exchange_text = s.persisted.exchange_public_key;
      return success();
    });
    remote::PersistedDevice d;
    d.route_id = route_id;
    if (with_phone) {
      phone = std::make_unique<velmora::fakes::TestPhone>(route_id, identity_text, exchange_text);
      d.peer_identity_public_key = phone->identity_key();
      d.peer_key_id = phone->key_id();
      d.local_capability_key_id = remote::key_id_from_public_key(desktop_public);
      (void)inner.update<void>([&](remote::PersistedRemoteState& s) -> Status {
        s.devices.push_back(d);
        return success();
      });
    }
    const std::string token = fakes::test_b64url_encode(fakes::test_random(32));
    (void)inner.protected_storage().store_capability_secret(route_id, remote::CapabilitySecret(token));
    relay.add_route(route_id, token, TestBytesOf(desktop_public));
    // Kept so floor_client can sign its upgrade with this route's token.
    if (!with_phone) floor_token = token;
    return route_id;
  }

  static fakes::TestBytes TestBytesOf(const remote::Key32& k) { return fakes::TestBytes(k.begin(), k.end()); }
};

// The same TLS WebSocket stack as the desktop, talking to the same relay.
FloorClient floor_client(Loopback& lb) {
  // Signs the upgrade with the floor route's token and the desktop's identity seed. It throws when
  // the connection fails, and returning a prvalue works despite the deleted copy constructor.
  return FloorClient(lb.relay.port(), lb.relay.ca_pem(),
                     *sign_relay_request("GET", "/v1/connect", lb.floor_route, "desktop", "", lb.floor_token,
                                         lb.service->inner()->keys().identity_seed));
}

// Sorts a copy and takes index p times n, clamped to the last element. For example, 2,000 samples
// at p=0.99 give index 1,980, and 500 samples at 0.5 give index 250; an empty set gives 0.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0
                   : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_LoopbackFloorRoundTrip(benchmark::State& state) {
  Loopback lb;
  FloorClient client = floor_client(lb);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    client.round_trip();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.SetItemsProcessed(state.iterations());
}

// A sealed task.cancel frame of the test phone and its event id.
std::pair<std::string, std::string> phone_frame(Loopback& lb, std::uint64_t sequence) {
  // A fresh random 16-byte id for each frame keeps the dispatched_at keys unique across
  // iterations.
  const std::string id = fakes::test_b64url_encode(fakes::test_random(16));
  const std::string event = R"({"v":1,"type":"task.cancel","event_id":")" + id + R"(","device_id":")" +
                            lb.phone->key_id() +
                            R"(","session_id":"s1","created_at":1700000000000,"task_id":"t1"})";
  return {id, lb.phone->seal_frame(event, "s1", "task.cancel", sequence, 0)};
}

void BM_LoopbackPhoneToDesktop(benchmark::State& state) {
  Loopback lb;
  std::uint64_t sequence = 0;
  std::vector<double> us;
  for (auto _ : state) {
    // Sealing happens before t0, so the latency covers only the span from the relay's send to the
    // bridge's dispatch.
    const auto [id, frame] = phone_frame(lb, ++sequence);
    const auto t0 = Clock::now();
    lb.relay.send(lb.route, frame);
    // Yields until the callback has stored this id; the clock reading taken in the callback ends
    // the sample.
    for (;;) {
      {
        std::lock_guard lock(lb.mutex);
        auto it = lb.dispatched_at.find(id);
        if (it != lb.dispatched_at.end()) {
          us.push_back(std::chrono::duration<double, std::micro>(it->second - t0).count());
          break;
        }
      }
      std::this_thread::yield();
    }
  }
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.SetItemsProcessed(state.iterations());
}

// Bursts of frames sent at once; each block of round trips on the floor
// connection runs between two bursts.
void BM_LoopbackPhoneBurst(benchmark::State& state) {
  constexpr int kFrames = 32;
  Loopback lb;
  FloorClient client = floor_client(lb);
  std::uint64_t sequence = 0;
  std::vector<double> frame_us, floor_us;
  for (auto _ : state) {
    std::vector<std::string> frames;
    std::string last_id;
    for (int i = 0; i < kFrames; ++i) {
      auto [id, frame] = phone_frame(lb, ++sequence);
      frames.push_back(std::move(frame));
      last_id = std::move(id);
    }
    const auto t0 = Clock::now();
    for (auto& frame : frames) lb.relay.send(lb.route, std::move(frame));
    for (;;) {
      {
        std::lock_guard lock(lb.mutex);
        // Only the last frame's dispatch is awaited, and its time is divided by 32, so a 3,200 µs
        // burst gives 100 µs per frame.
        auto it = lb.dispatched_at.find(last_id);
        if (it != lb.dispatched_at.end()) {
          frame_us.push_back(std::chrono::duration<double, std::micro>(it->second - t0).count() / kFrames);
          break;
        }
      }
      std::this_thread::yield();
    }
    // Eight floor round trips follow each burst, so both figures come from the same stretch of the
    // run.
    for (int i = 0; i < 8; ++i) {
      const auto f0 = Clock::now();
      client.round_trip();
      floor_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - f0).count());
    }
  }
  // A ratio of medians: 100 µs per frame over a 50 µs floor reports 2.0.
  state.counters["per_frame_over_floor"] = percentile(frame_us, 0.5) / percentile(floor_us, 0.5);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// UseRealTime because the measured work runs on the relay and runtime threads, where this thread's
// CPU time would miss it.
BENCHMARK(BM_LoopbackFloorRoundTrip)->Iterations(2'000)->UseRealTime();
BENCHMARK(BM_LoopbackPhoneToDesktop)->Iterations(500)->UseRealTime();
BENCHMARK(BM_LoopbackPhoneBurst)->Iterations(60)->UseRealTime();

}  // namespace
}  // namespace velmora::relay

BENCHMARK_MAIN();
