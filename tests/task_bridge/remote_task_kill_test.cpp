// The desktop is SIGKILLed mid-task and started again on the same state
// folder: a helper process runs the route worker and the task bridge against
// the TLS relay double and the stand-in local agent server; the phone (its own
// OpenSSL envelope code) must hear once that the task was lost, under an id
// that stays the same, with nothing it already got lost or repeated.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "agent_server_standin.hpp"
#include "child_process.hpp"
#include "file_secret_store.hpp"
#include "relay_test_support.hpp"
#include "test_phone.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"
#include "velmora/task_bridge/derived_ids.hpp"

namespace velmora::task_bridge {
namespace {

using relay::fakes::FakeRelay;
using Server = velmora::testing::AgentServerStandin;
namespace ev = remote_protocol::event;
using namespace std::chrono_literals;

class Desktop : public test::ChildProcess {
 public:
  explicit Desktop(const std::vector<std::string>& args) : ChildProcess(VELMORA_TASK_KILL_CHILD, args) {}
};

class RemoteTaskKill : public ::testing::Test {
 protected:
  RemoteTaskKill() {
    // The paired phone, saved to remote.json and the shared secret file.
    remote::RemoteServiceParts parts;
    parts.secret_store = std::make_shared<relay::fakes::FileSecretStore>(folder.path() / "secrets.json");
    remote::LocalDeviceMetadata metadata{server.ws_base(), server.token(), "Test PC", "windows", "0.1.15"};
    auto service = remote::load_remote_service(metadata, folder.path() / "remote.json", parts);
    if (!service.ok()) ADD_FAILURE() << service.error();
    auto& inner = *(*service)->inner();
    auto keys = *inner.with_state([](remote::RemoteState& s) -> Result<std::pair<std::string, std::string>> {
      return std::make_pair(s.persisted.identity_public_key, s.persisted.exchange_public_key);
    });
    route = relay::testing::RelayHarness::route_id_of(7);
    phone.emplace(route, keys.first, keys.second);
    remote::PersistedDevice d;
    d.route_id = route;
    d.peer_identity_public_key = phone->identity_key();
    d.peer_key_id = phone->key_id();
    const auto desktop_identity = remote::ed25519_public_key(inner.keys());
    d.local_capability_key_id = remote::key_id_from_public_key(desktop_identity);
    d.paired_at_ms = 1'700'000'000'000;
    EXPECT_TRUE(inner
                    .update<void>([&](remote::PersistedRemoteState& s) -> Status {
                      s.devices.push_back(d);
                      return success();
                    })
                    .ok());
    const std::string token = relay::fakes::test_b64url_encode(relay::fakes::test_random(32));
    EXPECT_TRUE(
        inner.protected_storage().store_capability_secret(route, remote::CapabilitySecret(token)).ok());
    relay.add_route(route, token, relay::fakes::TestBytes(desktop_identity.begin(), desktop_identity.end()));
    const auto ca_file = folder.path() / "ca.pem";
    std::ofstream(ca_file) << relay.ca_pem();
    args = {folder.path().string(), std::to_string(relay.port()), ca_file.string(), server.ws_base(),
            server.token()};
  }

  void send(remote_protocol::RemoteEventPayload payload) {
    const bool device_event = payload.index() >= 27;
    remote_protocol::RemoteEvent event{relay::fakes::test_b64url_encode(relay::fakes::test_random(16)),
                                       phone->key_id(), device_event ? "device" : "session-1",
                                       remote::now_ms(), std::move(payload)};
    relay.send(route,
               phone->seal_frame(*remote_protocol::encode_remote_event(event), event.session_id,
                                 std::string(remote_protocol::remote_event_type_name(event.payload.index())),
                                 ++sequence, 0));
  }

  // What the phone takes from the relay: each sequence once, in order (a
  // frame sent again after a restart must be the same bytes), opened.
  struct PhoneView {
    std::vector<remote_protocol::RemoteEvent> events;
    std::string fault;
  };
  PhoneView phone_view() {
    PhoneView view;
    std::vector<std::string> frames;
    for (const auto& text : relay.received(route)) {
      auto frame = remote_protocol::decode_relay_frame(text);
      if (!frame || !std::holds_alternative<remote_protocol::RelayCiphertext>(*frame)) continue;
      const auto sequence_number = std::get<remote_protocol::RelayCiphertext>(*frame).sequence;
      if (sequence_number >= 1 && sequence_number <= frames.size()) {
        if (frames[sequence_number - 1] != text) view.fault = "a sequence was re-sent changed";
        continue;
      }
      if (sequence_number != frames.size() + 1) {
        view.fault =
            "sequence " + std::to_string(sequence_number) + " after " + std::to_string(frames.size());
        return view;
      }
      frames.push_back(text);
      auto plain = phone->open_frame(text);
      auto event = plain ? remote_protocol::decode_remote_event(*plain)
                         : Result<remote_protocol::RemoteEvent>(fail("unopened"));
      if (!event) {
        view.fault = "the phone could not open sequence " + std::to_string(sequence_number);
        return view;
      }
      view.events.push_back(std::move(*event));
    }
    return view;
  }

  template <class T>
  std::size_t count_of() {
    std::size_t n = 0;
    for (const auto& e : phone_view().events) n += std::holds_alternative<T>(e.payload) ? 1 : 0;
    return n;
  }

  // The desktop took the phone's latest frame: it acknowledged that sequence.
  bool desktop_took_latest() {
    for (const auto& text : relay.received(route)) {
      auto frame = remote_protocol::decode_relay_frame(text);
      if (frame && std::holds_alternative<remote_protocol::RelayAck>(*frame) &&
          std::get<remote_protocol::RelayAck>(*frame).ack == sequence)
        return true;
    }
    return false;
  }

  relay::testing::TempFolder folder;
  Server server;
  FakeRelay relay;
  std::string route;
  std::optional<velmora::fakes::TestPhone> phone;
  std::uint64_t sequence = 0;
  std::vector<std::string> args;
};

TEST_F(RemoteTaskKill, KilledMidTaskTheRestartReportsItOnce) {
  server.add_script({Server::ready(), Server::expect(),
                     Server::event("assistant_message", R"({"text":"Half way"})"), Server::hold()});
  std::optional<Desktop> desktop(std::in_place, args);
  ASSERT_GT(desktop->pid(), 0);
  ASSERT_TRUE(FakeRelay::wait_until([&] { return relay.connected(route); }, 60s));
  send(ev::DeviceOnline{});
  send(ev::TaskCreate{"task-1", "long"});
  // Mid-task: the local server has the task and the phone its first answer.
  ASSERT_TRUE(FakeRelay::wait_until([&] { return count_of<ev::MessageCompleted>() == 1; }, 60s));
  ASSERT_EQ(server.received().size(), 1u);
  ASSERT_TRUE(desktop->kill_now());
  const std::size_t before = phone_view().events.size();

  desktop.emplace(args);
  ASSERT_TRUE(FakeRelay::wait_until([&] { return count_of<ev::TaskFailed>() >= 1; }, 60s));
  // A frame from the phone, taken after the restart report was queued.
  send(ev::DeviceOnline{});
  ASSERT_TRUE(FakeRelay::wait_until([&] { return desktop_took_latest(); }, 60s));
  ASSERT_TRUE(desktop->kill_now());

  // A third start on the same folder reports nothing again.
  desktop.emplace(args);
  ASSERT_TRUE(FakeRelay::wait_until(
      [&] { return relay.websocket_sessions(route) == 3 && relay.connected(route); }, 60s));
  send(ev::DeviceOnline{});
  ASSERT_TRUE(FakeRelay::wait_until([&] { return desktop_took_latest(); }, 60s));

  const auto view = phone_view();
  EXPECT_EQ(view.fault, "");
  std::set<std::string> ids;
  std::vector<remote_protocol::RemoteEvent> failures;
  for (std::size_t i = 0; i < view.events.size(); ++i) {
    EXPECT_TRUE(ids.insert(view.events[i].event_id).second) << "event " << i << " delivered twice";
    if (std::holds_alternative<ev::TaskFailed>(view.events[i].payload)) {
      EXPECT_GE(i, before) << "a failure before the kill";
      failures.push_back(view.events[i]);
    }
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(std::get<ev::TaskFailed>(failures[0].payload),
            (ev::TaskFailed{"task-1", "desktop_restarted", "The desktop restarted. Please retry the task."}));
  EXPECT_EQ(failures[0].event_id, derive_stable_event_id("desktop-restarted", route, "session-1", "task-1"));
  EXPECT_EQ(count_of<ev::MessageCompleted>(), 1u);
  // No new run of the lost task was started on the local server.
  EXPECT_EQ(server.sessions().size(), 1u);
  server.release();
}

}  // namespace
}  // namespace velmora::task_bridge
