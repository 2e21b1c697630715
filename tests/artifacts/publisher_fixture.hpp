// A Remote service paired with one phone, the local agent server stand-in
// serving a session's files and the TLS relay double with its artifact
// store, for the publication tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent_server_files.hpp"
#include "agent_server_standin.hpp"
#include "fake_relay.hpp"
#include "fake_relay_artifacts.hpp"
#include "remote_fakes.hpp"
#include "temp_dir.hpp"
#include "test_phone.hpp"
#include "velmora/relay/relay_https.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::artifacts::testing {

// This id is the session whose files AgentServerFiles serves.
inline constexpr const char* kLocalSession = "local-session-1";

// Points the system's temporary folder at `dir` for the object's life. Made
// before any server thread starts, so no thread reads the variable meanwhile.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const std::filesystem::path& dir) {
    if (const char* old = getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (old_) setenv("TMPDIR", old_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  // Empty when TMPDIR was unset before, so the destructor unsets it instead of restoring a value.
  std::optional<std::string> old_;
};

// Members are built in declaration order, so folder, tmp and the TMPDIR override exist before the
// server and relay start their threads. They are destroyed in reverse, so TMPDIR is restored only
// after those are gone.
class PublisherFixture {
 public:
  // Setup loads the remote service with an in-memory secret store and builds a relay client that
  // trusts the relay double's CA. It then pairs a test phone by writing its device record straight
  // into persisted state, shares a capability token between desktop and relay, and routes the
  // relay's HTTP to the artifact store. Any failure throws, because a constructor cannot return a
  // Status.
  explicit PublisherFixture(std::string api_token = "0123456789abcdef") : server(std::move(api_token)) {
    secrets = std::make_shared<remote::fakes::MemorySecretStore>();
    const remote::LocalDeviceMetadata metadata{server.ws_base(), server.token(), "Test PC", "windows",
                                               "0.1.15"};
    remote::RemoteServiceParts parts;
    parts.secret_store = secrets;
    auto loaded = remote::load_remote_service(metadata, folder.path() / "remote.json", parts);
    if (!loaded.ok()) throw std::runtime_error(loaded.error());
    service = std::move(*loaded);
    relay_client = std::make_shared<const relay::RelayHttpsClient>(
        relay::RelayEndpoint{"127.0.0.1", relay.port(), relay.ca_pem()});

    // The fixed fills make the phone's keys, and so every run, deterministic.
    phone_seed.fill(3);
    phone_exchange.fill(7);
    route_id = remote::b64url_encode(remote::Key32{[] {
      remote::Key32 k{};
      k.fill(53);
      return k;
    }()});
    phone =
        std::make_unique<fakes::TestPhone>(phone_seed, phone_exchange, route_id,
                                           remote::b64url_encode(remote::ed25519_public_key(inner().keys())),
                                           remote::b64url_encode(remote::x25519_public_key(inner().keys())));
    remote::PersistedDevice d;
    d.route_id = route_id;
    d.peer_identity_public_key = phone->identity_key();
    d.peer_exchange_public_key = phone->exchange_key();
    d.peer_key_id = phone->key_id();
    d.paired_at_ms = 1'700'000'000'000;
    // Pairing is recorded by pushing the device into persisted state through update, not by a
    // pairing exchange.
    auto added = inner().update<void>([&](remote::PersistedRemoteState& s) -> Status {
      s.devices.push_back(d);
      return success();
    });
    if (!added.ok()) throw std::runtime_error(added.error());
    // The same random token is stored as the desktop's capability secret and registered on the
    // relay's route, so the relay accepts the desktop's requests for it.
    const std::string token = relay::fakes::test_b64url_encode(relay::fakes::test_random(32));
    if (!inner().protected_storage().store_capability_secret(route_id, remote::CapabilitySecret(token)).ok())
      throw std::runtime_error("capability");
    // The relay is given the desktop's identity public key, derived from its identity seed.
    relay.add_route(route_id, token, relay::fakes::test_ed25519_public(inner().keys().identity_seed));
    files.install(server);
    relay.set_http_handler(store.handler());
  }
  remote::RemoteInner& inner() { return *service->inner(); }

  // The artifact as the phone gets it: the stored file opened with the event.
  std::optional<std::string> open_on_phone(const remote_protocol::event::ArtifactCreated& created,
                                           const std::string& remote_session_id) const {
    // The first stored upload whose artifact id matches the event is handed to the phone with the
    // event's fields as context. Nullopt means nothing with that id was stored.
    for (const auto& s : store.stored()) {
      if (s.artifact_id != created.artifact_id) continue;
      return phone->open_artifact(s.bytes,
                                  {remote_session_id, created.task_id, created.artifact_id, created.file_name,
                                   created.media_type, created.sha256, created.size, created.expires_at});
    }
    return std::nullopt;
  }

  // tmp is the folder TMPDIR points at, so an empty tmp means the publisher left no temporary
  // files behind.
  bool no_temporary_files() const { return std::filesystem::is_empty(tmp.path()); }

  test::TempDir folder;
  test::TempDir tmp;
  TmpdirOverride tmpdir{tmp.path()};
  velmora::testing::AgentServerStandin server;
  velmora::testing::AgentServerFiles files{kLocalSession};
  relay::fakes::FakeRelay relay;
  relay::fakes::RelayArtifactStore store;
  std::shared_ptr<remote::fakes::MemorySecretStore> secrets;
  std::shared_ptr<remote::RemoteService> service;
  std::shared_ptr<const relay::RelayHttpsClient> relay_client;  // to the relay double
  remote::Key32 phone_seed{}, phone_exchange{};
  std::string route_id;
  std::unique_ptr<fakes::TestPhone> phone;
};

}  // namespace velmora::artifacts::testing
