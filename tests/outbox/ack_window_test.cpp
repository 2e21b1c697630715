// The acknowledgement window on one device record, and its service
// operations' lock-copy-save rule.
#include "velmora/outbox/ack_window.hpp"

#include <gtest/gtest.h>

#include "relay_test_support.hpp"
#include "velmora/outbox/desktop_events.hpp"

namespace velmora::outbox {
namespace {

using namespace velmora::remote_protocol;  // the codec's types

using relay::testing::plain_envelope;

Result<RelayCiphertext> stub_seal(const remote::PersistedDevice&, std::uint64_t seq, std::uint64_t ack,
                                  const RemoteEvent& e) {
  return plain_envelope(seq, ack, *encode_remote_event(e));
}

RemoteEvent busy() { return RemoteEvent{"e1", "desktop", "device", 1, event::DeviceBusy{}}; }

remote::PersistedDevice device_with_pending(std::uint64_t next, std::uint64_t accepted) {
  remote::PersistedDevice d;
  d.next_outgoing_sequence = accepted + 1;
  d.last_relay_accepted_sequence = accepted;
  while (d.next_outgoing_sequence < next) EXPECT_TRUE(append_outgoing_event(d, busy(), stub_seal).ok());
  return d;
}

// Appends exactly MAX_PENDING_FRAMES frames, which the size check below pins at 64, then checks
// that the next append is refused and that freeing one slot lets appends continue.
TEST(AckWindow, EnqueueNumbersFramesAndStopsAt64) {
  remote::PersistedDevice d;
  // A nonzero incoming sequence, so the test can see it carried into every sealed frame as the
  // ack.
  d.last_incoming_sequence = 4;
  std::uint64_t seen_ack = 0;
  auto seal = [&](const remote::PersistedDevice& dev, std::uint64_t seq, std::uint64_t ack,
                  const RemoteEvent& e) {
    // Records the ack from the most recent seal call. After 64 appends it shows what the last
    // frame carried.
    seen_ack = ack;
    return stub_seal(dev, seq, ack, e);
  };
  for (std::uint64_t i = 1; i <= MAX_PENDING_FRAMES; ++i)
    ASSERT_TRUE(append_outgoing_event(d, busy(), seal).ok());
  // Each frame acknowledges the peer's last incoming sequence (4), not anything on the outgoing
  // side.
  EXPECT_EQ(seen_ack, 4u);
  ASSERT_EQ(d.pending.size(), 64u);
  EXPECT_EQ(d.pending.front().sequence, 1u);
  EXPECT_EQ(d.pending.back().sequence, 64u);
  // The pending entry keeps the raw frame bytes. Decoding them gives back the same sequence, so
  // pending holds frames that are ready for the wire and not events still to be sealed.
  auto frame = decode_relay_frame(d.pending.back().raw);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(std::get<RelayCiphertext>(*frame).sequence, 64u);
  // The 65th append fails before sealing consumes a number: next_outgoing_sequence stays at 65,
  // one past the last stored frame.
  EXPECT_EQ(append_outgoing_event(d, busy(), seal).error(), "Remote ACK window is full");
  EXPECT_EQ(d.next_outgoing_sequence, 65u);
  // Relay acceptance of frame 1 drops it from pending, which frees one slot in the window.
  ASSERT_TRUE(record_relay_sequence(d, 1).ok());
  EXPECT_TRUE(append_outgoing_event(d, busy(), seal).ok());
}

// A refused seal and a sealed frame the codec rejects must both leave next_outgoing_sequence and
// pending as they were.
TEST(AckWindow, SealingAndEncodingErrorsLeaveTheRecord) {
  remote::PersistedDevice d;
  auto refuse = [](const remote::PersistedDevice&, std::uint64_t, std::uint64_t, const RemoteEvent&) {
    // The seal's own error text comes back from append unchanged.
    return Result<RelayCiphertext>(fail("peer exchange key is not established"));
  };
  EXPECT_EQ(append_outgoing_event(d, busy(), refuse).error(), "peer exchange key is not established");
  auto bad = [](const remote::PersistedDevice&, std::uint64_t seq, std::uint64_t ack, const RemoteEvent&) {
    // A well-formed envelope except for a short nonce. Append checks the frame before storing it,
    // so the failure is "invalid Relay nonce" and nothing is queued.
    RelayCiphertext c = plain_envelope(seq, ack, std::string(40, 'x'));
    c.nonce = "short";
    return Result<RelayCiphertext>(c);
  };
  EXPECT_EQ(append_outgoing_event(d, busy(), bad).error(), "invalid Relay nonce");
  // After two failed appends numbering still starts at 1: neither failure consumed a sequence.
  EXPECT_EQ(d.next_outgoing_sequence, 1u);
  EXPECT_TRUE(d.pending.empty());
}

TEST(AckWindow, RelayAcceptanceIsStrictlyInOrder) {
  struct Case {
    std::uint64_t next, accepted, sequence;
    std::string error;
    std::uint64_t accepted_after;
    std::size_t pending_after;
  };
  // Traced with device_with_pending: (4,0) leaves frames 1..3 pending. Accepting 1 gives accepted
  // 1 with 2 left, while accepting 2 first skips 1 and is refused. (4,2) leaves only frame 3, and
  // accepting 2 or the older 1 succeeds without change. (1,0) has nothing pending, so even 1 is
  // refused.
  const Case cases[] = {
      {4, 0, 1, "", 1, 2}, {4, 0, 2, "unexpected Relay accepted sequence", 0, 3},
      {4, 2, 2, "", 2, 1},                                                         // a repeat changes nothing
      {4, 2, 1, "", 2, 1}, {1, 0, 1, "unexpected Relay accepted sequence", 0, 0},  // nothing pending
  };
  for (const auto& c : cases) {
    auto d = device_with_pending(c.next, c.accepted);
    const Status s = record_relay_sequence(d, c.sequence);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error) << c.sequence;
    // Error cases only check the message; the record is not inspected after a refusal.
    if (!c.error.empty()) continue;
    EXPECT_EQ(d.last_relay_accepted_sequence, c.accepted_after);
    EXPECT_EQ(d.pending.size(), c.pending_after);
  }
}

// record_incoming_frame takes the peer's exchange key, its incoming sequence and the peer's ack of
// our frames. A peer ack also counts as relay acceptance up to that sequence.
TEST(AckWindow, PeerAcknowledgementsAndExchangeKey) {
  // next 5, frames 3 and 4 pending.
  auto d = device_with_pending(5, 2);
  // The first frame stores the key. Its ack of 3 moves the relay-accepted mark from 2 to 3 and
  // drops frame 3, leaving frame 4.
  ASSERT_TRUE(record_incoming_frame(d, "key-A", 1, 3).ok());
  EXPECT_EQ(d.peer_exchange_public_key, "key-A");
  EXPECT_EQ(d.last_peer_ack, 3u);
  EXPECT_EQ(d.last_relay_accepted_sequence, 3u);
  ASSERT_EQ(d.pending.size(), 1u);
  EXPECT_EQ(d.pending[0].sequence, 4u);
  // Relay acceptance of 3 arrives after the peer already acked it, so it is a repeat that leaves
  // pending unchanged. Accepting 4 then empties the window.
  EXPECT_TRUE(record_relay_sequence(d, 3).ok());
  EXPECT_EQ(d.pending.size(), 1u);
  EXPECT_TRUE(record_relay_sequence(d, 4).ok());
  EXPECT_TRUE(d.pending.empty());

  // Each refusal runs on a fresh copy, so d keeps key-A, peer ack 3 and incoming sequence 1 for
  // the successful call at the end.
  auto copy = d;
  EXPECT_EQ(record_incoming_frame(copy, "key-B", 2, 3).error(), "Remote exchange key changed");
  copy = d;
  EXPECT_EQ(record_incoming_frame(copy, "key-A", 2, 2).error(), "invalid Remote peer ACK");  // goes back
  copy = d;
  EXPECT_EQ(record_incoming_frame(copy, "key-A", 2, 5).error(), "invalid Remote peer ACK");  // not yet sent
  // The ack may stay equal to the last one (3) while the incoming sequence still advances to 2.
  EXPECT_TRUE(record_incoming_frame(d, "key-A", 2, 3).ok());  // repeating the last ack is fine
  EXPECT_EQ(d.last_incoming_sequence, 2u);
}

// Each test gets its own harness, which supplies the inner service, its folder, its secret store
// and helpers to add and read device routes.
class AckWindowService : public ::testing::Test {
 protected:
  relay::testing::RelayHarness h;
};

// Enqueueing must persist the frame before it counts as queued. Failed operations on a missing
// route or with a bad sequence must not touch the stored record.
TEST_F(AckWindowService, FrameIsSavedBeforeAnythingIsSentAndFailedSavesChangeNothing) {
  const std::string route = h.add_route(1);
  ASSERT_TRUE(enqueue_outgoing_event(h.inner(), route, busy(), stub_seal).ok());
  // On disk, not only in memory.
  auto reloaded = remote::load_remote_service({"ws://x", "t", "Test PC", "windows", "0.1.15"},
                                              h.folder.path() / "remote.json", {h.secrets, nullptr, nullptr});
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  auto stored = remote::get_device(*(*reloaded)->inner(), route);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->pending.size(), 1u);
  EXPECT_EQ(stored->pending[0].raw, h.device(route).pending[0].raw);

  EXPECT_EQ(enqueue_outgoing_event(h.inner(), "no-such-route", busy(), stub_seal).error(),
            "Remote device is unavailable");
  // Only frame 1 is pending, so accepting 3 skips ahead and is refused. The pending frame stays.
  EXPECT_EQ(accept_relay_sequence(h.inner(), route, 3).error(), "unexpected Relay accepted sequence");
  EXPECT_EQ(h.device(route).pending.size(), 1u);
}

TEST_F(AckWindowService, FailedSaveLeavesMemoryUnchanged) {
  const std::string route = h.add_route(1);
  // The no-op deleter lets the flaky wrapper share the harness's store without ever deleting it;
  // the harness still owns it.
  auto flaky = std::make_shared<remote::fakes::FlakyStateStore>(
      std::shared_ptr<remote::RemoteStateStore>(&h.inner().store(), [](remote::RemoteStateStore*) {}));
  remote::LocalDeviceMetadata metadata{"ws://x", "t", "Test PC", "windows", "0.1.15"};
  auto service =
      remote::load_remote_service(metadata, h.folder.path() / "remote.json", {h.secrets, flaky, nullptr});
  ASSERT_TRUE(service.ok()) << service.error();
  auto& inner = *(*service)->inner();
  // With saves failing, enqueue returns the store's error. The in-memory device keeps next
  // sequence 1 and an empty window, so memory never runs ahead of disk.
  flaky->fail_saves = true;
  EXPECT_EQ(enqueue_outgoing_event(inner, route, busy(), stub_seal).error(),
            "could not write Remote state: disk full");
  auto d = remote::get_device(inner, route);
  EXPECT_EQ(d->next_outgoing_sequence, 1u);
  EXPECT_TRUE(d->pending.empty());
  flaky->fail_saves = false;
  // Once saves work again, the first successful enqueue reuses sequence 1, because the failed one
  // consumed nothing.
  EXPECT_TRUE(enqueue_outgoing_event(inner, route, busy(), stub_seal).ok());
  EXPECT_EQ(remote::get_device(inner, route)->pending[0].sequence, 1u);
}

TEST_F(AckWindowService, DesktopEventsCarryTheDesktopKeyId) {
  auto a = new_device_presence_event(h.inner(), event::DeviceBusy{});
  auto b = new_device_presence_event(h.inner(), event::DeviceBusy{});
  ASSERT_TRUE(a.ok() && b.ok());
  // Two calls give two distinct 22-character event ids. The device id is the desktop key id and
  // the session is the fixed "device".
  EXPECT_NE(a->event_id, b->event_id);
  EXPECT_EQ(a->event_id.size(), 22u);
  EXPECT_EQ(a->session_id, "device");
  EXPECT_EQ(a->device_id, desktop_key_id(h.inner()));
  EXPECT_EQ(a->device_id.size(), 22u);
  auto meta = new_device_metadata_event(h.inner());
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(std::get<event::DeviceMetadata>(meta->payload),
            (event::DeviceMetadata{"Test PC", "windows", "0.1.15"}));

  // A clock reading before the epoch gives created_at 0, not a wrapped unsigned value.
  ManualClock before_epoch(-1);
  auto early = new_local_event("d1", "s1", event::DeviceOnline{}, before_epoch);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->created_at, 0u);
  // A session_id of 129 characters is refused, which puts the limit below that.
  EXPECT_EQ(new_local_event("d1", std::string(129, 's'), event::DeviceOnline{}).error(),
            "invalid Remote session_id");
}

}  // namespace
}  // namespace velmora::outbox
