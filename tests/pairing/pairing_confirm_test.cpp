// Confirming a pairing: the commit over fake stores, and the whole command
// against the relay double on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "velmora/pairing/remote_commands.hpp"

#include "pairing_service_fixture.hpp"
#include "pairing_steps.hpp"
#include "velmora/remote_crypto/secret_text.hpp"

namespace velmora::pairing {
namespace {

using testing::PairingServiceTest;
using testing::test_route_id;
using testing::TestPhone;
namespace rf = relay::fakes;

// Commit tests run over the shared pairing fixture's fake stores, with no relay.
class ConfirmCommitTest : public PairingServiceTest {};

TEST_F(ConfirmCommitTest, CommitSavesTheDeviceLastAndDropsThePairing) {
  const std::string existing = add_device(1, rf::test_b64url_encode(rf::TestBytes(32, 1)));
  const std::string route = test_route_id(2);
  const TestPhone phone = TestPhone::make(2);
  set_pairing(route, phone);
  // A fixed time, so paired_at_ms can be compared exactly.
  clock->set(1'800'000'000'123);

  // The commit appends the new device after the existing one, reports "connecting", and clears the
  // pairing from the view. The new device starts offline.
  auto view = commit_confirmed_pairing(*service, route, phone.public_key, phone.key_id, desktop_key_id());
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(*view->find("status"), json::Value("connecting"));
  EXPECT_TRUE(view->find("pairing")->is_null());
  const auto& devices = view->find("devices")->as_array();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(*devices[1].find("id"), json::Value(route));
  EXPECT_EQ(*devices[1].find("status"), json::Value("offline"));

  const auto disk = on_disk();
  ASSERT_EQ(disk.devices.size(), 2u);
  EXPECT_EQ(disk.devices[0].route_id, existing);
  // The whole record is compared. Apart from the set fields (fixed name, platform and version, the
  // clock time, the phone's keys, the desktop key id and next sequence 1), every field keeps its
  // default.
  remote::PersistedDevice expected;
  expected.route_id = route;
  expected.name = "Mobile device";
  expected.platform = "unknown";
  expected.app_version = "0";
  expected.paired_at_ms = 1'800'000'000'123;
  expected.peer_identity_public_key = phone.public_key;
  expected.peer_key_id = phone.key_id;
  expected.local_capability_key_id = desktop_key_id();
  expected.next_outgoing_sequence = 1;
  EXPECT_EQ(disk.devices[1], expected);
  EXPECT_FALSE(memory().active_pairing.has_value());
  EXPECT_EQ(memory().persisted, disk);
}

TEST_F(ConfirmCommitTest, CommitRefusesWhenThePairingOfTheRouteIsGone) {
  const std::string route = test_route_id(2);
  const TestPhone phone = TestPhone::make(2);
  struct Case {
    const char* name;
    std::optional<std::string> pairing_route;  // none: no pairing at all
  };
  for (const Case& c : {Case{"no pairing", std::nullopt}, Case{"another route", test_route_id(3)}}) {
    SCOPED_TRACE(c.name);
    // The first case relies on the fixture starting with no pairing. The second installs one for
    // route 3 while the commit names route 2.
    if (c.pairing_route) set_pairing(*c.pairing_route, phone);
    const int saves = flaky->saves;
    auto view = commit_confirmed_pairing(*service, route, phone.public_key, phone.key_id, desktop_key_id());
    EXPECT_EQ(view.error(), "Remote pairing changed while confirming");
    // The save count is unchanged, so the refusal happens before any write. An existing pairing
    // for another route is left in place.
    EXPECT_EQ(flaky->saves, saves);
    EXPECT_TRUE(memory().persisted.devices.empty());
    EXPECT_EQ(memory().active_pairing.has_value(), c.pairing_route.has_value());
  }
}

TEST_F(ConfirmCommitTest, FailedSaveKeepsThePairingAndTheState) {
  const std::string route = test_route_id(2);
  const TestPhone phone = TestPhone::make(2);
  set_pairing(route, phone);
  // A failed save must keep the claimed pairing in memory, so the confirmation can be tried again.
  flaky->fail_saves = true;
  auto view = commit_confirmed_pairing(*service, route, phone.public_key, phone.key_id, desktop_key_id());
  EXPECT_EQ(view.error(), "could not write Remote state: disk full");
  EXPECT_TRUE(memory().persisted.devices.empty());
  ASSERT_TRUE(memory().active_pairing.has_value());
  EXPECT_EQ(memory().active_pairing->route_id, route);
}

// Undoing a failed commit's capability entry must spare the entry of a device
// that another confirmation of the same pairing has saved meanwhile.
TEST_F(ConfirmCommitTest, DiscardSparesTheEntryOfASavedDevice) {
  // A route with a saved device keeps its entry, and the state still reloads. An entry without a
  // device is deleted.
  const std::string paired = add_device(1, rf::test_b64url_encode(rf::TestBytes(32, 1)));
  discard_uncommitted_capability(inner(), paired);
  EXPECT_TRUE(capability_entry(paired).has_value());
  EXPECT_TRUE(reloads().ok());

  const std::string orphan = test_route_id(5);
  ASSERT_TRUE(
      inner().protected_storage().store_capability_secret(orphan, remote::CapabilitySecret("x")).ok());
  discard_uncommitted_capability(inner(), orphan);
  EXPECT_FALSE(capability_entry(orphan).has_value());

  // A failing delete is dropped without a failure of its own.
  ASSERT_TRUE(
      inner().protected_storage().store_capability_secret(orphan, remote::CapabilitySecret("x")).ok());
  // With deletes failing the orphan entry stays, and the call reports nothing.
  secrets->fail_deletes = true;
  discard_uncommitted_capability(inner(), orphan);
  EXPECT_TRUE(capability_entry(orphan).has_value());
}

TEST(ConfirmRequestBody, MembersAreWrittenInKeyOrder) {
  // The arguments come in route, pairing, token, key order, but the members are written sorted by
  // key.
  EXPECT_EQ(
      json::write(confirm_request_body("R", "P", "T", "M")),
      R"({"approve":true,"desktop_confirm_token":"T","mobile_public_key":"M","pairing_id":"P","route_id":"R"})");
}

// A shrunk string keeps its old bytes past its size; the wipe must reach them.
TEST(SecretText, WipeCoversTheWholeCapacityAndEveryJsonString) {
  // Resizing to 3 leaves the old 'k' bytes in the buffer past the size. The loop checks every byte
  // up to capacity.
  std::string token(64, 'k');
  token.resize(3);
  remote::wipe_text(token);
  for (std::size_t i = 0; i < token.capacity(); ++i) ASSERT_EQ(token.data()[i], '\0') << i;

  // The token is long enough to sit outside the string's own small buffer, and it is nested two
  // objects deep.
  auto reply =
      *json::parse(R"({"capability":{"token":"secret-token-value-longer-than-sso","role":"desktop"}})");
  remote::wipe_json_strings(reply);
  // Reaches the token by position: capability is the first member and token its first, as parsed.
  const std::string& inner_token = reply.as_object()[0].second.as_object()[0].second.as_string();
  for (char c : inner_token) ASSERT_EQ(c, '\0');
}

// ---- the command against the relay double

class ConfirmCommandTest : public testing::RelayPairingTest {
 protected:
  void SetUp() override {
    RelayPairingTest::SetUp();
    // Every test starts with a claimed pairing for route 2 by the phone from byte 2, with the
    // confirm token.
    set_pairing(route, phone, confirm_token);
  }

  // The relay's "paired" answer, written from the relay's rules; `edit`
  // spoils it for one case.
  json::Value paired_reply() {
    // The "paired" reply. capability is the third member, which the cap helper below relies on,
    // and it names the desktop role, public key and key id.
    return json::Value::object({
        {"status", "paired"},
        {"mobile_key_id", phone.key_id},
        {"capability", json::Value::object({{"token", token},
                                            {"role", "desktop"},
                                            {"public_key", desktop_public_key()},
                                            {"key_id", desktop_key_id()}})},
    });
  }
  // Answers the confirmation as the relay does: it checks the request it
  // relies on, then issues the capability and learns the new route.
  void relay_pairs() {
    // Any request other than the expected POST body gets 400. A match registers route and token
    // with the relay, so the new worker can authenticate afterwards.
    relay.set_http_handler([this](const rf::FakeRelay::HttpRequest& r) {
      if (r.method != "POST" || r.target != "/v1/pairings/desktop-confirm" || r.body != expected_body())
        return rf::FakeRelay::RawReply::json(400, R"({"error":{"code":"bad_request"}})");
      relay_knows(route, token);
      return rf::FakeRelay::RawReply::json(200, json::write(paired_reply()));
    });
  }
  std::string expected_body() {
    // pairing_id is the encoding of 16 bytes of 9, which must match what set_pairing stored.
    return R"({"approve":true,"desktop_confirm_token":")" + confirm_token + R"(","mobile_public_key":")" +
           phone.public_key + R"(","pairing_id":")" + rf::test_b64url_encode(rf::TestBytes(16, 9)) +
           R"(","route_id":")" + route + R"("})";
  }

  const std::string route = test_route_id(2);
  const TestPhone phone = TestPhone::make(2);
  // The two 32-byte values come from different bytes, so a swap of confirm token and capability
  // token would show.
  const std::string confirm_token = rf::test_b64url_encode(rf::TestBytes(32, 0x33));
  const std::string token = rf::test_b64url_encode(rf::TestBytes(32, 0x44));
};

TEST_F(ConfirmCommandTest, PairsThePhoneAndItsWorkerConnectsToTheSameRelay) {
  relay_pairs();
  auto view = remote_confirm_pairing(app, runtime, *remote_runtime);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(*view->find("status"), json::Value("connecting"));
  EXPECT_TRUE(view->find("pairing")->is_null());
  // The new worker's own presence changes may already follow the reply's.
  const auto events = app.recorded();
  // The reply's view is the first event. The new worker's presence events may already follow it.
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].second, *view);

  const auto requests = relay.http_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, expected_body());
  // The confirmation request asks for no caching with "no-store".
  EXPECT_EQ(header(requests[0], "Cache-Control"), "no-store");

  // The token is in the secret store and nowhere else.
  EXPECT_EQ(capability_entry(route), R"({"token":")" + token + R"("})");
  // The capability token appears in neither remote.json nor the view; only the secret entry holds
  // it.
  EXPECT_EQ(disk_text().find(token), std::string::npos);
  EXPECT_EQ(json::write(*view).find(token), std::string::npos);
  EXPECT_TRUE(reloads().ok());

  // The new worker connects to the same relay double and authenticates with the stored token.
  EXPECT_TRUE(rf::FakeRelay::wait_until([&] { return relay.connected(route); }, std::chrono::seconds(20)));
  const auto seen = relay.requests();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [&](const auto& r) { return r.route_id == route && r.authenticated; }));
}

TEST_F(ConfirmCommandTest, WithRemoteOffTheDeviceIsPairedButNoWorkerStarts) {
  // With Remote disabled the device is still paired and saved, but the status is "disabled" and no
  // worker starts.
  ASSERT_TRUE(inner()
                  .update<void>([](remote::PersistedRemoteState& s) -> Status {
                    s.enabled = false;
                    return success();
                  })
                  .ok());
  relay_pairs();
  auto view = remote_confirm_pairing(app, runtime, *remote_runtime);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(*view->find("status"), json::Value("disabled"));
  EXPECT_EQ(on_disk().devices.size(), 1u);
  EXPECT_EQ(remote_runtime->workers().size(), 0u);
}

TEST_F(ConfirmCommandTest, RefusesWithoutAClaimedPairingAndSendsNothing) {
  relay_pairs();
  // A pairing without a phone claim is refused first. With the pairing cleared, the error changes
  // to "no active Remote pairing".
  set_pairing(route, std::nullopt);
  EXPECT_EQ(remote_confirm_pairing(app, runtime, *remote_runtime).error(),
            "the mobile claim has not been verified");
  ASSERT_TRUE(inner()
                  .with_state([](remote::RemoteState& s) -> Status {
                    s.active_pairing.reset();
                    return success();
                  })
                  .ok());
  EXPECT_EQ(remote_confirm_pairing(app, runtime, *remote_runtime).error(), "no active Remote pairing");
  // Neither refusal sent a request or emitted an event.
  EXPECT_TRUE(relay.http_requests().empty());
  EXPECT_TRUE(app.events.empty());
}

// An expired pairing is still sent: the relay decides.
TEST_F(ConfirmCommandTest, AnExpiredPairingIsLeftToTheRelay) {
  relay_pairs();
  // Moving the clock one hour on does not stop the request. The relay's acceptance decides.
  clock->advance(3'600'000);
  EXPECT_TRUE(remote_confirm_pairing(app, runtime, *remote_runtime).ok());
  relay.set_http_handler([](const rf::FakeRelay::HttpRequest&) {
    return rf::FakeRelay::RawReply::json(410, R"({"error":{"code":"pairing_expired"}})");
  });
  // The first confirm consumed the pairing, so a new one on route 3 is set. The relay's 410 code
  // then appears in the error text.
  set_pairing(test_route_id(3), phone);
  EXPECT_EQ(remote_confirm_pairing(app, runtime, *remote_runtime).error(),
            "Relay request failed (pairing_expired)");
}

TEST_F(ConfirmCommandTest, RefusesEveryMalformedConfirmationBeforeStoringAnything) {
  const std::string other_id16 = rf::test_b64url_encode(rf::TestBytes(16, 1));
  struct Case {
    const char* name;
    std::function<void(json::Value&)> spoil;
    std::string error;
  };
  // Returns the capability object by position, the third member of paired_reply.
  auto cap = [](json::Value& r) -> json::Value& { return r.as_object()[2].second; };
  // Each case spoils one part of the reply, from member sets to status, phone, capability type,
  // role, public key, token shape and key id. Each must give its own error.
  const std::vector<Case> cases = {
      {"extra member", [](json::Value& r) { r.set("extra", 1); }, "unexpected Relay response fields"},
      {"extra capability member", [&](json::Value& r) { cap(r).set("extra", 1); },
       "unexpected Relay response fields"},
      {"missing capability member", [&](json::Value& r) { cap(r).as_object().pop_back(); },
       "unexpected Relay response fields"},
      {"not an object", [](json::Value& r) { r = json::Value::array({1}); }, "invalid Relay response"},
      {"status", [](json::Value& r) { r.set("status", "confirmation_required"); },
       "invalid Relay pairing confirmation"},
      {"other phone", [&](json::Value& r) { r.set("mobile_key_id", other_id16); },
       "invalid Relay pairing confirmation"},
      {"capability as text", [](json::Value& r) { r.set("capability", "token"); },
       "invalid Relay capability"},
      {"mobile role", [&](json::Value& r) { cap(r).set("role", "mobile"); },
       "Relay capability identity mismatch"},
      {"other public key", [&](json::Value& r) { cap(r).set("public_key", TestPhone::make(9).public_key); },
       "Relay capability identity mismatch"},
      {"short token",
       [&](json::Value& r) { cap(r).set("token", rf::test_b64url_encode(rf::TestBytes(31, 1))); },
       "invalid Relay token"},
      {"padded token", [&](json::Value& r) { cap(r).set("token", token + "="); }, "invalid Relay token"},
      {"token not text", [&](json::Value& r) { cap(r).set("token", 5); }, "invalid Relay token"},
      {"malformed key id", [&](json::Value& r) { cap(r).set("key_id", "AAAA"); }, "invalid Relay key_id"},
      {"other key id", [&](json::Value& r) { cap(r).set("key_id", other_id16); },
       "Relay capability key mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value reply = paired_reply();
    c.spoil(reply);
    // The spoiled reply is written to text and copied into the handler, so the handler does not
    // depend on the loop's reply.
    relay.set_http_handler([text = json::write(reply)](const rf::FakeRelay::HttpRequest&) {
      return rf::FakeRelay::RawReply::json(200, text);
    });
    EXPECT_EQ(remote_confirm_pairing(app, runtime, *remote_runtime).error(), c.error);
    // The secret store still holds only the desktop identity, and the pairing stays with no device
    // added: nothing was stored before validation finished.
    EXPECT_EQ(secrets->size(), 1u);  // the desktop identity only
    EXPECT_TRUE(memory().active_pairing.has_value());
    EXPECT_TRUE(memory().persisted.devices.empty());
  }
  EXPECT_TRUE(app.events.empty());
}

// The pairing goes (cancel, new start, Remote off) or the save fails while
// the relay confirms: the entry just stored is deleted again.
TEST_F(ConfirmCommandTest, AFailedCommitDeletesTheNewEntry) {
  // Both runs change the state while the relay request is in flight, after the relay has already
  // answered "paired".
  for (const bool pairing_dropped : {true, false}) {
    SCOPED_TRACE(pairing_dropped ? "pairing dropped" : "save failed");
    set_pairing(route, phone, confirm_token);
    relay.set_http_handler([&, this](const rf::FakeRelay::HttpRequest&) {
      if (pairing_dropped) {
        EXPECT_TRUE(inner()
                        .with_state([](remote::RemoteState& s) -> Status {
                          s.active_pairing.reset();
                          return success();
                        })
                        .ok());
      } else {
        flaky->fail_saves = true;
      }
      return rf::FakeRelay::RawReply::json(200, json::write(paired_reply()));
    });
    EXPECT_EQ(remote_confirm_pairing(app, runtime, *remote_runtime).error(),
              pairing_dropped ? "Remote pairing changed while confirming"
                              : "could not write Remote state: disk full");
    // Saves are turned back on before the checks and the next run.
    flaky->fail_saves = false;
    // In both runs the capability entry stored for the reply is deleted again and no device is
    // saved. The pairing survives only the failed save.
    EXPECT_FALSE(capability_entry(route).has_value());
    EXPECT_TRUE(on_disk().devices.empty());
    EXPECT_EQ(memory().active_pairing.has_value(), !pairing_dropped);
  }
}

// Two confirmations of one pairing, both answered "paired": the one that
// loses the commit must leave the winner's capability entry in place.
TEST_F(ConfirmCommandTest, ALosingConcurrentConfirmationKeepsTheWinnersEntry) {
  // A mutex, condition variable and flag hold the first request until the second confirmation has
  // committed.
  std::mutex mutex;
  std::condition_variable changed;
  bool winner_done = false;
  std::atomic<int> arrivals{0};
  relay.set_http_handler([&](const rf::FakeRelay::HttpRequest&) {
    // fetch_add returns the old count, so only the first arrival waits, for up to 20 seconds.
    if (arrivals.fetch_add(1) == 0) {  // the first to arrive is held until the second has committed
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return winner_done; });
    }
    relay_knows(route, token);
    return rf::FakeRelay::RawReply::json(200, json::write(paired_reply()));
  });
  std::optional<Result<json::Value>> loser;
  // The thread's request reaches the relay first, and the main thread waits for that before
  // starting its own confirmation. The main thread therefore commits first and wins.
  std::thread first([&] { loser.emplace(remote_confirm_pairing(app, runtime, *remote_runtime)); });
  ASSERT_TRUE(rf::FakeRelay::wait_until([&] { return arrivals.load() == 1; }));
  auto winner = remote_confirm_pairing(app, runtime, *remote_runtime);
  {
    // The flag is set under the mutex, so the held handler cannot miss the notification.
    std::lock_guard lock(mutex);
    winner_done = true;
  }
  changed.notify_all();
  first.join();
  ASSERT_TRUE(winner.ok()) << winner.error();
  // The loser finds the pairing gone. Discarding its entry must spare the winner's entry under the
  // same route, which reloads with one device.
  EXPECT_EQ(loser->error(), "Remote pairing changed while confirming");
  EXPECT_TRUE(capability_entry(route).has_value());
  EXPECT_EQ(on_disk().devices.size(), 1u);
  EXPECT_TRUE(reloads().ok());
}

}  // namespace
}  // namespace velmora::pairing
