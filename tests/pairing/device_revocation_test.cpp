// Revoking a device: the state steps over fake stores, and the whole command
// against the relay double on 127.0.0.1.
#include <gtest/gtest.h>

#include <functional>

#include "velmora/pairing/remote_commands.hpp"
#include "velmora/relay/route_workers.hpp"

#include "pairing_service_fixture.hpp"
#include "pairing_steps.hpp"

namespace velmora::pairing {
namespace {

using testing::PairingServiceTest;
using testing::test_route_id;
namespace rf = relay::fakes;

// Three devices from key bytes 1, 2 and 3. The target owns two tasks, t2 and t4, with t3 of the
// last device between them, so removal must drop both and keep the survivors in order. mark_routes
// puts target and last into the route sets that the checks read.
class RevocationStateTest : public PairingServiceTest {
 protected:
  void SetUp() override {
    PairingServiceTest::SetUp();
    first = add_device(1, rf::test_b64url_encode(rf::TestBytes(32, 1)));
    target = add_device(2, rf::test_b64url_encode(rf::TestBytes(32, 2)));
    last = add_device(3, rf::test_b64url_encode(rf::TestBytes(32, 3)));
    add_task(first, "t1");
    add_task(target, "t2");
    add_task(last, "t3");
    add_task(target, "t4");
    mark_routes(target);
    mark_routes(last);
  }
  std::string first, target, last;
};

TEST_F(RevocationStateTest, RemovesTheDeviceItsTasksEntryAndRouteMarks) {
  // Removal must drop the device, every task of its route, its online and busy marks and its
  // capability entry. Memory and remote.json must agree afterwards.
  auto view = remove_revoked_device(inner(), target);
  ASSERT_TRUE(view.ok()) << view.error();
  const auto state = memory();
  ASSERT_EQ(state.persisted.devices.size(), 2u);
  EXPECT_EQ(state.persisted.devices[0].route_id, first);
  EXPECT_EQ(state.persisted.devices[1].route_id, last);
  ASSERT_EQ(state.persisted.tasks.size(), 2u);
  EXPECT_EQ(state.persisted.tasks[0].task_id, "t1");
  EXPECT_EQ(state.persisted.tasks[1].task_id, "t3");
  EXPECT_FALSE(state.online_routes.contains(target));
  EXPECT_FALSE(state.busy_routes.contains(target));
  EXPECT_TRUE(state.busy_routes.contains(last));
  EXPECT_EQ(on_disk(), state.persisted);
  // Only the target's secret entry goes; the other devices' entries remain.
  EXPECT_FALSE(capability_entry(target).has_value());
  EXPECT_TRUE(capability_entry(first).has_value());
  EXPECT_EQ(view->find("devices")->as_array().size(), 2u);
  // A fresh load of the saved file with the secret store must still succeed, so file and store
  // stay consistent.
  EXPECT_TRUE(reloads().ok());
}

// The save comes before the secret delete. A failed save therefore leaves memory, file, route
// marks and the capability entry all as they were.
TEST_F(RevocationStateTest, FailedSaveChangesNothing) {
  const auto before = memory();
  flaky->fail_saves = true;
  EXPECT_EQ(remove_revoked_device(inner(), target).error(), "could not write Remote state: disk full");
  EXPECT_EQ(memory().persisted, before.persisted);
  EXPECT_TRUE(memory().online_routes.contains(target));
  EXPECT_TRUE(capability_entry(target).has_value());
  EXPECT_EQ(on_disk(), before.persisted);
}

// The file must never list a device without its entry: a failed delete puts
// the device back into remote.json.
TEST_F(RevocationStateTest, FailedDeleteWritesTheDeviceBack) {
  // The delete follows a first save that already dropped the device. When the delete fails, a
  // second save writes the device back, hence saves + 2, and memory, route marks and file all
  // return to the earlier state.
  const auto before = memory();
  const int saves = flaky->saves;
  secrets->fail_deletes = true;
  EXPECT_EQ(remove_revoked_device(inner(), target).error(), "protected Remote storage is unavailable");
  EXPECT_EQ(flaky->saves, saves + 2);
  EXPECT_EQ(memory().persisted, before.persisted);
  EXPECT_TRUE(memory().busy_routes.contains(target));
  EXPECT_EQ(on_disk(), before.persisted);
  EXPECT_TRUE(capability_entry(target).has_value());
  secrets->fail_deletes = false;
  // With deletes working again the state reloads, so the file never lists a device whose entry is
  // gone.
  EXPECT_TRUE(reloads().ok());
}

// Removing a route that is already gone succeeds again without changing the two remaining devices.
TEST_F(RevocationStateTest, ADeviceAlreadyGoneStillSucceeds) {
  ASSERT_TRUE(remove_revoked_device(inner(), target).ok());
  auto again = remove_revoked_device(inner(), target);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(memory().persisted.devices.size(), 2u);
}

// After the last device goes, the view's status is "ready" and no tasks remain.
TEST_F(RevocationStateTest, RevokingTheOnlyDeviceLeavesRemoteReady) {
  ASSERT_TRUE(remove_revoked_device(inner(), first).ok());
  ASSERT_TRUE(remove_revoked_device(inner(), last).ok());
  auto view = remove_revoked_device(inner(), target);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(*view->find("status"), json::Value("ready"));
  EXPECT_TRUE(memory().persisted.tasks.empty());
}

// The request body has fixed member order, and target_role is always "mobile".
TEST(RevocationRequestBody, ExactBytes) {
  EXPECT_EQ(revocation_request_body("R", "K"),
            R"({"route_id":"R","target_key_id":"K","target_role":"mobile"})");
}

// ---- the command against the relay double

class RevokeCommandTest : public testing::RelayPairingTest {
 protected:
  // A paired phone the relay knows, with a task.
  std::string pair(std::uint8_t byte) {
    // Each byte gives its own 32-byte token and route. The relay double learns the pair so the
    // route's worker can authenticate, and a task "task-<byte>" is added so its removal can be
    // checked.
    const std::string token = rf::test_b64url_encode(rf::TestBytes(32, byte));
    const std::string route = add_device(byte, token);
    relay_knows(route, token);
    add_task(route, "task-" + std::to_string(byte));
    return route;
  }
  // The body check below expects this key as target_key_id, so the device added with a byte
  // carries the key id of TestPhone::make with the same byte.
  std::string phone_key_id(std::uint8_t byte) { return testing::TestPhone::make(byte).key_id; }

  // The relay's rule: a signed request from the route's desktop revokes the
  // named phone key.
  static std::string revoked_reply(const std::string& key_id) {
    // Echoes whatever key id it is given, so the revoke command sees its own target named.
    return R"({"status":"revoked","role":"mobile","key_id":")" + key_id + R"("})";
  }
  void relay_revokes() {
    // Only an authenticated POST to /v1/devices/revoke gets the "revoked" reply. Anything else
    // gets 401, which the command reports as a failure.
    relay.set_http_handler([](const rf::FakeRelay::HttpRequest& r) {
      if (r.method != "POST" || r.target != "/v1/devices/revoke" || !r.authenticated)
        return rf::FakeRelay::RawReply::json(401, R"({"error":{"code":"unauthorized"}})");
      auto body = json::parse(r.body);
      return rf::FakeRelay::RawReply::json(200, revoked_reply(body->find("target_key_id")->as_string()));
    });
  }
};

TEST_F(RevokeCommandTest, RevokesAtTheRelayThenForgetsTheDeviceAndStopsItsWorker) {
  const std::string keep = pair(1);
  const std::string route = pair(2);
  // Workers start for both routes. Waiting for both connections lets the test check that only the
  // revoked route's worker stops.
  ASSERT_TRUE(remote_runtime->sync_workers(app, runtime).ok());
  ASSERT_TRUE(rf::FakeRelay::wait_until([&] { return relay.connected(route) && relay.connected(keep); },
                                        std::chrono::seconds(20)));
  relay_revokes();
  // Events from pairing and worker start are ignored; only later ones are checked.
  const std::size_t events_before = app.recorded().size();

  auto view = remote_revoke_device(app, runtime, *remote_runtime, route);
  ASSERT_TRUE(view.ok()) << view.error();

  const auto requests = relay.http_requests();
  // Exactly one HTTP request: the revocation itself, with no retry or pre-check call.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_TRUE(r.authenticated);  // the double verified the bearer token and the Ed25519 signature
  EXPECT_EQ(r.body, R"({"route_id":")" + route + R"(","target_key_id":")" + phone_key_id(2) +
                        R"(","target_role":"mobile"})");
  // The expected header order: authorization, then the five signed route headers, then the JSON
  // headers. Names compare without regard to case.
  const std::vector<std::string> signed_then_json = {
      "authorization",   "X-Velmora-Route-Id",  "X-Velmora-Role", "X-Velmora-Timestamp",
      "X-Velmora-Nonce", "X-Velmora-Signature", "Content-Type",   "Accept"};
  std::vector<std::string> names = header_names(r);
  // Drops every header not in the list, so only the order of the expected ones is compared.
  std::erase_if(names, [&](const std::string& n) {  // what the HTTP client adds on its own
    return std::none_of(signed_then_json.begin(), signed_then_json.end(), [&](const std::string& want) {
      return std::equal(n.begin(), n.end(), want.begin(), want.end(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    });
  });
  ASSERT_EQ(names.size(), signed_then_json.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(std::equal(names[i].begin(), names[i].end(), signed_then_json[i].begin(),
                           signed_then_json[i].end(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        << names[i];
  // Revocation sends no Cache-Control value, unlike the confirmation request, which checks for
  // "no-store".
  EXPECT_EQ(header(r, "Cache-Control"), "");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");

  ASSERT_EQ(view->find("devices")->as_array().size(), 1u);
  EXPECT_EQ(*view->find("devices")->as_array()[0].find("id"), json::Value(keep));
  // The reply's view is emitted; the stopped worker marks its route offline
  // as it ends, which emits a view too, before or after, without the phone.
  const auto events = app.recorded();
  ASSERT_GT(events.size(), events_before);
  // The returned view must be among the new events, and every new event, including the worker's
  // offline change, lists only the kept device.
  EXPECT_TRUE(std::any_of(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end(),
                          [&](const auto& e) { return e.second == *view; }));
  for (auto e = events.begin() + static_cast<std::ptrdiff_t>(events_before); e != events.end(); ++e)
    EXPECT_EQ(e->second.find("devices")->as_array().size(), 1u);
  // The file keeps one device and only the kept route's task, and the revoked route's secret entry
  // is gone.
  const auto disk = on_disk();
  ASSERT_EQ(disk.devices.size(), 1u);
  ASSERT_EQ(disk.tasks.size(), 1u);
  EXPECT_EQ(disk.tasks[0].route_id, keep);
  EXPECT_FALSE(capability_entry(route).has_value());
  EXPECT_FALSE(memory().online_routes.contains(route));
  // The revoked route's worker is removed from the runtime while the other keeps running. The
  // relay then sees its connection close.
  EXPECT_EQ(remote_runtime->workers().find(route), nullptr);
  EXPECT_NE(remote_runtime->workers().find(keep), nullptr);
  EXPECT_TRUE(rf::FakeRelay::wait_until([&] { return !relay.connected(route); }, std::chrono::seconds(20)));
  EXPECT_TRUE(reloads().ok());
}

TEST_F(RevokeCommandTest, RefusesBeforeAnyRequest) {
  const std::string route = pair(1);
  // A device that is listed but has no capability entry, since its entry is deleted right after it
  // is added.
  const std::string missing_entry = add_device(2, "unused");
  ASSERT_TRUE(inner().protected_storage().delete_capability_secret(missing_entry).ok());
  relay_revokes();
  struct Case {
    std::string device_id;
    std::string error;
  };
  // Three malformed ids (a padded one, a shortened one, a 16-byte encoding), then a well-formed
  // route that is not paired, then the device without an entry. Each error comes before any
  // request.
  const std::vector<Case> cases = {
      {route + "=", "invalid Remote device ID"},
      {route.substr(0, 42), "invalid Remote device ID"},
      {rf::test_b64url_encode(rf::TestBytes(16, 1)), "invalid Remote device ID"},
      {test_route_id(9), "Remote device is unavailable"},
      {missing_entry, "Remote capability is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_id);
    EXPECT_EQ(remote_revoke_device(app, runtime, *remote_runtime, c.device_id).error(), c.error);
  }
  // An unavailable secret store is also refused before anything is sent.
  secrets->unavailable = true;
  EXPECT_EQ(remote_revoke_device(app, runtime, *remote_runtime, route).error(),
            "protected Remote storage is unavailable");
  secrets->unavailable = false;
  // None of the refusals sent a request, changed the devices or emitted an event.
  EXPECT_TRUE(relay.http_requests().empty());
  EXPECT_EQ(memory().persisted.devices.size(), 2u);
  EXPECT_TRUE(app.events.empty());
}

// What the relay answers decides; every refusal leaves the device paired.
TEST_F(RevokeCommandTest, RelayAnswers) {
  using Reply = rf::FakeRelay::RawReply;
  // revoked_reply padded with spaces to 16384 bytes. Each case puts the real key id in place of
  // "KEY" and cuts back to exactly 16384, or one byte more.
  const std::string padded_ok = [] {
    std::string text = revoked_reply("KEY");
    return text + std::string(16'384 - text.size(), ' ');
  }();
  struct Case {
    const char* name;
    std::function<Reply(const std::string& key_id)> answer;
    std::string error;  // empty: revoked
  };
  // Accepted as revoked: 404 with any body, 200 of exactly 16384 bytes, and 201. Every other case
  // names the error it must produce, from failed statuses through body-shape and identity
  // mismatches, size limits, a truncated body and a dropped connection.
  const std::vector<Case> cases = {
      {"404 without JSON", [](auto&) { return Reply::text(404, "text/html", "<h1>gone</h1>"); }, ""},
      {"body of exactly 16384 bytes",
       [&](const std::string& k) {
         std::string text = padded_ok;
         text.replace(text.find("KEY"), 3, k);
         return Reply::json(200, text.substr(0, 16'384));
       },
       ""},
      {"201", [](const std::string& k) { return Reply::json(201, revoked_reply(k)); }, ""},
      {"401", [](auto&) { return Reply::json(401, R"({"error":{"code":"unauthorized"}})"); },
       "Relay revocation failed"},
      {"500", [](auto&) { return Reply::json(500, "{}"); }, "Relay revocation failed"},
      {"302", [](const std::string& k) { return Reply::json(302, revoked_reply(k)); },
       "Relay revocation failed"},
      {"extra key",
       [](const std::string& k) {
         return Reply::json(200, R"({"status":"revoked","role":"mobile","key_id":")" + k + R"(","x":1})");
       },
       "unexpected Relay response fields"},
      {"not an object", [](auto&) { return Reply::json(200, "[]"); }, "invalid Relay response"},
      {"not JSON", [](auto&) { return Reply::json(200, "revoked"); }, "invalid Relay revocation response"},
      {"empty 204", [](auto&) { return Reply::text(204, "", ""); }, "invalid Relay revocation response"},
      {"desktop role",
       [](const std::string& k) {
         return Reply::json(200, R"({"status":"revoked","role":"desktop","key_id":")" + k + R"("})");
       },
       "Relay revocation response mismatch"},
      {"other key id", [&](auto&) { return Reply::json(200, revoked_reply(phone_key_id(77))); },
       "Relay revocation response mismatch"},
      {"status not text",
       [](const std::string& k) {
         return Reply::json(200, R"({"status":1,"role":"mobile","key_id":")" + k + R"("})");
       },
       "Relay revocation response mismatch"},
      {"16385 bytes",
       [&](const std::string& k) {
         std::string text = padded_ok;
         text.replace(text.find("KEY"), 3, k);
         return Reply::json(200, text.substr(0, 16'384) + " ");
       },
       "Relay response is too large"},
      {"declared too large",
       [](auto&) {
         // The declared Content-Length alone is over the limit, so this is refused before the body
         // is read.
         return Reply::raw_bytes(
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16385\r\n\r\n{");
       },
       "Relay response is too large"},
      {"body cut short",
       [](auto&) {
         // The declared 100 bytes never arrive, and that is reported as a failed response, not as
         // a size or shape error.
         return Reply::raw_bytes(
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
       },
       "Relay revocation response failed"},
      {"hang-up", [](auto&) { return Reply::hang_up(); }, "Relay revocation is unreachable"},
  };
  // Each case pairs a fresh device from its own byte, so earlier revocations cannot affect later
  // ones.
  std::uint8_t byte = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string route = pair(byte);
    const std::string key_id = phone_key_id(byte);
    ++byte;
    // The handler captures c and key_id by reference; both live through this iteration's call.
    relay.set_http_handler([&](const rf::FakeRelay::HttpRequest&) { return c.answer(key_id); });
    auto view = remote_revoke_device(app, runtime, *remote_runtime, route);
    const auto devices = memory().persisted.devices;
    const bool paired = std::any_of(devices.begin(), devices.end(),
                                    [&](const remote::PersistedDevice& d) { return d.route_id == route; });
    // A success must remove both the device and its entry; a refusal must keep both.
    if (c.error.empty()) {
      EXPECT_TRUE(view.ok()) << view.error();
      EXPECT_FALSE(paired);
      EXPECT_FALSE(capability_entry(route).has_value());
    } else {
      // An unexpected success shows as "revoked" in place of the wanted error text.
      EXPECT_EQ(view.ok() ? std::string("revoked") : view.error(), c.error);
      EXPECT_TRUE(paired);
      EXPECT_TRUE(capability_entry(route).has_value());
    }
  }
}

// The relay revoked, but the secret store refused the delete: the device stays
// listed, and a later attempt completes when the relay no longer knows it.
TEST_F(RevokeCommandTest, AFailedDeleteKeepsTheDeviceUntilALaterAttempt) {
  const std::string route = pair(1);
  relay_revokes();
  secrets->fail_deletes = true;
  // The relay revoked, but the delete failed: the device stays in memory and on disk, and no view
  // event is emitted.
  EXPECT_EQ(remote_revoke_device(app, runtime, *remote_runtime, route).error(),
            "protected Remote storage is unavailable");
  EXPECT_EQ(on_disk().devices.size(), 1u);
  EXPECT_EQ(memory().persisted.devices.size(), 1u);
  EXPECT_TRUE(app.events.empty());

  secrets->fail_deletes = false;
  // The relay no longer knows the route and answers 404, which counts as revoked. The retry then
  // removes the device, and with none left the status is "ready".
  relay.set_http_handler(
      [](const rf::FakeRelay::HttpRequest&) { return rf::FakeRelay::RawReply::json(404, "{}"); });
  auto view = remote_revoke_device(app, runtime, *remote_runtime, route);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(*view->find("status"), json::Value("ready"));
  EXPECT_TRUE(on_disk().devices.empty());
  EXPECT_TRUE(reloads().ok());
}

}  // namespace
}  // namespace velmora::pairing
