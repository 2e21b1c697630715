// The desktop's task bridge against the stand-in local agent server, without
// a relay: events are sealed as plain text into the route's window, read back
// (and accepted, so the window never fills) by the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <span>

#include "agent_server_standin.hpp"
#include "remote_fakes.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/outbox/ack_window.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/remote_state/state_store.hpp"
#include "velmora/remote_state/tasks.hpp"
#include "velmora/task_bridge/remote_task_bridge.hpp"

namespace velmora::task_bridge::testing {

using velmora::testing::AgentServerStandin;
namespace ev = remote_protocol::event;

inline std::string b64(std::string_view text) {
  return remote::b64url_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Seals an event as its own text: the window's bookkeeping is real, the
// envelope crypto is tested with the envelope.
inline outbox::EnvelopeSealer plain_sealer() {
  return [](const remote::PersistedDevice&, std::uint64_t seq, std::uint64_t ack,
            const remote_protocol::RemoteEvent& e) -> Result<remote_protocol::RelayCiphertext> {
    auto text = remote_protocol::encode_remote_event(e);
    if (!text) return std::move(text).take_error();
    return remote_protocol::RelayCiphertext{b64(std::string(16, 'm')), seq,       ack, 1'700'000'000'000,
                                            b64(std::string(12, 'n')), b64(*text)};
  };
}

// Counts the route's wake-ups and the page events: each sealed event rings
// the first, each route presence change the second, so tests wait on those.
class Signal {
 public:
  void ring() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void wait_past(int seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return count_ > seen; });
  }
  // Waits until `condition` holds, checking after every ring.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const int seen = count();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      wait_past(seen, deadline);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// remote.json's store, watched: every good save rings the signal, so tests
// wait on state changes too, and is shown to the test's hook when one is set.
class WatchedStore final : public remote::RemoteStateStore {
 public:
  using Hook = std::function<void(const remote::PersistedRemoteState&)>;
  WatchedStore(std::shared_ptr<remote::RemoteStateStore> inner, Signal& signal)
      : inner_(std::move(inner)), signal_(signal) {}
  Result<std::optional<remote::PersistedRemoteState>> load_remote_state_file() override {
    return inner_->load_remote_state_file();
  }
  Status save_remote_state_file(const remote::PersistedRemoteState& state) override {
    auto saved = inner_->save_remote_state_file(state);
    if (!saved) return saved;
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(state);
    signal_.ring();
    return saved;
  }
  void on_save(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::shared_ptr<remote::RemoteStateStore> inner_;
  Signal& signal_;
  std::mutex mutex_;
  Hook hook_;
};

// The event a frame sealed by `plain_sealer` carries.
inline Result<remote_protocol::RemoteEvent> plain_event(const std::string& raw) {
  auto decoded = remote_protocol::decode_relay_frame(raw);
  if (!decoded) return std::move(decoded).take_error();
  const auto* cipher = std::get_if<remote_protocol::RelayCiphertext>(&*decoded);
  if (!cipher) return fail("not a relay.ciphertext frame");
  auto bytes = remote::b64url_decode(cipher->ciphertext);
  if (!bytes) return fail("invalid ciphertext");
  return remote_protocol::decode_remote_event(std::string(bytes->begin(), bytes->end()));
}

class CountingWake final : public OutgoingWake {
 public:
  explicit CountingWake(Signal& signal) : signal_(signal) {}
  void wake() noexcept override { signal_.ring(); }

 private:
  Signal& signal_;
};

class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture() : BridgeFixture(TaskBridgeTiming{}) {}
  explicit BridgeFixture(TaskBridgeTiming timing) {
    // Page events wake the waits as outgoing frames do.
    app.on_emit = [this](std::string_view, const json::Value&) {
      signal.ring();
      return success();
    };
    std::random_device rd;
    folder = std::filesystem::temp_directory_path() /
             ("velmora-bridge-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(folder);
    remote::LocalDeviceMetadata metadata{server.ws_base(), server.token(), "Test PC", "windows", "0.1.15"};
    remote::RemoteServiceParts service_parts;
    service_parts.secret_store = std::make_shared<remote::fakes::MemorySecretStore>();
    service_parts.clock = clock;
    store = std::make_shared<WatchedStore>(remote::make_file_state_store(folder / "remote.json"), signal);
    service_parts.state_store = store;
    auto loaded = remote::load_remote_service(metadata, folder / "remote.json", service_parts);
    if (!loaded.ok()) ADD_FAILURE() << loaded.error();
    service = std::move(*loaded);
    route = add_device("phone-route");
    remote::set_route_online(inner(), route, true, app);
    if (timing.online_poll == TaskBridgeTiming{}.online_poll)
      timing.online_poll = std::chrono::milliseconds(20);
    TaskBridgeParts parts;
    parts.seal = plain_sealer();
    parts.timing = timing;
    parts.probe = [this](const LocalSessionLoad& load) {
      {
        std::lock_guard lock(load_mutex);
        peak_load.queued_bytes = std::max(peak_load.queued_bytes, load.queued_bytes);
        peak_load.proposed_bytes = std::max(peak_load.proposed_bytes, load.proposed_bytes);
        peak_load.reader_waiting = peak_load.reader_waiting || load.reader_waiting;
      }
      signal.ring();
    };
    bridge = make_remote_task_bridge(service->inner(), app, runtime, parts);
  }

  ~BridgeFixture() override {
    tasks.clear();  // closes the command channels: runners end
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  remote::RemoteInner& inner() { return *service->inner(); }

  std::string add_device(const std::string& name) {
    remote::Key32 route_key{};
    for (std::size_t i = 0; i < name.size() && i < route_key.size(); ++i)
      route_key[i] = static_cast<std::uint8_t>(name[i]);
    remote::PersistedDevice d;
    d.route_id = remote::b64url_encode(route_key);
    d.peer_identity_public_key = b64(std::string(32, 'p'));
    d.peer_key_id = b64(std::string(16, 'k'));
    d.peer_exchange_public_key = b64(std::string(32, 'x'));
    d.local_capability_key_id = remote::key_id_from_public_key(remote::ed25519_public_key(inner().keys()));
    d.paired_at_ms = 1'700'000'000'000;
    EXPECT_TRUE(inner()
                    .update<void>([&](remote::PersistedRemoteState& s) -> Status {
                      s.devices.push_back(d);
                      return success();
                    })
                    .ok());
    return d.route_id;
  }

  RouteContext context() { return RouteContext{route, *wake, tasks, wake}; }

  Status dispatch(remote_protocol::RemoteEventPayload payload, const std::string& session = "session-1") {
    remote_protocol::RemoteEvent event{b64(std::string(16, 'e')), "phone", session, 1'700'000'000'000,
                                       std::move(payload)};
    return bridge->dispatch_remote_event(context(), std::move(event));
  }

  // Every event sealed so far, oldest first; accepted, so the window drains.
  std::vector<remote_protocol::RemoteEvent> drain() {
    auto device = remote::get_device(inner(), route);
    if (!device) return events;
    for (const auto& frame : device->pending) {
      auto event = plain_event(frame.raw);
      EXPECT_TRUE(event.ok()) << (event.ok() ? "" : event.error());
      if (event) events.push_back(std::move(*event));
      EXPECT_TRUE(outbox::accept_relay_sequence(inner(), route, frame.sequence).ok());
    }
    return events;
  }

  template <class T>
  std::vector<T> drained_of() {
    std::vector<T> out;
    for (const auto& e : drain())
      if (auto* p = std::get_if<T>(&e.payload)) out.push_back(*p);
    return out;
  }

  // Waits until an event of type T has been sealed; true when it has.
  template <class T>
  bool wait_for(std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
    return signal.wait_until([&] { return drained_of<T>().size() >= count; }, timeout);
  }

  // For state that changes without a wake-up: checked until it holds.
  bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      signal.wait_past(signal.count(), std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    }
    return true;
  }

  std::optional<remote::PersistedRemoteTask> task_record(const std::string& task_id,
                                                         const std::string& session = "session-1") {
    auto found =
        inner().with_state([&](remote::RemoteState& s) -> Result<std::optional<remote::PersistedRemoteTask>> {
          for (const auto& t : s.persisted.tasks)
            if (t.route_id == route && t.task_id == task_id && t.remote_session_id == session)
              return std::optional(t);
          return std::optional<remote::PersistedRemoteTask>{};
        });
    return found ? *found : std::nullopt;
  }

  // The most the local task sessions have held at once.
  LocalSessionLoad peak() {
    std::lock_guard lock(load_mutex);
    return peak_load;
  }

  std::filesystem::path folder;
  std::mutex load_mutex;
  LocalSessionLoad peak_load;
  // The Remote state's clock (prompt deadlines); starts at the real time so
  // events it dates pass the event checks.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(SystemClock::instance().now_ms());
  AgentServerStandin server;
  std::shared_ptr<remote::RemoteService> service;
  Signal signal;
  std::shared_ptr<WatchedStore> store;
  velmora::fakes::FakeAppHandle app;
  std::string route;
  std::shared_ptr<CountingWake> wake = std::make_shared<CountingWake>(signal);
  RouteTasks tasks;
  std::vector<remote_protocol::RemoteEvent> events;
  Runtime runtime{2, 4};
  std::shared_ptr<TaskBridge> bridge;
};

}  // namespace velmora::task_bridge::testing
