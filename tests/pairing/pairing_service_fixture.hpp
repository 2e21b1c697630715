// A Remote service over remote.json in a temporary folder, an in-memory
// secret store and a manual clock, for the confirmation and revocation tests.
// Phones' keys are made with the tests' own OpenSSL code.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "fake_relay.hpp"
#include "relay_test_crypto.hpp"
#include "remote_fakes.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/remote_state/protected_storage.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing::testing {

namespace rf = relay::fakes;

// A phone's identity as the relay reports it.
struct TestPhone {
  // The key id is derived the same way as desktop_key_id below.
  std::string public_key;  // base64url of 32 bytes
  std::string key_id;      // base64url of the first 16 bytes of its SHA-256
  // The seed is 32 copies of seed_byte, so each byte value always gives the same phone and
  // different bytes give different keys.
  static TestPhone make(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    const auto pub = rf::test_ed25519_public(seed);
    const auto digest = rf::test_sha256(std::string(pub.begin(), pub.end()));
    return {rf::test_b64url_encode(pub), rf::test_b64url_encode(digest.data(), 16)};
  }
};

// The byte is offset by 100 and wraps as a uint8_t, e.g. 1 gives 32 bytes of 101 and 200 gives 32
// bytes of 44.
inline std::string test_route_id(std::uint8_t byte) {
  rf::TestBytes bytes(32, static_cast<std::uint8_t>(byte + 100));
  return rf::test_b64url_encode(bytes);
}

// The secrets and clock members are initialized before SetUp runs, so both exist when the service
// is loaded.
class PairingServiceTest : public ::testing::Test {
 protected:
  // The process id plus a random number keeps concurrent test processes from sharing a
  // remote.json.
  void SetUp() override {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() /
          ("velmora-pairing-b-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    // The file store is wrapped in FlakyStateStore, which the service is loaded with, while
    // on_disk reads the file through a fresh store outside that wrapper.
    flaky =
        std::make_shared<remote::fakes::FlakyStateStore>(remote::make_file_state_store(dir / "remote.json"));
    auto loaded =
        remote::load_remote_service({"ws://127.0.0.1:1", "token", "Test PC", "windows", "0.1.15"},
                                    dir / "remote.json", remote::RemoteServiceParts{secrets, flaky, clock});
    // A fatal failure here stops SetUp, and gtest then skips the test body.
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    service = *loaded;
    // The base fixture's runtime gets no relay worker configuration; RelayPairingTest replaces it.
    remote_runtime = std::make_shared<RemoteRuntime>(service, nullptr);
  }
  // Workers are cancelled before the runtime shuts down and the folder is removed. The error_code
  // overload keeps a failed removal from throwing during teardown.
  void TearDown() override {
    if (remote_runtime) remote_runtime->workers().cancel_all();
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // This is valid only after SetUp has loaded the service.
  remote::RemoteInner& inner() { return *service->inner(); }

  std::string desktop_public_key() {
    return rf::test_b64url_encode(rf::test_ed25519_public(inner().keys().identity_seed));
  }
  std::string desktop_key_id() {
    const auto pub = rf::test_ed25519_public(inner().keys().identity_seed);
    return rf::test_b64url_encode(rf::test_sha256(std::string(pub.begin(), pub.end())).data(), 16);
  }

  // A paired phone: its device record in remote.json and its capability entry.
  std::string add_device(std::uint8_t byte, const std::string& token) {
    const TestPhone phone = TestPhone::make(byte);
    remote::PersistedDevice d;
    d.route_id = test_route_id(byte);
    d.name = "Phone " + std::to_string(byte);
    d.paired_at_ms = 1'700'000'000'000;
    d.peer_identity_public_key = phone.public_key;
    d.peer_key_id = phone.key_id;
    d.local_capability_key_id = desktop_key_id();
    EXPECT_TRUE(inner()
                    .update<void>([&](remote::PersistedRemoteState& s) -> Status {
                      s.devices.push_back(d);
                      return success();
                    })
                    .ok());
    EXPECT_TRUE(inner()
                    .protected_storage()
                    .store_capability_secret(d.route_id, remote::CapabilitySecret(token))
                    .ok());
    return d.route_id;
  }

  // Every task added this way shares remote session "session-1"; the local session id is made from
  // the task id.
  void add_task(const std::string& route_id, const std::string& task_id) {
    remote::PersistedRemoteTask t;
    t.route_id = route_id;
    t.task_id = task_id;
    t.remote_session_id = "session-1";
    t.local_session_id = "local-" + task_id;
    t.created_at_ms = 1'700'000'000'000;
    EXPECT_TRUE(inner()
                    .update<void>([&](remote::PersistedRemoteState& s) -> Status {
                      s.tasks.push_back(t);
                      return success();
                    })
                    .ok());
  }

  // A pairing in progress, optionally claimed by `phone`.
  void set_pairing(const std::string& route_id, const std::optional<TestPhone>& phone,
                   const std::string& confirm_token = rf::test_b64url_encode(rf::TestBytes(32, 7))) {
    ASSERT_TRUE(inner()
                    .with_state([&](remote::RemoteState& s) -> Status {
                      remote::ActivePairing p;
                      p.route_id = route_id;
                      p.pairing_id = rf::test_b64url_encode(rf::TestBytes(16, 9));
                      p.pairing_token = rf::test_b64url_encode(rf::TestBytes(32, 8));
                      p.desktop_confirm_token = confirm_token;
                      p.qr_svg = "<svg/>";
                      p.payload_text = "{}";
                      if (phone) p.mobile_claim = remote::MobileClaim{phone->public_key, phone->key_id};
                      p.expires_at_ms = static_cast<std::uint64_t>(clock->now_ms()) + 600'000;
                      s.active_pairing = std::move(p);
                      return success();
                    })
                    .ok());
  }

  // Each call puts the route in both the online and the busy set.
  void mark_routes(const std::string& route_id) {
    ASSERT_TRUE(inner()
                    .with_state([&](remote::RemoteState& s) -> Status {
                      s.online_routes.insert(route_id);
                      s.busy_routes.insert(route_id);
                      return success();
                    })
                    .ok());
  }

  // The result is dereferenced without a check, and the returned RemoteState is a snapshot that
  // later changes do not touch.
  remote::RemoteState memory() {
    return *inner().with_state([](remote::RemoteState& s) -> Result<remote::RemoteState> { return s; });
  }
  // This reads the file through a new store, bypassing the flaky wrapper, so it shows what was
  // actually written.
  remote::PersistedRemoteState on_disk() {
    return **remote::make_file_state_store(dir / "remote.json")->load_remote_state_file();
  }
  std::string disk_text() {
    std::ifstream in(dir / "remote.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The lookup uses the service name and the prefix plus route id; the result is nullopt when the
  // store has no entry.
  std::optional<std::string> capability_entry(const std::string& route_id) {
    return secrets->get(std::string(remote::kProtectedService),
                        std::string(remote::kCapabilityAccountPrefix) + route_id);
  }
  // Whether a fresh start would accept what is on disk and in the secret store.
  Status reloads() {
    auto again =
        remote::load_remote_service({"ws://127.0.0.1:1", "token", "Test PC", "windows", "0.1.15"},
                                    dir / "remote.json", remote::RemoteServiceParts{secrets, nullptr, clock});
    if (!again.ok()) return std::move(again).take_error();
    return success();
  }

  std::filesystem::path dir;
  std::shared_ptr<remote::fakes::MemorySecretStore> secrets =
      std::make_shared<remote::fakes::MemorySecretStore>();
  std::shared_ptr<remote::fakes::FlakyStateStore> flaky;
  // The manual clock starts at the real wall-clock milliseconds, so the expiry values it produces
  // are current timestamps.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  std::shared_ptr<remote::RemoteService> service;
  std::shared_ptr<RemoteRuntime> remote_runtime;
  remote::fakes::RecordingAppHandle app;
  Runtime runtime{2, 2};
};

// The same service talking to the relay double, for its HTTPS calls and its
// route workers alike.
class RelayPairingTest : public PairingServiceTest {
 protected:
  // The base SetUp runs first, and its runtime is then replaced by one pointing at the TLS double
  // and trusting its CA. A 2 ms backoff unit keeps retries fast.
  void SetUp() override {
    PairingServiceTest::SetUp();
    relay::RelayWorkerConfig config;
    config.endpoint = relay::RelayEndpoint{"127.0.0.1", relay.port(), relay.ca_pem()};
    config.backoff_unit = std::chrono::milliseconds(2);
    config.connect_timeout = std::chrono::milliseconds(30'000);  // TLS under ASan on a loaded machine
    config.status_timeout = std::chrono::milliseconds(30'000);
    remote_runtime = std::make_shared<RemoteRuntime>(service, nullptr, std::move(config));
  }

  // The relay's own record of a route: the token it issued and the desktop
  // key that must sign the route's requests.
  void relay_knows(const std::string& route_id, const std::string& token) {
    // The route is registered with the desktop's Ed25519 identity key, taken from the same seed
    // the service uses.
    relay.add_route(route_id, token, rf::test_ed25519_public(inner().keys().identity_seed));
  }

  // Names are kept in the request's order, including duplicates.
  static std::vector<std::string> header_names(const rf::FakeRelay::HttpRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    return names;
  }
  // Names are compared without regard to case, and the first match wins. An absent header and an
  // empty value both give an empty string.
  static std::string header(const rf::FakeRelay::HttpRequest& request, std::string_view name) {
    for (const auto& [n, value] : request.headers)
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return value;
    return {};
  }

  rf::FakeRelay relay;
};

}  // namespace velmora::pairing::testing
