// A Remote service with paired routes, a fake relay on 127.0.0.1 and fast
// worker timings, for the worker and connection tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fake_relay.hpp"
#include "recording_task_bridge.hpp"
#include "relay_test_crypto.hpp"
#include "remote_fakes.hpp"
#include "temp_dir.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/outbox/ack_window.hpp"
#include "velmora/relay/route_workers.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::relay::testing {

// Stand-in envelope for the loop tests: the event text itself, base64url.
// The loop only moves envelopes; their crypto is tested with the envelope.
inline remote_protocol::RelayCiphertext plain_envelope(std::uint64_t sequence, std::uint64_t ack,
                                                       const std::string& event_text) {
  // The id is 16 random bytes and the nonce 12, so repeated calls with the same event still give
  // distinct envelopes. The timestamp is fixed. The ciphertext is only the event text in
  // base64url, which config.open reverses.
  auto id = fakes::test_random(16);
  auto nonce = fakes::test_random(12);
  return remote_protocol::RelayCiphertext{
      fakes::test_b64url_encode(id),
      sequence,
      ack,
      1'700'000'000'000,
      fakes::test_b64url_encode(nonce),
      fakes::test_b64url_encode(reinterpret_cast<const std::uint8_t*>(event_text.data()), event_text.size())};
}

// config.open returns this as the phone's exchange key with every opened envelope.
inline const std::string kPhoneExchangeKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc";

using TempFolder = velmora::test::TempDir;

// Owns everything a worker test needs. The parts are a temp folder with remote.json, a fake relay,
// a RemoteService whose saves go through a flaky state store, a recording app handle and task
// bridge, a worker config aimed at the relay, and seal/open functions that pass event text through
// unencrypted. Members are built in declaration order, so folder and relay exist before the
// constructor body uses their path and port. Being destroyed in reverse order, folder outlives
// service.
class RelayHarness {
 public:
  RelayHarness() {
    secrets = std::make_shared<remote::fakes::MemorySecretStore>();
    remote::LocalDeviceMetadata metadata{"ws://127.0.0.1:1", "token", "Test PC", "windows", "0.1.15"};
    remote::RemoteServiceParts parts;
    parts.secret_store = secrets;
    flaky = std::make_shared<remote::fakes::FlakyStateStore>(
        remote::make_file_state_store(folder.path() / "remote.json"));
    parts.state_store = flaky;
    auto loaded = remote::load_remote_service(metadata, folder.path() / "remote.json", parts);
    // A load failure is only recorded with ADD_FAILURE and does not stop the constructor.
    if (!loaded.ok()) ADD_FAILURE() << loaded.error();
    service = std::move(*loaded);
    bridge = std::make_shared<task_bridge::RecordingTaskBridge>();
    config.endpoint = RelayEndpoint{"127.0.0.1", relay.port(), relay.ca_pem()};
    config.bridge = bridge;
    config.backoff_unit = std::chrono::milliseconds(2);
    config.heartbeat_period = std::chrono::milliseconds(40);
    config.silence_limit = std::chrono::milliseconds(5000);      // tests of silence set their own
    config.connect_timeout = std::chrono::milliseconds(30'000);  // TLS under ASan on a loaded machine
    config.status_timeout = std::chrono::milliseconds(30'000);
    // Encodes the event and wraps the text with plain_envelope. An encoding error is returned as
    // the error of the Result instead of an envelope.
    seal = [](const remote::PersistedDevice&, std::uint64_t seq, std::uint64_t ack,
              const remote_protocol::RemoteEvent& e) {
      auto text = remote_protocol::encode_remote_event(e);
      if (!text) return Result<remote_protocol::RelayCiphertext>(std::move(text).take_error());
      return Result<remote_protocol::RelayCiphertext>(plain_envelope(seq, ack, *text));
    };
    config.open = [](const remote::PersistedDevice&,
                     const remote_protocol::RelayCiphertext& frame) -> Result<remote::OpenedEnvelope> {
      // Reverses seal: base64url decode the ciphertext, then parse the event text.
      auto bytes = fakes::test_b64url_decode(frame.ciphertext);
      auto event = remote_protocol::decode_remote_event(std::string(bytes->begin(), bytes->end()));
      if (!event) return std::move(event).take_error();
      return remote::OpenedEnvelope{std::move(*event), kPhoneExchangeKey};
    };
    // Workers report back-offs through this callback. The mutex guards backoffs because
    // backoffs_of reads the list from the test's thread.
    config.on_backoff = [this](const std::string& route, unsigned seconds) {
      std::lock_guard lock(mutex);
      backoffs.emplace_back(route, seconds);
    };
  }

  ~RelayHarness() {
    // Workers are cancelled before the runtime they were given through sync is shut down.
    workers.cancel_all();
    runtime.shutdown();
  }

  remote::RemoteInner& inner() { return *service->inner(); }

  // The key is filled with byte + 50, so the route id differs from the phone seed filled with
  // byte. For example, byte 1 gives 32 bytes of 51. The sum is cast to uint8_t, so byte 210 gives
  // 4.
  static std::string route_id_of(std::uint8_t byte) {
    remote::Key32 k{};
    k.fill(static_cast<std::uint8_t>(byte + 50));
    return remote::b64url_encode(k);
  }

  // Pairs a phone: device record, capability secret, and the relay's record.
  std::string add_route(std::uint8_t byte) {
    // The phone's seed is 32 copies of byte, so the same byte always yields the same phone
    // identity and key id.
    remote::Key32 phone{};
    phone.fill(byte);
    const auto phone_identity = *remote::ed25519_public_key_from_seed(phone);
    return add_route(route_id_of(byte), remote::b64url_encode(phone_identity),
                     remote::key_id_from_public_key(phone_identity));
  }

  std::string add_route(const std::string& route_id, const std::string& phone_identity,
                        const std::string& phone_key_id) {
    remote::PersistedDevice d;
    d.route_id = route_id;
    d.peer_identity_public_key = phone_identity;
    d.peer_key_id = phone_key_id;
    // The key id is taken from the desktop's own Ed25519 key, the same key whose public half is
    // registered with the relay below.
    d.local_capability_key_id = remote::key_id_from_public_key(remote::ed25519_public_key(inner().keys()));
    d.paired_at_ms = 1'700'000'000'000;
    auto added = inner().update<void>([&](remote::PersistedRemoteState& s) -> Status {
      s.devices.push_back(d);
      return success();
    });
    EXPECT_TRUE(added.ok());
    // The relay receives this random 32-byte token together with the desktop's identity public
    // key. With both it can check the bearer token and the signature of requests on this route.
    const std::string token = fakes::test_b64url_encode(fakes::test_random(32));
    EXPECT_TRUE(inner()
                    .protected_storage()
                    .store_capability_secret(d.route_id, remote::CapabilitySecret(token))
                    .ok());
    relay.add_route(d.route_id, token, fakes::test_ed25519_public(inner().keys().identity_seed));
    return d.route_id;
  }

  void remove_route(const std::string& route_id) {
    auto removed = inner().update<void>([&](remote::PersistedRemoteState& s) -> Status {
      // Only the device record is erased; the capability secret and the relay's route record stay
      // in place.
      std::erase_if(s.devices, [&](const remote::PersistedDevice& d) { return d.route_id == route_id; });
      return success();
    });
    EXPECT_TRUE(removed.ok());
  }

  void set_enabled(bool enabled) {
    EXPECT_TRUE(inner()
                    .update<void>([&](remote::PersistedRemoteState& s) -> Status {
                      s.enabled = enabled;
                      return success();
                    })
                    .ok());
  }

  // The desktop's public keys as pairing hands them to a phone.
  std::pair<std::string, std::string> desktop_keys() {
    // Returns the identity and exchange public keys from persisted state, in that order.
    auto keys = inner().with_state([](remote::RemoteState& s) -> Result<std::pair<std::string, std::string>> {
      return std::make_pair(s.persisted.identity_public_key, s.persisted.exchange_public_key);
    });
    return *keys;
  }

  remote::PersistedDevice device(const std::string& route_id) {
    auto d = remote::get_device(inner(), route_id);
    EXPECT_TRUE(d.ok());
    // On failure this records a test failure and returns an empty device, so the caller can go on
    // without dereferencing an error.
    return d.ok() ? *d : remote::PersistedDevice{};
  }

  // Hands the service, app handle, runtime and config to the workers' sync. The harness owns all
  // of these, so they outlive every worker.
  Status sync() { return workers.sync(service, app, runtime, config); }

  std::vector<unsigned> backoffs_of(const std::string& route) {
    std::lock_guard lock(mutex);
    std::vector<unsigned> out;
    // Keeps the recorded order, so a test can compare the sequence of back-off seconds for one
    // route.
    for (const auto& [r, s] : backoffs)
      if (r == route) out.push_back(s);
    return out;
  }

  Status enqueue(const std::string& route_id, remote_protocol::RemoteEventPayload payload) {
    remote_protocol::RemoteEvent event{fakes::test_b64url_encode(fakes::test_random(16)), "desktop", "device",
                                       1'700'000'000'000, std::move(payload)};
    // The event gets a fresh random 16-byte id and a fixed timestamp. The outbox seals it with
    // seal, which yields the plain envelope that config.open reads back.
    return outbox::enqueue_outgoing_event(inner(), route_id, event, seal);
  }

  // A phone frame as the relay delivers it.
  static std::string phone_frame(std::uint64_t sequence, std::uint64_t ack,
                                 const remote_protocol::RemoteEvent& event) {
    // Builds the envelope with plain_envelope, as a phone's would be, then wraps it in a relay
    // frame and encodes it as the relay would send it.
    return *remote_protocol::encode_relay_frame(remote_protocol::RelayFrame(
        plain_envelope(sequence, ack, *remote_protocol::encode_remote_event(event))));
  }

  TempFolder folder;
  fakes::FakeRelay relay;
  std::shared_ptr<remote::fakes::MemorySecretStore> secrets;
  std::shared_ptr<remote::fakes::FlakyStateStore> flaky;  // remote.json's saves fail at will
  std::shared_ptr<remote::RemoteService> service;
  remote::fakes::RecordingAppHandle app;
  std::shared_ptr<task_bridge::RecordingTaskBridge> bridge;
  RelayWorkerConfig config;
  RouteWorkers workers;
  outbox::EnvelopeSealer seal;  // stand-in envelope matching config.open
  std::mutex mutex;
  std::vector<std::pair<std::string, unsigned>> backoffs;
  Runtime runtime{2, 4};
};

}  // namespace velmora::relay::testing
