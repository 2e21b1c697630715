// Route workers against a fake relay over TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <set>

#include "relay_test_support.hpp"
#include "velmora/remote_state/tasks.hpp"

namespace velmora::relay {
namespace {

using remote_protocol::RemoteEvent;
using remote_protocol::RemoteEventPayload;

using fakes::FakeRelay;
using testing::RelayHarness;
using namespace std::chrono_literals;

RemoteEvent phone_event(RemoteEventPayload payload) {
  return RemoteEvent{fakes::test_b64url_encode(fakes::test_random(16)), "phone-1", "session-1",
                     1'700'000'000'000, std::move(payload)};
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class RelayWorkerTest : public ::testing::Test {
 protected:
  // Declared before the harness: its workers report their exit while it
  // shuts down, after the test body.
  std::mutex exit_mutex;
  std::multiset<std::string> exited;
  RelayHarness h;

  void SetUp() override {
    h.config.on_exit = [this](const std::string& route) {
      std::lock_guard lock(exit_mutex);
      exited.insert(route);
    };
  }
  std::size_t exits(const std::string& route) {
    std::lock_guard lock(exit_mutex);
    return exited.count(route);
  }
  bool wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    return FakeRelay::wait_until(condition, timeout);
  }
  // Two frames in the route's window, the relay withholding its acceptance,
  // and the worker started: the first frame is in flight. The window.
  std::vector<remote::PersistedPendingFrame> first_of_two_in_flight(const std::string& route) {
    EXPECT_TRUE(h.enqueue(route, remote_protocol::event::DeviceBusy{}).ok());
    EXPECT_TRUE(h.enqueue(route, remote_protocol::event::DeviceOnline{}).ok());
    auto pending = h.device(route).pending;
    EXPECT_EQ(pending.size(), 2u);
    h.relay.set_accept_mode(FakeRelay::AcceptMode::withhold);
    EXPECT_TRUE(h.sync().ok());
    EXPECT_TRUE(wait([&] { return h.relay.received(route).size() == 1; }));
    return pending;
  }
};

TEST_F(RelayWorkerTest, SignedRequestsHeartbeatAndPresence) {
  const std::string route = h.add_route(1);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.connected(route) && h.relay.pings(route) >= 2; }));
  const auto requests = h.relay.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/routes/status");
  EXPECT_EQ(requests[1].target, "/v1/connect");
  for (const auto& r : requests) EXPECT_TRUE(r.authenticated) << r.target;

  h.relay.send(route, R"({"v":1,"type":"relay.presence","role":"desktop","state":"online","at":1})");
  h.relay.send(route, R"({"v":1,"type":"relay.presence","role":"mobile","state":"online","at":2})");
  ASSERT_TRUE(wait([&] { return remote::is_route_online(h.inner(), route); }));
  h.relay.send(route, R"({"v":1,"type":"relay.presence","role":"mobile","state":"offline","at":3})");
  ASSERT_TRUE(wait([&] { return !remote::is_route_online(h.inner(), route); }));
  EXPECT_EQ(h.relay.websocket_sessions(route), 1);
}

TEST_F(RelayWorkerTest, PendingFramesGoOneAtATimeAndSurviveARestart) {
  const std::string route = h.add_route(1);
  const auto pending = first_of_two_in_flight(route);
  ASSERT_EQ(pending.size(), 2u);
  ASSERT_EQ(h.relay.received(route).size(), 1u);
  EXPECT_EQ(h.relay.received(route)[0], pending[0].raw);
  // Heartbeats come from the loop that sends frames: two of them after the
  // first frame show that the loop went on without sending the second.
  const int pings = h.relay.pings(route);
  ASSERT_TRUE(wait([&] { return h.relay.pings(route) >= pings + 2; }));
  EXPECT_EQ(h.relay.received(route).size(), 1u) << "a second frame left before the first was accepted";

  // Restart: the stored window is sent again, unchanged.
  h.set_enabled(false);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return exits(route) == 1; }));
  h.set_enabled(true);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.received(route).size() == 2; }));
  EXPECT_EQ(h.relay.received(route)[1], pending[0].raw);

  // A repeated acceptance changes nothing; the right one moves the window.
  h.relay.send(route, R"({"v":1,"type":"relay.accepted","sequence":1})");
  ASSERT_TRUE(wait([&] { return h.relay.received(route).size() == 3; }));
  EXPECT_EQ(h.relay.received(route)[2], pending[1].raw);
  h.relay.send(route, R"({"v":1,"type":"relay.accepted","sequence":1})");
  // The relay already holds frame 2: a replay notice counts as acceptance.
  h.relay.send(route, R"({"v":1,"type":"relay.error","code":"sequence_replay"})");
  ASSERT_TRUE(wait([&] { return h.device(route).pending.empty(); }));
  EXPECT_EQ(h.device(route).last_relay_accepted_sequence, 2u);
  EXPECT_EQ(h.relay.websocket_sessions(route), 2);
}

// The next frame leaves as the acceptance is saved: when that save fails, the
// connection ends with both frames still in the window, and the next one sends
// them again from the first, which the relay answers as a replay.
TEST_F(RelayWorkerTest, AcceptanceNotSavedAsTheNextFrameLeftKeepsTheWindow) {
  const std::string route = h.add_route(1);
  const auto pending = first_of_two_in_flight(route);
  ASSERT_EQ(pending.size(), 2u);

  h.flaky->fail_saves = true;
  h.relay.send(route, R"({"v":1,"type":"relay.accepted","sequence":1})");
  ASSERT_TRUE(wait([&] { return h.relay.received(route).size() == 3; }));
  h.flaky->fail_saves = false;
  EXPECT_EQ(h.relay.received(route)[1], pending[1].raw);
  EXPECT_EQ(h.relay.received(route)[2], pending[0].raw) << "the window was not sent again from its head";
  EXPECT_EQ(h.relay.websocket_sessions(route), 2);
  EXPECT_EQ(h.device(route).pending, pending);

  h.relay.send(route, R"({"v":1,"type":"relay.error","code":"sequence_replay"})");
  ASSERT_TRUE(wait([&] { return h.relay.received(route).size() == 4; }));
  EXPECT_EQ(h.relay.received(route)[3], pending[1].raw);
  h.relay.send(route, R"({"v":1,"type":"relay.accepted","sequence":2})");
  ASSERT_TRUE(wait([&] { return h.device(route).pending.empty(); }));
  EXPECT_EQ(h.device(route).last_relay_accepted_sequence, 2u);
}

TEST_F(RelayWorkerTest, IncomingFramesInOrderDuplicatesAndGaps) {
  const std::string route = h.add_route(1);
  // Queued events are recorded but do not wake the worker: each wake-up
  // would send one more stand-alone relay.ack and blur which frame it answers.
  h.bridge->on_queue = [](const task_bridge::RouteContext&, const RemoteEvent&) {
    return Status(fail("not sent in this test"));
  };
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.connected(route); }));

  const std::string first =
      RelayHarness::phone_frame(1, 0, phone_event(remote_protocol::event::TaskCancel{"t1"}));
  h.relay.send(route, first);
  const std::string ack1 = R"({"v":1,"type":"relay.ack","ack":1})";
  ASSERT_TRUE(wait([&] { return contains(h.relay.received(route), ack1); }));
  ASSERT_EQ(h.bridge->dispatched().size(), 1u);
  EXPECT_EQ(h.device(route).last_incoming_sequence, 1u);
  EXPECT_EQ(h.device(route).peer_exchange_public_key, testing::kPhoneExchangeKey);
  // The first frame of a phone is answered with metadata and presence.
  EXPECT_TRUE(wait([&] { return h.bridge->metadata_requests() >= 1 && !h.bridge->queued().empty(); }));
  EXPECT_EQ(h.bridge->queued()[0].payload.index(),
            RemoteEventPayload(remote_protocol::event::DeviceOnline{}).index());

  // A duplicate is acknowledged again and not applied again.
  h.relay.send(route, first);
  ASSERT_TRUE(wait([&] {
    const auto r = h.relay.received(route);
    return std::count(r.begin(), r.end(), ack1) == 2;
  }));
  EXPECT_EQ(h.bridge->dispatched().size(), 1u);

  // A gap ends the connection unacknowledged; the worker reconnects.
  h.relay.send(route, RelayHarness::phone_frame(3, 0, phone_event(remote_protocol::event::TaskCancel{"t3"})));
  ASSERT_TRUE(wait([&] { return h.relay.websocket_sessions(route) == 2; }));
  EXPECT_EQ(h.device(route).last_incoming_sequence, 1u);
  EXPECT_FALSE(contains(h.relay.received(route), R"({"v":1,"type":"relay.ack","ack":3})"));
  EXPECT_EQ(h.bridge->dispatched().size(), 1u);
  EXPECT_EQ(h.relay.close_codes(route), std::vector<std::uint16_t>{1002});  // a protocol fault
}

// A failure the same frame always meets is acknowledged and dropped: the
// route goes on with the phone's next frame instead of meeting it for ever.
TEST_F(RelayWorkerTest, RefusedFrameIsAcknowledgedAndTheNextOneIsDispatched) {
  const std::string route = h.add_route(1);
  h.bridge->on_dispatch = [](const task_bridge::RouteContext&, const RemoteEvent& e) {
    if (std::holds_alternative<remote_protocol::event::TaskCancel>(e.payload))
      return Status(fail("Remote event is not accepted by desktop", ErrorKind::frame_bound));
    return success();
  };
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.connected(route); }));
  h.relay.send(route, RelayHarness::phone_frame(1, 0, phone_event(remote_protocol::event::TaskCancel{"t1"})));
  h.relay.send(
      route, RelayHarness::phone_frame(2, 0, phone_event(remote_protocol::event::TaskCreate{"t2", "hello"})));
  ASSERT_TRUE(wait([&] { return h.device(route).last_incoming_sequence == 2; }));
  // The acknowledgement may still be on its way to the relay.
  EXPECT_TRUE(
      wait([&] { return contains(h.relay.received(route), R"({"v":1,"type":"relay.ack","ack":1})"); }));
  EXPECT_EQ(h.bridge->dispatched().size(), 2u);
  EXPECT_EQ(h.relay.websocket_sessions(route), 1);
}

// A transient failure leaves the frame to the relay's next delivery; the
// same sequence failing again and again is dropped after the cap.
TEST_F(RelayWorkerTest, TransientDispatchFailureIsRedeliveredUpToTheCap) {
  const std::string route = h.add_route(1);
  std::atomic<int> failures_left{2};
  h.bridge->on_dispatch = [&](const task_bridge::RouteContext&, const RemoteEvent& e) {
    if (std::holds_alternative<remote_protocol::event::TaskCancel>(e.payload))
      return Status(fail("Remote ACK window is full", ErrorKind::window_full));
    if (failures_left.fetch_sub(1) > 0)
      return Status(fail("Remote state lock is unavailable", ErrorKind::transient));
    return success();
  };
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.connected(route); }));
  const std::string create =
      RelayHarness::phone_frame(1, 0, phone_event(remote_protocol::event::TaskCreate{"t1", "hello"}));
  for (int session = 1; session <= 3; ++session) {
    ASSERT_TRUE(
        wait([&] { return h.relay.websocket_sessions(route) == session && h.relay.connected(route); }));
    h.relay.send(route, create);  // the relay delivers it again after each reconnection
  }
  ASSERT_TRUE(wait([&] { return h.device(route).last_incoming_sequence == 1; }));
  EXPECT_EQ(h.bridge->dispatched().size(), 3u);

  const std::string cancel =
      RelayHarness::phone_frame(2, 0, phone_event(remote_protocol::event::TaskCancel{"t1"}));
  for (unsigned delivery = 1; delivery <= task_bridge::MAX_FRAME_REDELIVERIES; ++delivery) {
    const int session = 3 + static_cast<int>(delivery) - 1;
    ASSERT_TRUE(
        wait([&] { return h.relay.websocket_sessions(route) == session && h.relay.connected(route); }));
    EXPECT_EQ(h.device(route).last_incoming_sequence, 1u);
    h.relay.send(route, cancel);
  }
  ASSERT_TRUE(wait([&] { return h.device(route).last_incoming_sequence == 2; }));
  EXPECT_EQ(h.bridge->dispatched().size(), 3u + task_bridge::MAX_FRAME_REDELIVERIES);
}

// Failures as the operations make them: their texts, their kinds, and one
// rule for whether the same request may pass later, which the worker uses
// for a frame's dispatch and the task runner for its own events.
TEST(DispatchErrorClasses, KindsAreSetWhereTheErrorIsMade) {
  RelayHarness h;
  const std::string route = h.add_route(1);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(h.enqueue(route, remote_protocol::event::DeviceOnline{}).ok());
  task_bridge::RefusingTaskBridge refusing;
  task_bridge::RouteTasks tasks;
  struct NoWake final : task_bridge::OutgoingWake {
    void wake() noexcept override {}
  } wake;
  const task_bridge::RouteContext context{route, wake, tasks};
  auto gone = remote::get_device(h.inner(), "gone");
  struct Case {
    const char* text;
    Status made;
    ErrorKind kind;
    bool retry;
  };
  const std::vector<Case> cases = {
      {"Remote device is unavailable", h.enqueue("gone", remote_protocol::event::DeviceOnline{}),
       ErrorKind::unavailable, false},
      {"Remote device is unavailable", gone ? success() : Status(std::move(gone).take_error()),
       ErrorKind::unavailable, false},
      {"Remote task is unavailable", remote::complete_remote_task(h.inner(), route, "session-1", "t1"),
       ErrorKind::unavailable, false},
      {"Remote ACK window is full", h.enqueue(route, remote_protocol::event::DeviceOnline{}),
       ErrorKind::window_full, true},
      {"Remote event is not accepted by desktop", refusing.dispatch_remote_event(context, phone_event({})),
       ErrorKind::frame_bound, false},
      {"invalid Remote approval scope",
       remote_protocol::validate_remote_event(
           phone_event(remote_protocol::event::ApprovalApproved{"t1", "ap1", "always"})),
       ErrorKind::invalid, false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.made.ok()) << c.text;
    EXPECT_EQ(c.made.error(), c.text);
    EXPECT_EQ(c.made.error_kind(), c.kind) << c.text;
    EXPECT_EQ(task_bridge::is_transient_dispatch_error(c.made.error_kind()), c.retry) << c.text;
    EXPECT_EQ(retry_may_help(c.made.error_kind()), c.retry) << c.text;
  }
}

// The bridge may queue events and wake the worker while the worker is
// dispatching to it: the wake-up never blocks, even past the channel's size.
TEST_F(RelayWorkerTest, HandlerQueueingWhileDispatchingDoesNotDeadlock) {
  const std::string route = h.add_route(1);
  h.bridge->on_dispatch = [&](const task_bridge::RouteContext& ctx, const RemoteEvent&) {
    EXPECT_TRUE(h.enqueue(ctx.route_id, remote_protocol::event::TaskCompleted{"t1"}).ok());
    for (int i = 0; i < 1'000; ++i) ctx.outgoing.wake();
    return success();
  };
  h.relay.set_accept_mode(FakeRelay::AcceptMode::withhold);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.connected(route); }));
  h.relay.send(route, RelayHarness::phone_frame(1, 0, phone_event(remote_protocol::event::TaskCancel{"t1"})));
  ASSERT_TRUE(wait([&] {
    const auto r = h.relay.received(route);
    return !r.empty() && r[0].find("relay.ciphertext") != std::string::npos;
  }));
  EXPECT_EQ(h.device(route).last_incoming_sequence, 1u);
  EXPECT_EQ(h.relay.websocket_sessions(route), 1);
}

TEST_F(RelayWorkerTest, HostileInputEndsOnlyThatConnection) {
  const std::string bad = h.add_route(1);
  const std::string good = h.add_route(2);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.connected(bad) && h.relay.connected(good); }));
  // Each connection ends with a close frame: the desktop's own code, or the
  // WebSocket layer's where the message broke the WebSocket rules.
  const std::vector<std::pair<std::string, std::uint16_t>> inputs = {
      {"not json", 1002},
      {"velmora.ping", 1002},
      {"velmora.pong ", 1002},
      {std::string(300'000, 'x'), 1009},  // over the message limit
      {std::string(5'000, '[') + std::string(5'000, ']'), 1002},
      {R"({"v":1,"type":"relay.ack","ack":1,"ack2":2})", 1002},
      {"{\"v\":1,\"type\":\"relay.error\",\"code\":\"\xc3\x28\"}", 1007},  // text that is not UTF-8
      {R"({"v":1,"type":"relay.accepted","sequence":7})", 1002},           // nothing in flight
      {RelayHarness::phone_frame(1, 5, phone_event(remote_protocol::event::TaskCancel{"t1"})),
       1002},  // ack beyond what was sent
      {*remote_protocol::encode_relay_frame(
           remote_protocol::RelayFrame(testing::plain_envelope(1, 0, "{\"v\":1,\"type\":\"none\"}"))),
       1008},  // envelope without an event
  };
  int sessions = 1;
  std::vector<std::uint16_t> codes;
  for (const auto& [input, code] : inputs) {
    h.relay.send(bad, input);
    ++sessions;
    codes.push_back(code);
    ASSERT_TRUE(wait([&] { return h.relay.websocket_sessions(bad) == sessions && h.relay.connected(bad); }))
        << input.substr(0, 60);
    ASSERT_TRUE(wait([&] { return h.relay.close_codes(bad).size() == codes.size(); })) << input.substr(0, 60);
    EXPECT_EQ(h.relay.close_codes(bad).back(), code) << input.substr(0, 60);
  }
  EXPECT_EQ(h.relay.websocket_sessions(good), 1);
  EXPECT_TRUE(h.bridge->dispatched().empty());
  EXPECT_EQ(h.device(bad).last_incoming_sequence, 0u);
}

TEST_F(RelayWorkerTest, TerminalStatusAnswersForgetTheRoute) {
  for (int code : {401, 403, 410}) {
    SCOPED_TRACE(code);
    std::atomic<bool> done{false};  // outlives the harness, whose workers set it
    RelayHarness local;
    const std::string route = local.add_route(1);
    local.relay.set_status_reply(code, "{}");
    local.config.on_exit = [&](const std::string&) { done = true; };
    ASSERT_TRUE(local.sync().ok());
    ASSERT_TRUE(FakeRelay::wait_until([&] { return done.load(); }));
    EXPECT_FALSE(remote::get_device(local.inner(), route).ok());
    EXPECT_FALSE(local.inner().protected_storage().load_capability_secret(route)->has_value());
    EXPECT_EQ(local.relay.websocket_sessions(route), 0);
  }
}

TEST_F(RelayWorkerTest, OtherStatusAnswersRetryWithDoublingBackoff) {
  const std::string route = h.add_route(1);
  h.relay.set_status_reply(500, "{}");
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.backoffs_of(route).size() >= 7; }));
  const auto waits = h.backoffs_of(route);
  EXPECT_EQ(std::vector<unsigned>(waits.begin(), waits.begin() + 7),
            (std::vector<unsigned>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_TRUE(remote::get_device(h.inner(), route).ok());

  // A healthy connection resets the back-off to 1.
  h.relay.set_status_reply(404, "");  // unknown to the relay: connect as if active
  ASSERT_TRUE(wait([&] { return h.relay.connected(route) && h.relay.pings(route) >= 1; }));
  ASSERT_TRUE(wait([&] { return h.relay.pings(route) >= 2; }));  // a pong has come back by now
  const std::size_t before = h.backoffs_of(route).size();
  h.relay.close(route, 1000);
  ASSERT_TRUE(wait([&] { return h.backoffs_of(route).size() > before; }));
  EXPECT_EQ(h.backoffs_of(route)[before], 1u);
  ASSERT_TRUE(wait([&] { return h.relay.websocket_sessions(route) == 2; }));
}

TEST_F(RelayWorkerTest, InvalidStatusRepliesAreOrdinaryFailures) {
  const std::string route = h.add_route(1);
  const std::string padded_ok = R"({"protocol_version":1,"status":"active"})";
  const std::vector<std::string> bodies = {
      R"({"protocol_version":1,"status":"active","extra":0})",
      R"({"protocol_version":1.0,"status":"active"})",
      R"({"protocol_version":2,"status":"active"})",
      R"({"protocol_version":1,"status":"revoked"})",
      padded_ok + std::string(4'097 - padded_ok.size(), ' '),  // announced 4,097 bytes
  };
  h.relay.set_status_reply(200, bodies[0]);
  ASSERT_TRUE(h.sync().ok());
  for (const auto& body : bodies) {
    h.relay.set_status_reply(200, body);
    const std::size_t before = h.backoffs_of(route).size();
    ASSERT_TRUE(wait([&] { return h.backoffs_of(route).size() >= before + 2; })) << body.substr(0, 60);
  }
  EXPECT_EQ(h.relay.websocket_sessions(route), 0);
  EXPECT_TRUE(remote::get_device(h.inner(), route).ok());
  // Exactly 4,096 bytes is read and accepted.
  h.relay.set_status_reply(200, padded_ok + std::string(4'096 - padded_ok.size(), ' '));
  ASSERT_TRUE(wait([&] { return h.relay.connected(route); }));
}

TEST_F(RelayWorkerTest, RelayErrorsAndCloseCodes) {
  struct Case {
    std::string message;  // a frame, or "close:<code>"
    bool forgotten;
    bool reconnects;
    bool desktop_closes;  // with a close frame of code 1000
  };
  const Case cases[] = {
      {R"({"v":1,"type":"relay.error","code":"capability_revoked"})", true, false, true},
      {R"({"v":1,"type":"relay.error","code":"route_history_expired"})", true, false, true},
      {"close:4003", true, false, false},
      {R"({"v":1,"type":"relay.error","code":"sequence_gap"})", false, false, true},
      {R"({"v":1,"type":"relay.error","code":"rate_limited"})", false, true, true},
      {"close:1000", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::atomic<bool> done{false};  // outlives the harness, whose workers set it
    RelayHarness local;
    const std::string route = local.add_route(1);
    local.config.on_exit = [&](const std::string&) { done = true; };
    ASSERT_TRUE(local.sync().ok());
    ASSERT_TRUE(FakeRelay::wait_until([&] { return local.relay.connected(route); }));
    if (c.message.rfind("close:", 0) == 0) {
      local.relay.close(route, static_cast<std::uint16_t>(std::stoi(c.message.substr(6))));
    } else {
      local.relay.send(route, c.message);
    }
    if (c.reconnects) {
      ASSERT_TRUE(FakeRelay::wait_until([&] { return local.relay.websocket_sessions(route) == 2; }));
    } else {
      // The exit report is the worker's last act: no attempt can follow it.
      ASSERT_TRUE(FakeRelay::wait_until([&] { return done.load(); }));
      EXPECT_EQ(local.relay.websocket_sessions(route), 1);
    }
    EXPECT_EQ(!remote::get_device(local.inner(), route).ok(), c.forgotten);
    if (c.desktop_closes) {
      ASSERT_TRUE(FakeRelay::wait_until([&] { return !local.relay.close_codes(route).empty(); }));
      EXPECT_EQ(local.relay.close_codes(route)[0], 1000);
    }
  }
}

TEST_F(RelayWorkerTest, SilentRelayIsDetectedAndRetried) {
  const std::string route = h.add_route(1);
  h.relay.set_answer_pings(false);
  h.config.silence_limit = std::chrono::milliseconds(300);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.websocket_sessions(route) >= 3; }, 20s));
  const auto waits = h.backoffs_of(route);
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], 1u);
  EXPECT_EQ(waits[1], 2u);  // never healthy, so the back-off grows
}

TEST_F(RelayWorkerTest, StalledHandshakesTimeOutAndStopPromptly) {
  const std::string route = h.add_route(1);
  h.relay.set_stall_upgrade(true);
  h.config.connect_timeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.backoffs_of(route).size() >= 2; }));  // each attempt timed out
  h.workers.stop(route);
  ASSERT_TRUE(wait([&] { return exits(route) == 1; }));

  // A fresh worker with a long time-out stops at once while the upgrade hangs.
  auto connects = [&] {
    int n = 0;
    for (const auto& r : h.relay.requests()) n += r.target == "/v1/connect";
    return n;
  };
  const int before = connects();
  h.config.connect_timeout = std::chrono::milliseconds(60'000);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return connects() > before; }));  // the relay holds the upgrade request
  const auto stopped_at = std::chrono::steady_clock::now();
  h.workers.stop(route);
  ASSERT_TRUE(wait([&] { return exits(route) == 2; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 30s);  // well short of the 60 s connect time-out
}

TEST_F(RelayWorkerTest, SyncStartsAndStopsExactlyTheRightWorkers) {
  const std::string a = h.add_route(1), b = h.add_route(2), c = h.add_route(3);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.connected(a) && h.relay.connected(b) && h.relay.connected(c); }));
  EXPECT_EQ(h.workers.size(), 3u);
  ASSERT_TRUE(h.sync().ok());

  h.remove_route(b);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return exits(b) == 1; }));
  EXPECT_EQ(h.workers.size(), 2u);

  h.workers.stop(a);
  h.workers.stop(a);  // twice is harmless
  ASSERT_TRUE(wait([&] { return exits(a) == 1; }));
  ASSERT_TRUE(wait([&] { return !h.relay.close_codes(a).empty(); }));
  EXPECT_EQ(h.relay.close_codes(a), std::vector<std::uint16_t>{1000});  // stopped with the handshake

  h.set_enabled(false);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return exits(c) == 1; }));
  EXPECT_EQ(h.workers.size(), 0u);

  h.set_enabled(true);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.websocket_sessions(a) == 2 && h.relay.websocket_sessions(c) == 2; }));
  EXPECT_EQ(h.relay.websocket_sessions(b), 1);
  EXPECT_EQ(exits(a) + exits(b) + exits(c), 3u);
}

TEST_F(RelayWorkerTest, GapReportedByRelayKeepsRouteWithoutWorkerUntilResync) {
  const std::string route = h.add_route(1);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.connected(route); }));
  h.relay.send(route, R"({"v":1,"type":"relay.error","code":"sequence_gap"})");
  ASSERT_TRUE(wait([&] { return exits(route) == 1; }));
  ASSERT_NE(h.workers.find(route), nullptr);
  const auto entry = h.workers.find(route);
  ASSERT_TRUE(h.sync().ok());  // the map entry blocks a second worker
  ASSERT_NE(h.workers.find(route), nullptr);
  EXPECT_EQ(h.workers.find(route), entry) << "sync started a second worker";
  EXPECT_EQ(h.relay.websocket_sessions(route), 1);
  h.set_enabled(false);
  ASSERT_TRUE(h.sync().ok());
  h.set_enabled(true);
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(wait([&] { return h.relay.websocket_sessions(route) == 2; }));
}

TEST(RemoteTrace, WrittenWheneverTheVariableIsPresent) {
  ::setenv("VELMORA_REMOTE_TRACE", "0", 1);
  ::testing::internal::CaptureStderr();
  remote_trace("connected");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[velmora_remote_transport] connected\n");
  ::unsetenv("VELMORA_REMOTE_TRACE");
  ::testing::internal::CaptureStderr();
  remote_trace("connected");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(RouteWorkerSync, FallbackServiceNeverStartsWorkers) {
  auto service = remote::new_ephemeral_remote_service("/nonexistent/remote.json",
                                                      "protected Remote storage is unavailable",
                                                      {"ws://x", "t", "PC", "windows", "1.0"});
  remote::fakes::RecordingAppHandle app;
  Runtime runtime(1, 1);
  RouteWorkers workers;
  auto status = workers.sync(service, app, runtime);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "protected Remote storage is unavailable");
  EXPECT_EQ(workers.size(), 0u);
}

}  // namespace
}  // namespace velmora::relay
