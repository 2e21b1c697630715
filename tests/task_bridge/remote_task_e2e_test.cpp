// A phone's task end to end: the phone (its own OpenSSL envelope code) sends
// through the TLS relay double to the desktop's route worker, the desktop runs
// the task against the stand-in local agent server, and the phone opens what
// comes back.
#include <gtest/gtest.h>

#include <fstream>

#include "relay_e2e_fixture.hpp"
#include "velmora/relay/desktop_events.hpp"
#include "velmora/task_bridge/derived_ids.hpp"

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
