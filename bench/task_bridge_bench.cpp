// The task bridge's two costs, each next to a reference measured in the same
// run (figures are ratios, never absolute targets):
//
//  stream  10 MB of assistant text from the stand-in local agent server to
//          the test phone's opened message.delta events (the phone opens
//          frames on its own thread as they arrive), through the desktop's
//          runner, sealed window, route worker and the TLS relay double;
//          reference: a bare Beast WebSocket client relaying the same server
//          messages to a second loopback WebSocket. Goal: at least 0.5x.
//          Floor: the frames the desktop sent, one at a time, each sealed and
//          saved twice (with it waiting, then without it) by plain writes of
//          the state's bytes, as fsync'd replacements in the same folder
//          (TMPDIR picks the disk). Goal: at least 0.8x. Medians of
//          TASK_BRIDGE_BENCH_RUNS interleaved runs (default 3).
//  idle    4 running tasks on each of 8 routes waiting on the local server:
//          process CPU per task per second, against the same process idle
//          before the tasks start. Goal: at most 0.1% of one core per task.
//
//  latency an immediate event (tool_started -> tool.started) from the local
//          server's socket to the relay double, against a floor that reads
//          the same message and does the seal, the save and the socket write
//          itself. p50s of TASK_BRIDGE_BENCH_EVENTS interleaved events
//          (default 200). Goal: at most 1.2x.
//
//   task_bridge_bench [stream|latency|idle]   (all when no argument)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent_server_standin.hpp"
#include "bare_websocket.hpp"
#include "bridge_bench_support.hpp"
#include "fake_relay.hpp"
#include "relay_floor_client.hpp"
#include "remote_fakes.hpp"
#include "test_phone.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/local_agent/local_event.hpp"
#include "velmora/outbox/desktop_events.hpp"
#include "velmora/relay/relay_signing.hpp"
#include "velmora/relay/route_workers.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/envelope.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/remote_state/state_store.hpp"
#include "velmora/task_bridge/remote_task_bridge.hpp"

namespace velmora {
namespace {

using Server = testing::AgentServerStandin;
using SteadyClock = std::chrono::steady_clock;
namespace ev = remote_protocol::event;

const std::size_t kStreamBytes = [] {
  const char* mb = std::getenv("TASK_BRIDGE_BENCH_MB");  // a shorter run for a quick look
  return static_cast<std::size_t>(mb ? std::atoi(mb) : 10) * 1024 * 1024;
}();
constexpr std::size_t kChunk = 8'192;

Server::Script stream_script() {
  Server::Script script{Server::ready(), Server::expect()};
  const std::string chunk(kChunk, 'x');
  for (std::size_t sent = 0; sent < kStreamBytes; sent += kChunk)
    script.push_back(Server::event("assistant_delta", R"({"text":")" + chunk + R"("})"));
  script.push_back(Server::event("turn_done"));
  return script;
}

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

struct Desktop {
  explicit Desktop(const Server& server, const std::string& tag) {
    folder =
        std::filesystem::temp_directory_path() / ("velmora-bridge-bench-" + tag + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    remote::RemoteServiceParts parts;
    parts.secret_store = std::make_shared<remote::fakes::MemorySecretStore>();
    service = *remote::load_remote_service(
        {server.ws_base(), server.token(), "Bench PC", "windows", "0.1.15"}, folder / "remote.json", parts);
  }
  ~Desktop() {
    workers.cancel_all();
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  remote::RemoteInner& inner() { return *service->inner(); }

  std::filesystem::path folder;
  std::shared_ptr<remote::RemoteService> service;
  relay::RouteWorkers workers;
  remote::fakes::RecordingAppHandle app;
  Runtime runtime{0, 4};
};

// ---- stream -----------------------------------------------------------------

// Durable replacement of `path` by `text`: write, fsync, rename, folder
// fsync, the file steps every remote.json save takes.
bool replace_file(const std::filesystem::path& path, const std::string& text) {
  const auto temporary = path.string() + ".floor";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) return false;
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return synced;
}

remote::PersistedRemoteState state_copy(remote::RemoteInner& inner) {
  remote::PersistedRemoteState state;
  (void)inner.with_state([&](remote::RemoteState& s) -> Status {
    state = remote::clone_remote_state(s.persisted);
    return success();
  });
  return state;
}

remote::PersistedDevice* device_of(remote::PersistedRemoteState& state, const std::string& route) {
  for (auto& d : state.devices)
    if (d.route_id == route) return &d;
  return nullptr;
}

// The floor of the same stream: the frames the desktop sent, one at a time,
// each sealed and then saved twice (with the frame waiting, then without it)
// by plain file writes of the state's bytes, which are encoded beforehand.
double floor_stream_seconds(remote::RemoteInner& inner, const std::string& route,
                            const std::vector<remote_protocol::RemoteEvent>& events,
                            const std::filesystem::path& file) {
  remote::PersistedRemoteState state = state_copy(inner);
  remote::PersistedDevice* device = device_of(state, route);
  if (!device) return -1;
  const std::uint64_t first = device->next_outgoing_sequence;
  std::vector<std::string> waiting, settled;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto sealed = remote::seal_envelope(inner.keys(), *device, first + i, 0, events[i]);
    if (!sealed) return -1;
    device->pending = {{first + i, *remote_protocol::encode_relay_frame(
                                       remote_protocol::RelayFrame(remote_protocol::RelayCiphertext{
                                           sealed->message_id, sealed->sequence, sealed->ack, sealed->sent_at,
                                           sealed->nonce, sealed->ciphertext}))}};
    device->next_outgoing_sequence = first + i + 1;
    waiting.push_back(remote::encode_remote_state_text(state));
    device->pending.clear();
    device->last_relay_accepted_sequence = first + i;
    settled.push_back(remote::encode_remote_state_text(state));
  }
  const auto start = SteadyClock::now();
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto sealed = remote::seal_envelope(inner.keys(), *device, first + i, 0, events[i]);
    if (!sealed || !replace_file(file, waiting[i]) || !replace_file(file, settled[i])) return -1;
  }
  return seconds_since(start);
}

struct StreamRun {
  double desktop = -1;
  double floor = -1;
};

// A phone paired with the desktop on the relay double, and the desktop's
// route worker and task bridge running for it.
struct PairedPhone {
  PairedPhone(Desktop& desktop, relay::fakes::FakeRelay& relay_double, std::uint8_t byte) {
    auto& inner = desktop.inner();
    std::string identity, exchange;
    (void)inner.with_state([&](remote::RemoteState& s) -> Status {
      identity = s.persisted.identity_public_key;
      exchange = s.persisted.exchange_public_key;
      return success();
    });
    remote::Key32 k{};
    k.fill(byte);
    route = remote::b64url_encode(k);
    phone = std::make_unique<velmora::fakes::TestPhone>(route, identity, exchange);
    remote::PersistedDevice d;
    d.route_id = route;
    d.peer_identity_public_key = phone->identity_key();
    d.peer_key_id = phone->key_id();
    const auto desktop_public = remote::ed25519_public_key(inner.keys());
    d.local_capability_key_id = remote::key_id_from_public_key(desktop_public);
    (void)inner.update<void>([&](remote::PersistedRemoteState& s) -> Status {
      s.devices.push_back(d);
      return success();
    });
    const std::string token = relay::fakes::test_b64url_encode(relay::fakes::test_random(32));
    (void)inner.protected_storage().store_capability_secret(route, remote::CapabilitySecret(token));
    relay_double.add_route(route, token,
                           relay::fakes::TestBytes(desktop_public.begin(), desktop_public.end()));

    relay::RelayWorkerConfig config;
    config.endpoint = relay::RelayEndpoint{"127.0.0.1", relay_double.port(), relay_double.ca_pem()};
    task_bridge::TaskBridgeParts parts;
    parts.timing.online_poll = std::chrono::milliseconds(5);
    config.bridge =
        task_bridge::make_remote_task_bridge(desktop.service->inner(), desktop.app, desktop.runtime, parts);
    (void)desktop.workers.sync(desktop.service, desktop.app, desktop.runtime, config);
    connected = relay::fakes::FakeRelay::wait_until([&] { return relay_double.connected(route); });
  }

  // Sends a phone event through the relay double.
  void send(relay::fakes::FakeRelay& relay_double, remote_protocol::RemoteEventPayload payload) {
    remote_protocol::RemoteEvent e{relay::fakes::test_b64url_encode(relay::fakes::test_random(16)),
                                   phone->key_id(), payload.index() >= 27 ? "device" : "s1", remote::now_ms(),
                                   std::move(payload)};
    relay_double.send(
        route, phone->seal_frame(*remote_protocol::encode_remote_event(e), e.session_id,
                                 std::string(remote_protocol::remote_event_type_name(e.payload.index())),
                                 ++sequence, 0));
  }

  std::string route;
  std::unique_ptr<velmora::fakes::TestPhone> phone;
  std::uint64_t sequence = 0;
  bool connected = false;
};

StreamRun desktop_stream_seconds() {
  Server server;
  server.add_script(stream_script());
  relay::fakes::FakeRelay relay_double;
  Desktop desktop(server, "stream");
  auto& inner = desktop.inner();
  PairedPhone paired(desktop, relay_double, 3);
  if (!paired.connected) return {};
  const std::string& route = paired.route;
  auto& phone = *paired.phone;

  // The phone opens frames as the relay gets them, on a thread of its own
  // as a phone would; the span ends once it opened the last.
  std::size_t delta_bytes = 0;
  bool done = false;
  std::vector<remote_protocol::RemoteEvent> sent;
  std::size_t read = 0;
  auto open_arrived = [&] {
    auto frames = relay_double.received_from(route, read);
    read += frames.size();
    for (const auto& frame : frames) {
      if (frame.find("relay.ciphertext") == std::string::npos) continue;
      auto plain = phone.open_frame(frame);
      if (!plain) continue;
      auto event = remote_protocol::decode_remote_event(*plain);
      if (!event) continue;
      if (auto* delta = std::get_if<ev::MessageDelta>(&event->payload)) delta_bytes += delta->delta.size();
      if (std::holds_alternative<ev::TaskCompleted>(event->payload)) done = true;
      sent.push_back(std::move(*event));
    }
    return !frames.empty();
  };
  std::atomic<bool> streaming = true;
  const auto start = SteadyClock::now();
  std::thread phone_reader([&] {
    while (streaming.load()) {
      if (!open_arrived()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  paired.send(relay_double, ev::DeviceOnline{});
  paired.send(relay_double, ev::TaskCreate{"bench", "stream"});
  // Waits on the desktop's own state (cheap to read): the task's record is
  // completed and every frame has left the window for the relay.
  auto finished = [&] {
    auto state = inner.with_state([&](remote::RemoteState& s) -> Result<bool> {
      bool completed = false;
      for (const auto& t : s.persisted.tasks) completed = completed || (t.task_id == "bench" && t.completed);
      for (const auto& dev : s.persisted.devices)
        if (dev.route_id == route && !dev.pending.empty()) return false;
      return completed;
    });
    return state.ok() && *state;
  };
  (void)relay::fakes::FakeRelay::wait_until(finished, std::chrono::minutes(10));
  streaming = false;
  phone_reader.join();
  while (open_arrived()) {
  }
  const double seconds = seconds_since(start);
  if (!done || delta_bytes != kStreamBytes) {
    std::fprintf(stderr, "stream incomplete: %zu of %zu bytes\n", delta_bytes, kStreamBytes);
    return {};
  }
  return {seconds, floor_stream_seconds(inner, route, sent, desktop.folder / "floor.json")};
}

// The same server messages, read by a bare Beast client and relayed over a
// second loopback WebSocket to a reader.
double bare_relay_seconds() {
  Server server;
  server.add_script(stream_script());
  bench::BareWebSocketSink sink;
  const auto start = SteadyClock::now();
  bench::BareWebSocketClient from, to;
  if (!from.connect(server.port(), "/ws/session/bench?agent=tamsel", "marrowgate, " + server.token()) ||
      !to.connect(sink.port(), "/") || !from.read() /* ready */ ||
      !from.write(R"({"text":"stream","type":"user_message"})"))
    return -1;
  for (;;) {
    auto m = from.read();
    if (!m || !to.write(*m)) return -1;
    if (m->find("turn_done") != std::string::npos) break;
  }
  const std::size_t received = sink.wait();
  const double seconds = seconds_since(start);
  from.close();
  return received > kStreamBytes ? seconds : -1;
}

void run_stream() {
  // Interleaved runs; medians of each figure.
  const char* env = std::getenv("TASK_BRIDGE_BENCH_RUNS");
  const int runs = env ? std::max(1, std::atoi(env)) : 3;
  std::vector<double> reference, desktop, floor, to_reference, to_floor;
  for (int i = 0; i < runs; ++i) {
    const double r = bare_relay_seconds();
    const StreamRun d = desktop_stream_seconds();
    if (r <= 0 || d.desktop <= 0 || d.floor <= 0) {
      std::printf("stream: failed\n");
      return;
    }
    reference.push_back(r);
    desktop.push_back(d.desktop);
    floor.push_back(d.floor);
    to_reference.push_back(r / d.desktop);
    to_floor.push_back(d.floor / d.desktop);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double mb = static_cast<double>(kStreamBytes) / 1e6;
  std::printf(
      "stream (%s, medians of %d): desktop %.1f MB/s, bare relay %.1f MB/s, ratio %.2fx (goal >= 0.5x); "
      "floor (seal + two saves per frame, one in flight) %.1f MB/s, ratio %.2fx (goal >= 0.8x)\n",
      std::filesystem::temp_directory_path().c_str(), runs, mb / median(desktop), mb / median(reference),
      median(to_reference), mb / median(floor), median(to_floor));
}

// ---- latency ----------------------------------------------------------------

// A bare TLS WebSocket to the relay double on a route of its own, signed as
// the desktop (no delay, whole frames, as the desktop's socket): the floor's
// way to the relay.
std::unique_ptr<relay::FloorClient> open_floor_relay(relay::fakes::FakeRelay& relay_double,
                                                     const remote::DesktopKeys& keys,
                                                     const std::string& route, const std::string& token) {
  auto headers =
      relay::sign_relay_request("GET", "/v1/connect", route, "desktop", "", token, keys.identity_seed);
  if (!headers) return nullptr;
  return relay::FloorClient::open(relay_double.port(), relay_double.ca_pem(), *headers,
                                  {.no_delay = true, .auto_fragment = false});
}

// The local agent server's socket as a bare Beast client reads it, the
// turn started.
bool open_floor_local(bench::BareWebSocketClient& client, const Server& server) {
  return client.connect(server.port(), "/ws/session/floor?agent=tamsel", "marrowgate, " + server.token()) &&
         client.read() /* ready */ && client.write(R"({"text":"latency","type":"user_message"})");
}

// Until the relay double has read `count` frames on `route`; when it read
// the last of them.
std::optional<SteadyClock::time_point> arrival(relay::fakes::FakeRelay& relay_double,
                                               const std::string& route, std::size_t count) {
  std::vector<SteadyClock::time_point> at;
  const bool arrived = relay::fakes::FakeRelay::wait_until(
      [&] { return (at = relay_double.received_at(route)).size() >= count; }, std::chrono::seconds(30));
  if (!arrived) return std::nullopt;
  return at[count - 1];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// An immediate event (the server's tool_started, which goes out at once as
// tool.started) from the moment the local server is let to write it until
// the relay double has read its frame, against the floor: a bare client of
// a second stand-in reads the same message and seals, saves (the same state
// store, with the frame waiting) and writes the frame to the relay itself.
// Runs interleaved, each event starting from an empty window; p50s.
void run_latency() {
  const char* env = std::getenv("TASK_BRIDGE_BENCH_EVENTS");
  const int events = env ? std::max(1, std::atoi(env)) : 200;
  Server::Script script{Server::ready(), Server::expect()};
  for (int i = 0; i < events; ++i) {
    script.push_back(Server::gate());
    script.push_back(Server::event("tool_started", R"({"name":"bench_tool"})"));
  }
  script.push_back(Server::gate());
  script.push_back(Server::event("turn_done"));
  Server server, floor_server;
  server.add_script(script);
  floor_server.add_script(script);
  relay::fakes::FakeRelay relay_double;
  Desktop desktop(server, "latency");
  auto& inner = desktop.inner();
  PairedPhone paired(desktop, relay_double, 3);
  const std::string& route = paired.route;
  auto quiet = [&] {
    auto state = inner.with_state([&](remote::RemoteState& s) -> Result<bool> {
      for (const auto& dev : s.persisted.devices)
        if (dev.route_id == route) return dev.pending.empty();
      return false;
    });
    return state.ok() && *state;
  };
  paired.send(relay_double, ev::DeviceOnline{});
  paired.send(relay_double, ev::TaskCreate{"bench", "latency"});
  if (!paired.connected || !server.wait_until([&] { return !server.received().empty(); }) ||
      !relay::fakes::FakeRelay::wait_until(quiet)) {
    std::printf("latency: failed to start\n");
    return;
  }

  // The floor's route, state store and device (with the phone's key learnt).
  remote::Key32 k{};
  k.fill(4);
  const std::string floor_route = remote::b64url_encode(k);
  const std::string token = relay::fakes::test_b64url_encode(relay::fakes::test_random(32));
  const auto desktop_public = remote::ed25519_public_key(inner.keys());
  relay_double.add_route(floor_route, token,
                         relay::fakes::TestBytes(desktop_public.begin(), desktop_public.end()));
  std::unique_ptr<relay::FloorClient> to_relay;
  bench::BareWebSocketClient from_server;
  remote::PersistedRemoteState state = state_copy(inner);
  remote::PersistedDevice* device = device_of(state, route);
  std::filesystem::create_directories(desktop.folder / "floor");
  auto floor_store = remote::make_file_state_store(desktop.folder / "floor" / "remote.json");
  if (!device || !(to_relay = open_floor_relay(relay_double, inner.keys(), floor_route, token)) ||
      !open_floor_local(from_server, floor_server)) {
    std::printf("latency: the floor failed to start\n");
    return;
  }
  const std::string key_id = outbox::desktop_key_id(inner);
  auto floor_event = [&]() -> bool {
    auto text = from_server.read();
    if (!text) return false;
    auto local = local_agent::read_local_event(*text);
    if (!local || local->type != "tool_started") return false;
    auto event =
        outbox::new_local_event(key_id, "s1", ev::ToolStarted{"bench", "call_1", "bench_tool", "{}"});
    if (!event) return false;
    const std::uint64_t sequence = device->next_outgoing_sequence;
    auto sealed =
        remote::seal_envelope(inner.keys(), *device, sequence, device->last_incoming_sequence, *event);
    if (!sealed) return false;
    auto frame = remote_protocol::encode_relay_frame(remote_protocol::RelayFrame(
        remote_protocol::RelayCiphertext{sealed->message_id, sealed->sequence, sealed->ack, sealed->sent_at,
                                         sealed->nonce, sealed->ciphertext}));
    if (!frame) return false;
    device->pending = {{sequence, *frame}};
    device->next_outgoing_sequence = sequence + 1;
    if (!floor_store->save_remote_state_file(state).ok()) return false;
    return to_relay->send(*frame);
  };

  std::vector<double> ours, floor;
  auto ms_since = [](SteadyClock::time_point start, SteadyClock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
  };
  for (int i = 0; i < events; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0)) {
        const std::size_t seen = relay_double.received_at(route).size();
        const auto start = SteadyClock::now();
        server.open_gate();
        auto at = arrival(relay_double, route, seen + 1);
        if (!at || !relay::fakes::FakeRelay::wait_until(quiet)) {
          std::printf("latency: an event did not arrive\n");
          return;
        }
        ours.push_back(ms_since(start, *at));
      } else {
        const std::size_t seen = relay_double.received_at(floor_route).size();
        const auto start = SteadyClock::now();
        floor_server.open_gate();
        if (!floor_event()) {
          std::printf("latency: the floor failed\n");
          return;
        }
        auto at = arrival(relay_double, floor_route, seen + 1);
        const auto accepted = to_relay->read();
        if (!at || !accepted) {
          std::printf("latency: a floor frame did not arrive\n");
          return;
        }
        floor.push_back(ms_since(start, *at));
      }
    }
  }
  server.open_gate();
  floor_server.open_gate();
  const double p50 = percentile(ours, 0.5), floor_p50 = percentile(floor, 0.5);
  std::printf(
      "latency (%s, %d immediate events): local event to relay p50 %.3f ms, p90 %.3f ms; floor (read, seal, "
      "save, write directly) p50 %.3f ms, p90 %.3f ms; ratio %.2fx (goal <= 1.2x)\n",
      std::filesystem::temp_directory_path().c_str(), events, p50, percentile(ours, 0.9), floor_p50,
      percentile(floor, 0.9), p50 / floor_p50);
}

// ---- idle -------------------------------------------------------------------

void run_idle() {
  constexpr int kRoutes = 8, kTasksPerRoute = 4;
  constexpr auto kWindow = std::chrono::seconds(5);
  Server server;
  server.add_script({Server::ready(), Server::expect(), Server::hold()});
  Desktop desktop(server, "idle");
  auto& inner = desktop.inner();
  auto bridge = task_bridge::make_remote_task_bridge(desktop.service->inner(), desktop.app, desktop.runtime);
  const auto routes = bench::add_online_routes(inner, desktop.app, kRoutes);
  auto wake = std::make_shared<bench::NoWake>();
  std::vector<task_bridge::RouteTasks> tasks(kRoutes);

  const double idle_start = bench::process_cpu_seconds();
  std::this_thread::sleep_for(kWindow);
  const double idle_cpu = bench::process_cpu_seconds() - idle_start;

  for (int r = 0; r < kRoutes; ++r) {
    for (int t = 0; t < kTasksPerRoute; ++t) {
      task_bridge::RouteContext ctx{routes[static_cast<std::size_t>(r)], *wake,
                                    tasks[static_cast<std::size_t>(r)], wake};
      remote_protocol::RemoteEvent e{remote::b64url_encode(std::span<const std::uint8_t>(
                                         reinterpret_cast<const std::uint8_t*>("0123456789abcdef"), 16)),
                                     "phone", "s1", remote::now_ms(),
                                     ev::TaskCreate{"t" + std::to_string(t), "wait"}};
      (void)bridge->dispatch_remote_event(ctx, std::move(e));
    }
  }
  (void)server.wait_until([&] { return server.received().size() == kRoutes * kTasksPerRoute; },
                          std::chrono::seconds(30));
  const double busy_start = bench::process_cpu_seconds();
  std::this_thread::sleep_for(kWindow);
  const double busy_cpu = bench::process_cpu_seconds() - busy_start;
  server.release();

  const double per_task =
      (busy_cpu - idle_cpu) / (kRoutes * kTasksPerRoute) / std::chrono::duration<double>(kWindow).count();
  std::printf(
      "idle: %d waiting tasks; idle process %.4f s CPU, with tasks %.4f s CPU over %lld s; "
      "%.4f%% of one core per task (goal <= 0.1%%)\n",
      kRoutes * kTasksPerRoute, idle_cpu, busy_cpu, static_cast<long long>(kWindow.count()), per_task * 100);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode.empty() || mode == "stream") velmora::run_stream();
  if (mode.empty() || mode == "latency") velmora::run_latency();
  if (mode.empty() || mode == "idle") velmora::run_idle();
  return 0;
}
