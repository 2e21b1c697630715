// The live connection's decisions without a socket: inputs and device
// snapshots in, the actions the connection performs out; and the worker
// loop's stages.
#include "route_step.hpp"

#include <gtest/gtest.h>

#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::relay::detail {
namespace {

using remote_protocol::RelayAccepted;
using remote_protocol::RelayAck;
using remote_protocol::RelayCiphertext;
using remote_protocol::RelayError;

using namespace std::chrono_literals;

// A device record with its window cut to its first two frames, as the step
// sees it.
struct Window {
  std::uint64_t last_incoming = 0;
  std::uint64_t last_peer_ack = 0;
  std::uint64_t next_outgoing = 1;
  std::uint64_t relay_accepted = 0;
  std::uint64_t head = 0;          // the first pending frame's sequence; 0: none
  std::uint64_t second = 0;        // the second's; 0: none
  const char* peer_key = "phone";  // the phone's exchange key; null: none learnt yet
};

remote::PersistedDevice device_of(const Window& w) {
  remote::PersistedDevice d;
  d.route_id = "route";
  d.last_incoming_sequence = w.last_incoming;
  d.last_peer_ack = w.last_peer_ack;
  d.next_outgoing_sequence = w.next_outgoing;
  d.last_relay_accepted_sequence = w.relay_accepted;
  for (std::uint64_t s : {w.head, w.second})
    if (s) d.pending.push_back({s, "frame " + std::to_string(s)});
  if (w.peer_key) d.peer_exchange_public_key = w.peer_key;
  return d;
}

RouteInput ciphertext(std::uint64_t sequence, std::uint64_t ack) {
  return route_in::Frame{RelayCiphertext{"id", sequence, ack, 1, "nonce", "sealed"}};
}

std::string describe_all(const RouteActions& actions) {
  std::string out;
  for (const auto& a : actions) out += (out.empty() ? "" : " ") + describe(a);
  return out;
}

TEST(RouteStep, InputsToActions) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const RouteView idle{};
  const RouteView flying3{3, false};
  const RouteView flying3_restart{3, true};
  // Two frames sent (1 and 2), the relay holds 1, frame 2 in the window; five
  // frames taken from the phone, which acknowledged 1.
  const Window open{5, 1, 3, 1, 2};
  const Window empty{5, 1, 3, 2, 0};
  // Frames 3 and 4 saved, 3 in flight; and the same window with a gap.
  const Window two_saved{5, 1, 5, 2, 3, 4};
  const Window two_apart{5, 1, 6, 2, 3, 5};
  // Frame 2 pending and no frame taken from the phone yet.
  const Window new_phone{0, 0, 3, 1, 2, 0, nullptr};
  // New incoming frames, after the checks: 6 and 7 acknowledge what the
  // phone acknowledged before, 6+ the frame sent since; 1 is a new phone's first.
  const RelayCiphertext f6{"id", 6, 1, 1, "nonce", "sealed"};
  const RelayCiphertext f6_acks_2{"id", 6, 2, 1, "nonce", "sealed"};
  const RelayCiphertext f7{"id", 7, 1, 1, "nonce", "sealed"};
  const RelayCiphertext first{"id", 1, 0, 1, "nonce", "sealed"};
  const unsigned cap = task_bridge::MAX_FRAME_REDELIVERIES;
  const RouteView failed6{std::nullopt, false, {6, 1}};
  const RouteView failed6_before_cap{std::nullopt, false, {6, cap - 1}};
  const RouteView failed6_at_cap{std::nullopt, false, {6, cap}};
  struct Case {
    const char* name;
    RouteView view;
    std::optional<Window> window;  // none: the record could not be read
    RouteInput input;
    std::string actions;
  };
  const Case cases[] = {
      {"opening", idle, open, route_in::Opening{}, "fail_restart_tasks push metadata"},
      {"opening, new phone", idle, new_phone, route_in::Opening{}, "fail_restart_tasks push"},
      {"opening, record unreadable", idle, {}, route_in::Opening{}, "fail_restart_tasks push"},
      {"stop", idle, {}, route_in::Stop{}, "end:normal"},
      {"heartbeat in time", idle, {}, route_in::HeartbeatDue{t0 + 5s, t0, 5s, 1s}, "next_tick ping"},
      {"heartbeat after silence",
       idle,
       {},
       route_in::HeartbeatDue{t0 + 5001ms, t0, 5s, 1s},
       "trace:heartbeat_timeout end:normal"},
      {"wake-up", idle, {}, route_in::Wake{}, "push"},
      {"stream ended", idle, {}, route_in::StreamEnded{}, "trace:stream_ended peer_ended"},
      {"socket error", idle, {}, route_in::SocketFailed{}, "trace:socket_error peer_ended"},
      {"closed without code", idle, {}, route_in::PeerClosed{0}, "trace:closed:none peer_ended"},
      {"closed normally", idle, {}, route_in::PeerClosed{1000}, "trace:closed:Normal peer_ended"},
      {"closed 4003",
       idle,
       {},
       route_in::PeerClosed{4003},
       "fate:forget trace:closed:Library(4003) peer_ended"},
      {"binary", idle, {}, route_in::Binary{}, ""},
      {"ping or pong control frame", idle, {}, route_in::ControlFrame{}, "healthy"},
      {"pong", idle, {}, text_input("velmora.pong"), "trace:heartbeat_pong healthy"},
      {"pong with a space",
       idle,
       {},
       text_input("velmora.pong "),
       "trace:invalid_relay_frame end:protocol_fault"},
      {"ping from the relay",
       idle,
       {},
       text_input("velmora.ping"),
       "trace:invalid_relay_frame end:protocol_fault"},
      {"relay.ack", idle, {}, text_input(R"({"v":1,"type":"relay.ack","ack":1})"), ""},
      {"phone online",
       idle,
       {},
       text_input(R"({"v":1,"type":"relay.presence","role":"mobile","state":"online","at":2})"),
       "healthy online"},
      {"phone offline",
       idle,
       {},
       text_input(R"({"v":1,"type":"relay.presence","role":"mobile","state":"offline","at":2})"),
       "healthy offline"},
      {"desktop presence",
       idle,
       {},
       text_input(R"({"v":1,"type":"relay.presence","role":"desktop","state":"online","at":1})"),
       ""},

      // relay.accepted
      {"accepted, record unreadable", flying3, {}, route_in::Frame{RelayAccepted{3}}, "end:normal"},
      {"accepted again", flying3, open, route_in::Frame{RelayAccepted{1}}, "healthy"},
      {"accepted, nothing in flight", idle, open, route_in::Frame{RelayAccepted{2}}, "end:protocol_fault"},
      {"accepted, another in flight", flying3, open, route_in::Frame{RelayAccepted{2}}, "end:protocol_fault"},
      {"accepted in flight", flying3, open, route_in::Frame{RelayAccepted{3}},
       "record_accepted:3 healthy clear_in_flight window_moved push"},
      {"accepted, restart tasks left", flying3_restart, open, route_in::Frame{RelayAccepted{3}},
       "record_accepted:3 healthy clear_in_flight window_moved fail_restart_tasks push"},
      // The next frame goes out as the acceptance is saved, and is in flight.
      {"accepted, the next frame saved", flying3, two_saved, route_in::Frame{RelayAccepted{3}},
       "record_accepted:3+send:4 healthy window_moved push"},
      {"accepted, the next frame saved, restart tasks left", flying3_restart, two_saved,
       route_in::Frame{RelayAccepted{3}},
       "record_accepted:3+send:4 healthy window_moved fail_restart_tasks push"},
      {"accepted, the saved frame is not the next", flying3, two_apart, route_in::Frame{RelayAccepted{3}},
       "record_accepted:3 healthy clear_in_flight window_moved push"},

      // relay.error
      {"replay of the frame in flight",
       flying3,
       {},
       route_in::Frame{RelayError{"sequence_replay"}},
       "trace:relay_error:sequence_replay clear_in_flight record_accepted:3 window_moved push"},
      {"replay, nothing in flight",
       idle,
       {},
       route_in::Frame{RelayError{"sequence_replay"}},
       "trace:relay_error:sequence_replay end:normal"},
      {"capability revoked",
       idle,
       {},
       route_in::Frame{RelayError{"capability_revoked"}},
       "trace:relay_error:capability_revoked fate:forget end:normal"},
      {"history expired",
       idle,
       {},
       route_in::Frame{RelayError{"route_history_expired"}},
       "trace:relay_error:route_history_expired fate:forget end:normal"},
      {"gap at the relay",
       idle,
       {},
       route_in::Frame{RelayError{"sequence_gap"}},
       "trace:relay_error:sequence_gap fate:stop end:normal"},
      {"rate limited",
       idle,
       {},
       route_in::Frame{RelayError{"rate_limited"}},
       "trace:relay_error:rate_limited end:normal"},

      // relay.ciphertext before the outbox takes it
      {"frame, record unreadable", idle, {}, ciphertext(6, 1), "end:normal"},
      {"next frame", idle, open, ciphertext(6, 1), "take:6"},
      {"next frame acknowledging the last sent", idle, open, ciphertext(6, 2), "take:6"},
      {"gap", idle, open, ciphertext(7, 1), "end:protocol_fault"},
      {"ack older than the last", idle, open, ciphertext(6, 0), "end:protocol_fault"},
      {"ack of a frame never sent", idle, open, ciphertext(6, 3), "end:protocol_fault"},
      {"duplicate, window empty", idle, empty, ciphertext(4, 0), "healthy ack:5"},
      {"duplicate, frame pending", idle, open, ciphertext(5, 9), "healthy"},
      {"duplicate acknowledging the frame in flight", flying3, open, ciphertext(5, 3),
       "healthy clear_in_flight push"},
      {"duplicate acknowledging less", flying3, open, ciphertext(5, 2), "healthy"},

      // ... and after it took it
      {"taken, window empty", idle, empty, route_in::FrameTaken{6, 1, false}, "healthy ack:6"},
      {"taken, frame pending", idle, open, route_in::FrameTaken{6, 1, false}, "healthy"},
      {"taken, record unreadable", idle, {}, route_in::FrameTaken{6, 1, false}, "healthy"},
      {"taken, window moved", idle, empty, route_in::FrameTaken{6, 2, true}, "window_moved healthy ack:6"},
      {"taken, frame in flight acknowledged", flying3, empty, route_in::FrameTaken{6, 3, true},
       "window_moved healthy ack:6 clear_in_flight push"},

      // ... its envelope did not open: an authentic one whose event is
      // refused is dropped like a frame whose dispatch always fails, from
      // the pinned key; any other ends the connection unacknowledged.
      {"envelope fails authentication", idle, open, route_in::Unopened{&f6, ErrorKind::invalid, "bad tag"},
       "end:policy_refusal"},
      {"envelope fails on a first frame", idle, new_phone,
       route_in::Unopened{&first, ErrorKind::general, "bad tag"}, "end:policy_refusal"},
      {"event refused", idle, open, route_in::Unopened{&f6, ErrorKind::frame_bound, "refused"},
       "drop record:6/phone settle:6"},
      {"event refused on a first frame", idle, new_phone,
       route_in::Unopened{&first, ErrorKind::frame_bound, "refused"}, "drop record:1 settle:1"},

      // ... it was dispatched: recorded, a first frame introduces the
      // desktop and says it is online, and the window is read back, moved when the ack shrank it.
      {"dispatched", idle, open, route_in::Dispatched{&f6, "phone"}, "record:6/phone settle:6"},
      {"dispatched, ack of the frame sent", flying3, open, route_in::Dispatched{&f6_acks_2, "phone"},
       "record:6/phone settle:6+moved"},
      {"dispatched, first frame", idle, new_phone, route_in::Dispatched{&first, "phone"},
       "record:1/phone metadata announce_online settle:1"},

      // ... or its dispatch failed: a transient failure is redelivered (the
      // frame unacknowledged) until its sequence failed the cap's number of
      // times; any other is acknowledged and dropped at once.
      {"dispatch refused for good", failed6, open,
       route_in::DispatchFailed{&f6, "phone", ErrorKind::invalid, "no"}, "drop record:6/phone settle:6"},
      {"dispatch refused for good, first frame", idle, new_phone,
       route_in::DispatchFailed{&first, "phone", ErrorKind::invalid, "no"},
       "drop record:1/phone metadata announce_online settle:1"},
      {"dispatch failed first", idle, open,
       route_in::DispatchFailed{&f6, "phone", ErrorKind::transient, "busy"},
       "failures:6x1 end:policy_refusal"},
      {"dispatch failed again", failed6, open,
       route_in::DispatchFailed{&f6, "phone", ErrorKind::window_full, "full"},
       "failures:6x2 end:policy_refusal"},
      {"another frame fails", failed6, open, route_in::DispatchFailed{&f7, "phone", ErrorKind::general, "no"},
       "failures:7x1 end:policy_refusal"},
      {"dispatch failed to the cap", failed6_before_cap, open,
       route_in::DispatchFailed{&f6, "phone", ErrorKind::transient, "busy"},
       "failures:6x" + std::to_string(cap) + " drop record:6/phone settle:6"},
      {"dispatch failed past the cap", failed6_at_cap, open,
       route_in::DispatchFailed{&f6, "phone", ErrorKind::transient, "busy"},
       "failures:6x" + std::to_string(cap + 1) + " drop record:6/phone settle:6"},
  };
  for (const auto& c : cases) {
    const std::optional<remote::PersistedDevice> device =
        c.window ? std::optional(device_of(*c.window)) : std::nullopt;
    const RouteActions actions = route_step(c.view, device ? &*device : nullptr, c.input);
    EXPECT_EQ(describe_all(actions), c.actions) << c.name;
    for (const auto& a : actions) {
      if (const auto* take = std::get_if<route_do::TakeFrame>(&a)) {
        EXPECT_EQ(take->frame, &std::get<RelayCiphertext>(std::get<route_in::Frame>(c.input).frame))
            << c.name;
      }
    }
  }
}

// Everything between a new frame's checks and the window read back after its
// record runs in one trip to the blocking pool: none of those actions may
// need the worker (a worker action among them would send the frame's work
// back and forth).
TEST(RouteStep, AFramesOutboxWorkStaysOnThePool) {
  const auto device = device_of({0, 0, 3, 1, 2, 0, nullptr});
  const RelayCiphertext frame{"id", 1, 0, 1, "nonce", "sealed"};
  const unsigned cap = task_bridge::MAX_FRAME_REDELIVERIES;
  const RouteInput inputs[] = {
      route_in::Frame{frame},
      route_in::Unopened{&frame, ErrorKind::invalid, "bad tag"},
      route_in::Unopened{&frame, ErrorKind::frame_bound, "refused"},
      route_in::Dispatched{&frame, "phone"},
      route_in::DispatchFailed{&frame, "phone", ErrorKind::invalid, "no"},
      route_in::DispatchFailed{&frame, "phone", ErrorKind::transient, "busy"},
  };
  const RouteView views[] = {{}, {std::nullopt, false, {1, cap - 1}}};
  for (const auto& view : views) {
    for (const auto& input : inputs) {
      const RouteActions actions = route_step(view, &device, input);
      ASSERT_FALSE(actions.empty());
      // A redelivery ends the connection once the failure is counted.
      const bool ends = std::holds_alternative<route_do::End>(actions.back());
      for (std::size_t i = 0; i + (ends ? 1 : 0) < actions.size(); ++i)
        EXPECT_NE(place_of(actions[i]), ActionPlace::worker) << describe_all(actions);
    }
  }
}

TEST(RouteStep, HeartbeatIsScheduledFromNow) {
  const auto now = std::chrono::steady_clock::time_point{} + 2h;
  const auto actions = route_step({}, nullptr, route_in::HeartbeatDue{now, now - 1s, 5s, 20s});
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(std::get<route_do::NextTick>(actions.front()).at, now + 20s);  // missed ticks are not bunched
}

TEST(RouteStep, OnlyRecordChecksReadTheSnapshot) {
  EXPECT_TRUE(needs_snapshot(route_in::Frame{RelayAccepted{1}}));
  EXPECT_TRUE(needs_snapshot(ciphertext(1, 0)));
  EXPECT_TRUE(needs_snapshot(route_in::FrameTaken{1, 0, false}));
  EXPECT_FALSE(needs_snapshot(route_in::Frame{RelayError{"sequence_replay"}}));
  EXPECT_FALSE(needs_snapshot(route_in::Frame{RelayAck{1}}));
  EXPECT_FALSE(needs_snapshot(route_in::Wake{}));
}

TEST(RouteStep, PushSendsTheHeadOrAcknowledges) {
  struct Case {
    const char* name;
    RouteView view;
    Window window;
    std::string action;  // empty: nothing to send
  };
  const Case cases[] = {
      {"frame in flight", {2, false}, {5, 1, 3, 1, 2}, ""},
      {"head pending", {}, {5, 1, 3, 1, 2}, "send:2"},
      {"window empty", {}, {5, 1, 3, 2, 0}, "ack:5"},
      {"nothing yet", {}, {0, 0, 1, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    const auto next = next_push(c.view, device_of(c.window));
    EXPECT_EQ(next ? describe(*next) : "", c.action) << c.name;
    if (next && std::holds_alternative<route_do::SendFrame>(*next)) {
      EXPECT_EQ(std::get<route_do::SendFrame>(*next).raw, "frame 2");
    }
  }
}

TEST(RouteStep, LoopStages) {
  EXPECT_EQ(after_failed_attempt(RouteFate::keep), LoopStage::back_off);
  EXPECT_EQ(after_failed_attempt(RouteFate::forget), LoopStage::forget);
  struct Case {
    const char* name;
    LiveOutcome outcome;
    bool stopped;
    LoopStage next;
  };
  const Case cases[] = {
      {"first push failed", {true, false, RouteFate::keep}, false, LoopStage::connect},
      {"ended, healthy", {false, true, RouteFate::keep}, false, LoopStage::back_off},
      {"ended, unhealthy", {false, false, RouteFate::keep}, false, LoopStage::back_off},
      {"stopped", {false, true, RouteFate::keep}, true, LoopStage::finish},
      {"route revoked", {false, true, RouteFate::forget}, false, LoopStage::forget},
      {"route revoked while stopping", {false, true, RouteFate::forget}, true, LoopStage::forget},
      {"gap at the relay", {false, true, RouteFate::stop}, false, LoopStage::finish},
  };
  for (const auto& c : cases) EXPECT_EQ(after_connection(c.outcome, c.stopped), c.next) << c.name;
}

}  // namespace
}  // namespace velmora::relay::detail
