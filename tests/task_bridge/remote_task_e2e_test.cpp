// A phone's task end to end: the phone (its own OpenSSL envelope code) sends
// through the TLS relay double to the desktop's route worker, the desktop runs
// the task against the stand-in local agent server, and the phone opens what
// comes back.
#include <gtest/gtest.h>

#include <fstream>

#include "agent_server_standin.hpp"
#include "relay_test_support.hpp"
#include "test_phone.hpp"
#include "velmora/relay/desktop_events.hpp"
#include "velmora/task_bridge/derived_ids.hpp"
#include "velmora/task_bridge/remote_task_bridge.hpp"

namespace velmora::task_bridge {
namespace {

using relay::fakes::FakeRelay;
using relay::testing::RelayHarness;
using Server = velmora::testing::AgentServerStandin;
namespace ev = relay::event;

class RemoteTaskEndToEnd : public ::testing::Test {
 protected:
  RemoteTaskEndToEnd() {
    route = RelayHarness::route_id_of(7);
    const auto [identity, exchange] = h.desktop_keys();
    phone.emplace(route, identity, exchange);
    h.add_route(route, phone->identity_key(), phone->key_id());
    h.config.open = nullptr;  // the real envelope both ways
    h.config.bridge = make_remote_task_bridge(h.service->inner(), h.app, h.runtime);
  }

  // The harness's service points at a dead local server; this one at ours.
  void use_server() {
    remote::LocalDeviceMetadata metadata{server.ws_base(), server.token(), "Test PC", "windows", "0.1.15"};
    remote::RemoteServiceParts parts;
    parts.secret_store = h.secrets;
    auto loaded = remote::load_remote_service(metadata, h.folder.path() / "remote.json", parts);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    h.service = std::move(*loaded);
    h.config.bridge = make_remote_task_bridge(h.service->inner(), h.app, h.runtime);
  }

  void send(relay::RemoteEventPayload payload) {
    const bool device_event = payload.index() >= 27;
    relay::RemoteEvent event{relay::fakes::test_b64url_encode(relay::fakes::test_random(16)), phone->key_id(),
                             device_event ? "device" : "session-1", remote::now_ms(), std::move(payload)};
    h.relay.send(route, phone->seal_frame(*relay::encode_remote_event(event), event.session_id,
                                          std::string(relay::remote_event_type_name(event.payload.index())),
                                          ++sequence, 0));
  }

  // Every desktop event the phone has opened, in the order the relay got them.
  std::vector<relay::RemoteEvent> opened() {
    std::vector<relay::RemoteEvent> out;
    for (const auto& text : h.relay.received(route)) {
      if (text.find("relay.ciphertext") == std::string::npos) continue;
      auto plain = phone->open_frame(text);
      EXPECT_TRUE(plain.has_value()) << "the phone could not open a desktop frame";
      if (!plain) continue;
      auto event = relay::decode_remote_event(*plain);
      EXPECT_TRUE(event.ok());
      if (event) out.push_back(std::move(*event));
    }
    return out;
  }

  std::vector<std::string> opened_types() {
    std::vector<std::string> out;
    for (const auto& e : opened()) out.emplace_back(relay::remote_event_type_name(e.payload.index()));
    return out;
  }

  bool phone_got(const std::string& type, std::size_t count = 1) {
    return FakeRelay::wait_until(
        [&] {
          auto types = opened_types();
          return static_cast<std::size_t>(std::count(types.begin(), types.end(), type)) >= count;
        },
        std::chrono::milliseconds(20'000));
  }

  Server server;
  RelayHarness h;
  std::string route;
  std::optional<velmora::fakes::TestPhone> phone;
  std::uint64_t sequence = 0;
};

TEST_F(RemoteTaskEndToEnd, TaskWithApprovalStreamsBackToThePhone) {
  use_server();
  server.add_script({
      Server::ready(),
      Server::expect(),
      Server::event("assistant_delta", R"({"text":"Looking"})"),
      Server::event("assistant_message", R"({"text":"Looking at it"})"),
      Server::event("tool_proposed", R"({"name":"shell","arguments":{"cmd":"ls"}})"),
      Server::event("permission_required", R"({"name":"shell"})"),
      Server::expect(),
      Server::event("tool_started", R"({"name":"shell"})"),
      Server::event("tool_finished", R"({"name":"shell","status":"ok"})"),
      Server::event("turn_done"),
  });
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.relay.connected(route); }));
  send(ev::DeviceOnline{});
  send(ev::TaskCreate{"task-1", "What is here?"});
  ASSERT_TRUE(phone_got("approval.required"));
  const auto events = opened();
  const auto& required = std::get<ev::ApprovalRequired>(events.back().payload);
  send(ev::ApprovalApproved{"task-1", required.approval_id, "once"});
  ASSERT_TRUE(phone_got("device.online", 2));

  EXPECT_EQ(server.received(), (std::vector<std::string>{R"({"text":"What is here?","type":"user_message"})",
                                                         R"({"decision":"once","type":"approval"})"}));
  EXPECT_EQ(opened_types(),
            (std::vector<std::string>{"device.metadata", "device.online", "device.busy", "message.delta",
                                      "message.completed", "approval.required", "tool.started",
                                      "tool.completed", "task.completed", "device.online"}));
  for (const auto& e : opened()) EXPECT_EQ(e.device_id, relay::desktop_key_id(h.inner()));

  // After a reconnection the phone repeats its task.create: nothing starts again.
  h.relay.close(route, 1012);
  ASSERT_TRUE(FakeRelay::wait_until(
      [&] { return h.relay.websocket_sessions(route) == 2 && h.relay.connected(route); }));
  send(ev::TaskCreate{"task-1", "What is here?"});
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.device(route).last_incoming_sequence == sequence; }));
  EXPECT_EQ(server.sessions().size(), 1u);

  // A frame the desktop refuses is acknowledged; the phone's next task runs.
  server.add_script({Server::ready(), Server::expect(), Server::event("turn_done")});
  send(ev::TaskCompleted{"task-1"});  // only the desktop sends this: refused when opened
  ASSERT_TRUE(FakeRelay::wait_until(
      [&] { return h.relay.websocket_sessions(route) == 3 && h.relay.connected(route); }));
  --sequence;                                           // the refused envelope never counted
  send(ev::DeviceRevoked{"desktop", phone->key_id()});  // opened, then refused by dispatch
  send(ev::DeviceOnline{});
  send(ev::TaskCreate{"task-2", "Next"});
  ASSERT_TRUE(phone_got("task.completed", 2));
}

// The desktop dies mid-task and starts again: the phone hears once that the
// task was lost, under an id that stays the same across attempts.
TEST_F(RemoteTaskEndToEnd, RestartReportsTheLostTaskOnce) {
  use_server();
  server.add_script({Server::ready(), Server::expect(), Server::hold()});
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.relay.connected(route); }));
  send(ev::DeviceOnline{});
  send(ev::TaskCreate{"task-1", "long"});
  ASSERT_TRUE(server.wait_until([&] { return server.received().size() == 1; }));
  ASSERT_TRUE(phone_got("device.busy"));

  // The state as it was on disk is all a new process would have.
  const std::string saved = [&] {
    std::ifstream in(h.folder.path() / "remote.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  relay::cancel_all_route_workers(*h.service);
  ASSERT_TRUE(FakeRelay::wait_until([&] { return !h.relay.connected(route); }));
  server.release();
  {
    std::ofstream out(h.folder.path() / "remote.json", std::ios::trunc);
    out << saved;
  }
  const std::size_t before = opened().size();
  use_server();
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(phone_got("task.failed"));
  const auto events = opened();
  std::vector<relay::RemoteEvent> failures;
  for (std::size_t i = before; i < events.size(); ++i)
    if (std::holds_alternative<ev::TaskFailed>(events[i].payload)) failures.push_back(events[i]);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(std::get<ev::TaskFailed>(failures[0].payload),
            (ev::TaskFailed{"task-1", "desktop_restarted", "The desktop restarted. Please retry the task."}));
  EXPECT_EQ(failures[0].event_id, derive_stable_event_id("desktop-restarted", route, "session-1", "task-1"));
}

}  // namespace
}  // namespace velmora::task_bridge
