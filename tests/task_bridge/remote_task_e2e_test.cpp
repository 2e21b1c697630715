// A phone's task end to end: the phone (its own OpenSSL envelope code) sends
// through the TLS relay double to the desktop's route worker, the desktop runs
// the task against the stand-in local agent server, and the phone opens what
// comes back.
#include <gtest/gtest.h>

#include "relay_e2e_fixture.hpp"
#include "velmora/outbox/desktop_events.hpp"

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
  for (const auto& e : opened()) EXPECT_EQ(e.device_id, outbox::desktop_key_id(h.inner()));

  // After a reconnection the phone repeats its task.create: nothing starts again.
  h.relay.close(route, 1012);
  ASSERT_TRUE(FakeRelay::wait_until(
      [&] { return h.relay.websocket_sessions(route) == 2 && h.relay.connected(route); }));
  send(ev::TaskCreate{"task-1", "What is here?"});
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.device(route).last_incoming_sequence == sequence; }));
  EXPECT_EQ(server.sessions().size(), 1u);

  // Frames the desktop refuses are acknowledged; the phone's next task runs.
  server.add_script({Server::ready(), Server::expect(), Server::event("turn_done")});
  send(ev::TaskCompleted{"task-1"});                    // only the desktop sends this: refused when opened
  send(ev::DeviceRevoked{"desktop", phone->key_id()});  // opened, then refused by dispatch
  send(ev::DeviceOnline{});
  send(ev::TaskCreate{"task-2", "Next"});
  ASSERT_TRUE(phone_got("task.completed", 2));
  EXPECT_EQ(h.relay.websocket_sessions(route), 2);
}

// An authentic frame whose event the desktop refuses while reading it is
// acknowledged like a handled one: the relay does not deliver it again, and
// the phone's next task runs on the same connection. The first case is the
// phone's first frame: its exchange key is learnt with the next one.
TEST_F(RemoteTaskEndToEnd, RefusedEventsAreAcknowledgedAndTheNextTaskRuns) {
  use_server();
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.relay.connected(route); }));
  auto event_of = [&](remote_protocol::RemoteEventPayload payload) {
    return remote_protocol::RemoteEvent{"event-1", phone->key_id(), "session-1", remote::now_ms(),
                                        std::move(payload)};
  };
  auto edited = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string cancel = *remote_protocol::encode_remote_event(event_of(ev::TaskCancel{"task-0"}));
  auto other_sender = event_of(ev::TaskCancel{"task-0"});
  other_sender.device_id = outbox::desktop_key_id(h.inner());
  struct Case {
    const char* what;
    std::string json, type;
  };
  const std::vector<Case> cases = {
      {"unknown type", edited(cancel, "task.cancel", "task.snooze"), "task.snooze"},
      {"newer version", edited(cancel, "\"v\":1", "\"v\":2"), "task.cancel"},
      {"not JSON", "{\"v\":1,", "task.cancel"},
      {"desktop-only type", *remote_protocol::encode_remote_event(event_of(ev::TaskCompleted{"task-0"})),
       "task.completed"},
      {"another sender", *remote_protocol::encode_remote_event(other_sender), "task.cancel"},
      {"content too long",
       *remote_protocol::encode_remote_event(event_of(ev::TaskCreate{"task-0", std::string(32'769, 'x')})),
       "task.create"},
      {"approval scope",
       *remote_protocol::encode_remote_event(event_of(ev::ApprovalApproved{"task-0", "ap-1", "always"})),
       "approval.approved"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    server.add_script({Server::ready(), Server::expect(), Server::event("turn_done")});
    h.relay.send(route, phone->seal_frame(cases[i].json, "session-1", cases[i].type, ++sequence, 0));
    if (i == 0) send(ev::DeviceOnline{});
    send(ev::TaskCreate{"task-" + std::to_string(i + 1), "Go"});
    ASSERT_TRUE(phone_got("task.completed", i + 1));
    EXPECT_EQ(h.device(route).last_incoming_sequence, sequence);
  }
  EXPECT_EQ(server.sessions().size(), cases.size());
  EXPECT_EQ(h.device(route).peer_exchange_public_key, phone->exchange_key());
  EXPECT_EQ(h.relay.websocket_sessions(route), 1);
  EXPECT_TRUE(h.relay.close_codes(route).empty());
}

}  // namespace
}  // namespace velmora::task_bridge
