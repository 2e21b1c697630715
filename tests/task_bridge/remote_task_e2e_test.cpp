// A phone's task end to end: the phone (its own OpenSSL envelope code) sends
// through the TLS relay double to the desktop's route worker, the desktop runs
// the task against the stand-in local agent server, and the phone opens what
// comes back.
#include <gtest/gtest.h>

#include "relay_e2e_fixture.hpp"
#include "velmora/relay/desktop_events.hpp"

namespace velmora::task_bridge {
namespace {

using Server = velmora::testing::AgentServerStandin;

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

}  // namespace
}  // namespace velmora::task_bridge
