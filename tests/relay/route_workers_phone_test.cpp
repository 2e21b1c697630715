// End to end through the fake relay with a phone that seals and opens
// envelopes with its own OpenSSL code.
#include <gtest/gtest.h>

#include "event_samples.hpp"
#include "relay_test_support.hpp"
#include "test_phone.hpp"
#include "velmora/outbox/desktop_events.hpp"

namespace velmora::relay {
namespace {

using remote_protocol::RemoteEvent;
using remote_protocol::RemoteEventPayload;

using fakes::FakeRelay;
using testing::RelayHarness;
using velmora::fakes::TestPhone;

// Runs the route workers end to end through the fake relay against a test phone that seals and
// opens real envelopes. The fixture pairs the phone on route 9 with the desktop's own identity and
// exchange keys, and switches off the config's open hook so incoming frames go through the real
// envelope code. The bridge answers through the outbox: each queued event is saved to the route's
// window, and the metadata request also wakes the outgoing side. One test checks that every event
// the phone may send is dispatched in order and answered with the desktop's metadata and presence.
// The other checks that forged, altered and replayed frames are never applied.
class RelayPhoneTest : public ::testing::Test {
 protected:
  RelayPhoneTest() {
    route = RelayHarness::route_id_of(9);
    const auto [identity, exchange] = h.desktop_keys();
    phone.emplace(route, identity, exchange);
    h.add_route(route, phone->identity_key(), phone->key_id());
    h.config.open = nullptr;  // the real envelope
    // The bridge answers through the real window: sealed, saved, then woken.
    h.bridge->on_queue = [this](const task_bridge::RouteContext& ctx, const RemoteEvent& event) {
      return outbox::enqueue_remote_event(h.inner(), ctx.route_id, event);
    };
    h.bridge->on_queue_metadata = [this](const task_bridge::RouteContext& ctx) -> Status {
      auto event = outbox::new_device_metadata_event(h.inner());
      if (!event) return std::move(event).take_error();
      VELMORA_TRY(outbox::enqueue_remote_event(h.inner(), ctx.route_id, std::move(*event)));
      // The metadata event is saved before the wake, so the woken connection finds it in the
      // window to push.
      ctx.outgoing.wake();
      return success();
    };
  }

  RemoteEvent from_phone(RemoteEventPayload payload) {
    // Payloads at variant index 27 or above go to session "device"; the rest go to "session-1".
    const bool device_event = payload.index() >= 27;
    return RemoteEvent{fakes::test_b64url_encode(fakes::test_random(16)), phone->key_id(),
                       device_event ? "device" : "session-1", remote_protocol::testing::kSampleCreatedAt,
                       std::move(payload)};
  }

  // The session id and event type name are passed to the phone's sealer alongside the encoded
  // event; ack defaults to 0.
  std::string seal(const RemoteEvent& event, std::uint64_t sequence, std::uint64_t ack = 0) {
    return phone->seal_frame(*remote_protocol::encode_remote_event(event), event.session_id,
                             std::string(remote_protocol::remote_event_type_name(event.payload.index())),
                             sequence, ack);
  }

  // Only ciphertext frames are opened; relay acks and other frames are skipped. A frame the phone
  // cannot open fails the test, and the loop goes on.
  std::vector<json::Value> opened_by_phone() {
    std::vector<json::Value> out;
    for (const auto& text : h.relay.received(route)) {
      if (text.find("relay.ciphertext") == std::string::npos) continue;
      auto plain = phone->open_frame(text);
      EXPECT_TRUE(plain.has_value()) << "the phone could not open a desktop frame";
      if (plain) out.push_back(*json::parse(*plain));
    }
    return out;
  }

  RelayHarness h;
  std::string route;
  std::optional<TestPhone> phone;
};

TEST_F(RelayPhoneTest, EveryPhoneEventArrivesInOrderAndTheDesktopAnswers) {
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.relay.connected(route); }));

  std::vector<RemoteEvent> sent;
  for (auto& payload : remote_protocol::testing::sample_payloads()) {
    if (!remote_protocol::phone_may_send(payload.index())) continue;
    if (auto* metadata = std::get_if<remote_protocol::event::DeviceMetadata>(&payload))
      metadata->platform = "android";
    sent.push_back(from_phone(payload));
    // The sequence is the count after push_back, so the frames go out as 1 through 16 with no gap.
    h.relay.send(route, seal(sent.back(), sent.size()));
  }
  ASSERT_EQ(sent.size(), 16u);
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.bridge->dispatched().size() == sent.size(); }));
  const auto dispatched = h.bridge->dispatched();
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(dispatched[i].event, sent[i]) << i;
  // A frame is recorded only after its dispatch returns, so the last one may
  // still be on its way into the state.
  EXPECT_TRUE(FakeRelay::wait_until([&] { return h.device(route).last_incoming_sequence == sent.size(); }))
      << h.device(route).last_incoming_sequence;
  // The exchange key carried by the phone's frames is saved on the device record.
  EXPECT_EQ(h.device(route).peer_exchange_public_key, phone->exchange_key());

  // After its first frame the phone gets the desktop's metadata and presence.
  ASSERT_TRUE(FakeRelay::wait_until([&] { return opened_by_phone().size() >= 2; }));
  // Order matters: the metadata is queued first, then the online announcement, as the step emits
  // them after a first frame.
  const auto answers = opened_by_phone();
  EXPECT_EQ(answers[0].find("type")->as_string(), "device.metadata");
  EXPECT_EQ(answers[0].find("device_name")->as_string(), "Test PC");
  EXPECT_EQ(answers[1].find("type")->as_string(), "device.online");
  EXPECT_EQ(answers[1].find("device_id")->as_string(), outbox::desktop_key_id(h.inner()));
  // An empty window means the relay accepted both answers.
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.device(route).pending.empty(); }));
}

TEST_F(RelayPhoneTest, ForgedTamperedAndReplayedFramesAreRefused) {
  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.relay.connected(route); }));
  const RemoteEvent first = from_phone(remote_protocol::event::TaskCancel{"t1"});
  const std::string first_frame = seal(first, 1);
  h.relay.send(route, first_frame);
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.bridge->dispatched().size() == 1; }));

  // A replay of an accepted frame is acknowledged again, never applied again.
  h.relay.send(route, first_frame);
  // The duplicate gets the relay.ack for 1 again, while the dispatch count is checked below to
  // stay at one.
  ASSERT_TRUE(FakeRelay::wait_until([&] {
    const auto r = h.relay.received(route);
    return std::count(r.begin(), r.end(), std::string(R"({"v":1,"type":"relay.ack","ack":1})")) >= 1;
  }));

  const auto [identity, exchange] = h.desktop_keys();
  // The impostor has its own keys, so its envelope fails against the phone key pinned from the
  // first frame.
  TestPhone impostor(route, identity, exchange);
  int sessions = h.relay.websocket_sessions(route);
  const std::vector<std::string> bad = {
      impostor.seal_frame(
          *remote_protocol::encode_remote_event(from_phone(remote_protocol::event::TaskCancel{"t2"})),
          "session-1", "task.cancel", 2, 0),
      // The frame's sequence moved: the envelope was bound to another one.
      [&] {
        std::string f = seal(from_phone(remote_protocol::event::TaskCancel{"t2"}), 3);
        // The 12 characters are exactly "\"sequence\":3"; the frame now claims 2, the next
        // expected sequence, while its envelope was sealed for 3.
        f.replace(f.find("\"sequence\":3"), 12, "\"sequence\":2");
        return f;
      }(),
  };
  for (const auto& frame : bad) {
    h.relay.send(route, frame);
    // Each bad frame ends the connection and the worker reconnects, so the session count rises by
    // one per frame before the next is sent.
    ++sessions;
    ASSERT_TRUE(FakeRelay::wait_until([&] { return h.relay.websocket_sessions(route) == sessions; }));
  }
  EXPECT_EQ(h.bridge->dispatched().size(), 1u);
  EXPECT_EQ(h.device(route).last_incoming_sequence, 1u);
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.relay.close_codes(route).size() == bad.size(); }));
  // Both refusals close with 1008, the WebSocket policy-violation code.
  EXPECT_EQ(h.relay.close_codes(route), std::vector<std::uint16_t>(bad.size(), 1008));

  // The phone's own envelope with an event the desktop refuses (a type only
  // the desktop sends) is acknowledged undispatched; the next one goes on.
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.relay.connected(route); }));
  // TaskCompleted is sealed by the real phone at sequence 2, so it passes authentication and is
  // only refused at dispatch.
  h.relay.send(route, seal(from_phone(remote_protocol::event::TaskCompleted{"t2"}), 2));
  h.relay.send(route, seal(from_phone(remote_protocol::event::TaskCancel{"t3"}), 3));
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.device(route).last_incoming_sequence == 3; }));
  ASSERT_EQ(h.bridge->dispatched().size(), 2u);
  EXPECT_EQ(h.bridge->dispatched()[1].event.payload,
            RemoteEventPayload(remote_protocol::event::TaskCancel{"t3"}));
  // No new session: a refused event is dropped and acknowledged without ending the connection.
  EXPECT_EQ(h.relay.websocket_sessions(route), sessions);
}

}  // namespace
}  // namespace velmora::relay
