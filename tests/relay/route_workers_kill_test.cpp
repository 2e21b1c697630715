// Pending frames outlive a killed desktop: a helper process streams desktop
// events through its route worker to the fake relay on 127.0.0.1 and is
// SIGKILLed at random moments mid-stream; the next process on the same state
// folder sends what was left. The phone must see every sequence once, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "child_process.hpp"
#include "file_secret_store.hpp"
#include "relay_test_support.hpp"
#include "test_seed.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"

namespace velmora::relay {
namespace {

using fakes::FakeRelay;
using namespace std::chrono_literals;

// The phone's view of what the relay accepted: sequence k is the k-th event
// delivered; a frame of an already delivered sequence is the relay's
// duplicate, acknowledged again but delivered once, and must be unchanged.
struct PhoneView {
  std::vector<std::string> frames;  // by sequence - 1
  std::vector<std::string> texts;
  std::string fault;

  static PhoneView of(const std::vector<std::string>& received) {
    PhoneView view;
    for (const auto& text : received) {
      auto frame = remote_protocol::decode_relay_frame(text);
      if (!frame || !std::holds_alternative<remote_protocol::RelayCiphertext>(*frame)) continue;
      const auto& c = std::get<remote_protocol::RelayCiphertext>(*frame);
      if (c.sequence >= 1 && c.sequence <= view.frames.size()) {
        if (view.frames[c.sequence - 1] != text)
          view.fault = "sequence " + std::to_string(c.sequence) + " was re-sent changed";
        continue;
      }
      if (c.sequence != view.frames.size() + 1) {
        view.fault =
            "sequence " + std::to_string(c.sequence) + " after " + std::to_string(view.frames.size());
        return view;
      }
      auto bytes = fakes::test_b64url_decode(c.ciphertext);
      auto event = bytes ? remote_protocol::decode_remote_event(std::string(bytes->begin(), bytes->end()))
                         : Result<remote_protocol::RemoteEvent>(fail("bad envelope"));
      if (!event || !std::holds_alternative<remote_protocol::event::MessageDelta>(event->payload)) {
        view.fault = "sequence " + std::to_string(c.sequence) + " holds no message.delta";
        return view;
      }
      view.frames.push_back(text);
      view.texts.push_back(std::get<remote_protocol::event::MessageDelta>(event->payload).delta);
    }
    return view;
  }
};

class Child : public test::ChildProcess {
 public:
  explicit Child(const std::vector<std::string>& args) : ChildProcess(VELMORA_RELAY_KILL_CHILD, args) {}
};

TEST(RelayKillTest, EverySequenceArrivesOnceInOrderAcrossKills) {
  constexpr std::uint64_t kEvents = 48;
  constexpr int kKills = 5;
  testing::TempFolder folder;
  FakeRelay relay;

  // The paired route, saved to remote.json and the shared secret file.
  std::string route;
  {
    remote::RemoteServiceParts parts;
    parts.secret_store = std::make_shared<fakes::FileSecretStore>(folder.path() / "secrets.json");
    remote::LocalDeviceMetadata metadata{"ws://127.0.0.1:1", "token", "Test PC", "windows", "0.1.15"};
    auto service = remote::load_remote_service(metadata, folder.path() / "remote.json", parts);
    ASSERT_TRUE(service.ok()) << service.error();
    auto& inner = *(*service)->inner();
    remote::Key32 phone{};
    phone.fill(9);
    const auto phone_identity = *remote::ed25519_public_key_from_seed(phone);
    remote::PersistedDevice d;
    d.route_id = testing::RelayHarness::route_id_of(9);
    d.peer_identity_public_key = remote::b64url_encode(phone_identity);
    d.peer_key_id = remote::key_id_from_public_key(phone_identity);
    d.local_capability_key_id = remote::key_id_from_public_key(remote::ed25519_public_key(inner.keys()));
    d.paired_at_ms = 1'700'000'000'000;
    ASSERT_TRUE(inner
                    .update<void>([&](remote::PersistedRemoteState& s) -> Status {
                      s.devices.push_back(d);
                      return success();
                    })
                    .ok());
    const std::string token = fakes::test_b64url_encode(fakes::test_random(32));
    ASSERT_TRUE(
        inner.protected_storage().store_capability_secret(d.route_id, remote::CapabilitySecret(token)).ok());
    relay.add_route(d.route_id, token, fakes::test_ed25519_public(inner.keys().identity_seed));
    route = d.route_id;
  }
  const auto ca_file = folder.path() / "ca.pem";
  std::ofstream(ca_file) << relay.ca_pem();
  const std::vector<std::string> args{folder.path().string(), std::to_string(relay.port()), ca_file.string(),
                                      route, std::to_string(kEvents)};

  // Distinct random kill points: after that many deliveries, leaving room for
  // the frames sent between a poll and the kill.
  std::mt19937 random(test::test_seed());
  std::set<std::uint64_t> points;
  while (points.size() < kKills)
    points.insert(std::uniform_int_distribution<std::uint64_t>(2, kEvents - 12)(random));

  auto delivered = [&] { return PhoneView::of(relay.received(route)); };
  int kills = 0;
  for (const auto point : points) {
    Child child(args);
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(FakeRelay::wait_until(
        [&] {
          const auto view = delivered();
          return !view.fault.empty() || view.frames.size() >= point;
        },
        60s))
        << "stalled before " << point << " deliveries";
    ASSERT_EQ(delivered().fault, "");
    // A short random delay puts the kill anywhere within a send, an
    // acceptance being saved or a burst being enqueued.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1000)(random)));
    // Counted when the stream was still unfinished: frames left to send.
    if (child.kill_now() && delivered().frames.size() < kEvents) ++kills;
  }
  // On a loaded machine a child may outrun a poll; most kills still land
  // mid-stream, and one is the least this test needs.
  EXPECT_GE(kills, 1) << "the stream ended before every kill";

  Child last(args);
  ASSERT_GT(last.pid(), 0);
  EXPECT_EQ(last.wait_exit(60s), 0) << "the restarted desktop did not get all frames accepted";

  const auto view = delivered();
  EXPECT_EQ(view.fault, "");
  ASSERT_EQ(view.texts.size(), kEvents);
  for (std::uint64_t i = 0; i < kEvents; ++i) EXPECT_EQ(view.texts[i], "e" + std::to_string(i + 1));
}

}  // namespace
}  // namespace velmora::relay
