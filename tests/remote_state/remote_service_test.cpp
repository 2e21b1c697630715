// Building the Remote service from the secret store and remote.json, the
// route operations and the state lock.
#include "velmora/remote_state/remote_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "remote_fakes.hpp"
#include "remote_test_support.hpp"

namespace velmora::remote {
namespace {

using testing::paired_device;

// Checks load_remote_service end to end in a temporary directory: on first start it creates the
// desktop identity in a fake secret store and writes remote.json, and it refuses lost identities,
// bad local metadata and bad stored devices, while task records it cannot keep are repaired or
// dropped and the mended state saved. The fixture prepares each start by letting load create the
// identity once, then saving a state the test edits through a separate file store; loads go
// through a FlakyStateStore whose saves can be made to fail. Further tests drive route operations,
// the non-waiting front read, a poisoned state lock, the ephemeral service, now_ms and
// build_state_view. open_task builds a minimal task record that is not completed.
PersistedRemoteTask open_task(const std::string& route, const std::string& session) {
  PersistedRemoteTask t;
  t.route_id = route;
  t.task_id = "task";
  t.remote_session_id = session;
  t.local_session_id = "local";
  return t;
}

// Metadata that passes every check; MetadataChecks replaces its last three values, name, platform
// and version.
LocalDeviceMetadata good_metadata() {
  return {"ws://127.0.0.1:4000", "token", "Office PC", "windows", "0.1.15"};
}

class RemoteServiceTest : public ::testing::Test {
 protected:
  // remote.json inside the per-test TempDir, so each test starts with no state file.
  std::filesystem::path path() const { return dir.path() / "remote.json"; }

  // Reads secrets, flaky and clock at call time, so a test that swaps secrets changes what the
  // next load sees.
  Result<std::shared_ptr<RemoteService>> load(LocalDeviceMetadata metadata = good_metadata()) {
    return load_remote_service(metadata, path(), RemoteServiceParts{secrets, flaky, clock});
  }

  // Reads in binary so bytes compare exactly; a missing file gives empty text.
  std::string file_text() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // A first start (once), then a fresh state for the stored identity, edited and saved.
  void start_with(const std::function<void(PersistedRemoteState&, const DesktopKeys&)>& edit) {
    // Only the first call loads, which creates the identity in secrets and the file; later calls
    // reuse that identity.
    if (!std::filesystem::exists(path())) {
      ASSERT_TRUE(load().ok());
    }
    auto keys = ProtectedRemoteStorage(secrets).load_desktop_identity();
    ASSERT_TRUE(keys.ok() && keys->has_value());
    // The edit starts from a fresh state for those keys, replacing whatever the file held, and is
    // saved through a plain file store so flaky's failure switch cannot block the setup.
    auto state = new_remote_state(**keys);
    edit(state, **keys);
    ASSERT_TRUE(make_file_state_store(path())->save_remote_state_file(state).ok());
  }

  // Plants the capability record for a route directly in the fake store, in the compact form the
  // storage writes.
  void add_capability(const std::string& route) {
    secrets->put(std::string(kProtectedService), std::string(kCapabilityAccountPrefix) + route,
                 R"({"token":"t"})");
  }

  // A start with one paired phone (device 3) and its capability, loaded into `paired`.
  void start_paired() {
    // The route id is computed from default keys yet must match the device built from the real
    // keys; the load below succeeds only if it does.
    start_with([](PersistedRemoteState& s, const DesktopKeys& k) { s.devices = {paired_device(k, 3)}; });
    add_capability(paired_device(DesktopKeys{}, 3).route_id);
    auto loaded = load();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    paired = *loaded;
  }
  // Set only by start_paired; null in the other tests.
  std::shared_ptr<RemoteService> paired;

  // Declared before flaky, whose initializer calls path() and so needs dir built first.
  testing::TempDir dir;
  std::shared_ptr<fakes::MemorySecretStore> secrets = std::make_shared<fakes::MemorySecretStore>();
  // Wraps a real file store for path(); setting fail_saves makes saves fail, so tests can see what
  // a failed save leaves in memory and on disk.
  std::shared_ptr<fakes::FlakyStateStore> flaky =
      std::make_shared<fakes::FlakyStateStore>(make_file_state_store(path()));
  // Fixed at 1,700,000,000,000 ms and moved only by advance, so stamps are predictable.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
  // Records each emitted event as a name and JSON payload pair, so tests can inspect the last one
  // or count them.
  fakes::RecordingAppHandle app;
};

TEST_F(RemoteServiceTest, FirstStartCreatesIdentityAndState) {
  auto service = load();
  ASSERT_TRUE(service.ok()) << service.error();
  // A fully loaded service reports no unavailable reason.
  EXPECT_FALSE(unavailable_reason(**service));
  EXPECT_TRUE(secrets->get(std::string(kProtectedService), std::string(kIdentityAccount)));
  auto stored = make_file_state_store(path())->load_remote_state_file();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->schema_version, 3);
  EXPECT_TRUE((*stored)->enabled);
  // The saved state must be exactly the fresh state for the keys the service generated.
  EXPECT_EQ(**stored, new_remote_state((*service)->inner()->keys()));

  // A second start finds both and agrees.
  auto again = load();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)->inner()->keys().identity_seed, (*service)->inner()->keys().identity_seed);
}

TEST_F(RemoteServiceTest, LostIdentityFailsWithoutTouchingTheFile) {
  ASSERT_TRUE(load().ok());
  const std::string before = file_text();
  // A new, empty store stands for lost secrets while remote.json still holds the old identity;
  // load sees it because it reads secrets at call time.
  secrets = std::make_shared<fakes::MemorySecretStore>();
  // Both attempts fail with the same message, and the file bytes afterwards match those before, so
  // a failed start leaves the file untouched.
  for (int i = 0; i < 2; ++i) {
    auto service = load();
    ASSERT_FALSE(service.ok());
    EXPECT_EQ(service.error(), "Remote identity does not match protected storage");
  }
  EXPECT_EQ(file_text(), before);
}

TEST_F(RemoteServiceTest, MetadataChecks) {
  struct Case {
    std::string name, platform, version;
    bool ok;
  };
  // Refused with one shared message: a blank name, a 129-character name (128 is accepted in the
  // last case), a name with a tab, a name ending in a two-byte sequence, a capitalised or unlisted
  // platform, a negative version and a 33-character version.
  const Case cases[] = {
      {"   ", "windows", "1", false},
      {std::string(129, 'n'), "windows", "1", false},
      {"a\tb", "windows", "1", false},
      {"a\xC2\x85", "windows", "1", false},
      {"PC", "Windows", "1", false},
      {"PC", "linux", "1", false},
      {"PC", "windows", "-1", false},
      {"PC", "windows", std::string(33, '1'), false},
      {std::string(128, 'n'), "macos", "1", true},
  };
  for (const auto& c : cases) {
    // The first two metadata values are left empty; only name, platform and version vary.
    auto service = load({"", "", c.name, c.platform, c.version});
    EXPECT_EQ(service.ok(), c.ok) << c.name << "/" << c.platform << "/" << c.version;
    if (!c.ok) {
      EXPECT_EQ(service.error(), "invalid local Remote device metadata");
    }
  }
}

TEST_F(RemoteServiceTest, StoredStateChecks) {
  start_with([](PersistedRemoteState& s, const DesktopKeys& k) {
    // Two copies of device 3 share one route id.
    s.devices.push_back(paired_device(k, 3));
    s.devices.push_back(paired_device(k, 3));
  });
  add_capability(paired_device(DesktopKeys{}, 3).route_id);
  EXPECT_EQ(load().error(), "duplicate Remote route");

  start_with([](PersistedRemoteState& s, const DesktopKeys& k) {
    s.devices = {paired_device(k, 3), paired_device(k, 4)};
  });
  // Device 4 has no capability record in secrets; device 3's was planted above.
  EXPECT_EQ(load().error(), "Remote capability is unavailable");
  add_capability(paired_device(DesktopKeys{}, 4).route_id);

  auto task = open_task;
  start_with([&](PersistedRemoteState& s, const DesktopKeys& k) {
    s.devices = {paired_device(k, 3)};
    s.tasks = {task(s.devices[0].route_id, "s1"), task(s.devices[0].route_id, "s2")};
  });
  // Two open tasks on one route with different remote sessions load without complaint.
  EXPECT_TRUE(load().ok());
  start_with([&](PersistedRemoteState& s, const DesktopKeys& k) {
    s.devices = {paired_device(k, 3)};
    // The platform value windows, which the local metadata accepts, is refused on a stored device.
    s.devices[0].platform = "windows";
  });
  EXPECT_EQ(load().error(), "invalid Remote device metadata");
}

// A stop between a task's completion and its runner's last prompt left a
// completed record holding that prompt; one such record (or another the
// checks refuse) must not cost the paired phones. Refused devices still fail.
TEST_F(RemoteServiceTest, AnInconsistentTaskRecordCostsOnlyThatRecord) {
  const std::string route = paired_device(DesktopKeys{}, 3).route_id;
  add_capability(route);
  auto task = [&](const std::string& session) { return open_task(route, session); };
  // open waits on an approval; done is completed with a consumed approval; done_with_prompt is
  // completed yet still holds a question; both_prompts holds an approval and a question at once;
  // orphan names device 4, which is not stored.
  PersistedRemoteTask open = task("open");
  open.pending_approval_id = "a1";
  open.pending_approval_expires_at_ms = 5000;
  PersistedRemoteTask done = task("done");
  done.completed = true;
  done.consumed_approval_ids = {"consumed_x"};
  PersistedRemoteTask done_with_prompt = done;
  done_with_prompt.remote_session_id = "stale";
  done_with_prompt.pending_interaction_id = "q1";
  done_with_prompt.pending_interaction_kind = "question";
  done_with_prompt.pending_interaction_expires_at_ms = 9000;
  PersistedRemoteTask both_prompts = open;  // no repair makes this one whole
  both_prompts.remote_session_id = "both";
  both_prompts.pending_interaction_id = "q2";
  both_prompts.pending_interaction_kind = "plan";
  both_prompts.pending_interaction_expires_at_ms = 9000;
  PersistedRemoteTask orphan = task("orphan");
  orphan.route_id = paired_device(DesktopKeys{}, 4).route_id;
  start_with([&](PersistedRemoteState& s, const DesktopKeys& k) {
    s.devices = {paired_device(k, 3)};
    // Order matters: the first open is kept and its later copy dropped as a duplicate, and the log
    // lines appear in record order.
    s.tasks = {open, done_with_prompt, both_prompts, orphan, done, open};
  });

  ::testing::internal::CaptureStderr();
  auto loaded = load();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  PersistedRemoteTask repaired = done;
  repaired.remote_session_id = "stale";
  // Survivors keep file order; the repaired record equals done except for its stale session, so
  // only the prompt fields were cleared.
  const std::vector<PersistedRemoteTask> expected = {open, repaired, done};
  // Copies the in-memory persisted state out under the state lock.
  auto memory = (*loaded)->inner()->with_state(
      [](RemoteState& s) -> Result<PersistedRemoteState> { return s.persisted; });
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(memory->devices.size(), 1u);
  EXPECT_TRUE(get_device(*(*loaded)->inner(), route).ok());
  EXPECT_EQ(memory->tasks, expected);
  EXPECT_EQ(log,
            "Remote task record repaired: invalid Remote task state\n"
            "Remote task record dropped: invalid Remote task state\n"
            "Remote task record dropped: invalid Remote task state\n"
            "Remote task record dropped: duplicate Remote task\n");
  // The mended state is on disk, so the next start is clean and silent.
  EXPECT_EQ(**make_file_state_store(path())->load_remote_state_file(), *memory);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A file that is not a Remote state at all is still refused, as is a bad device.
  start_with([&](PersistedRemoteState& s, const DesktopKeys& k) {
    s.devices = {paired_device(k, 3)};
    s.devices[0].next_outgoing_sequence = 0;
    s.tasks = {open};
  });
  // A bad device fails the whole load instead of being dropped like a task record.
  EXPECT_EQ(load().error(), "invalid Remote sequence state");
  {
    // Replaces the file with tasks set to a number, which no per-record repair covers.
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << R"({"schema_version":3,"enabled":true,"tasks":7})";
  }
  EXPECT_FALSE(load().ok());
}

TEST_F(RemoteServiceTest, RouteOperations) {
  ASSERT_NO_FATAL_FAILURE(start_paired());
  const std::string route = paired_device(DesktopKeys{}, 3).route_id;
  auto& inner = *paired->inner();

  // Online: stamped in memory and on disk; a route without a device still counts.
  set_route_online(inner, route, true, app);
  // Going online marks the route, stamps last_seen_at_ms from the clock and emits an event with
  // status online.
  EXPECT_TRUE(is_route_online(inner, route));
  EXPECT_EQ(get_device(inner, route)->last_seen_at_ms, clock->now_ms());
  EXPECT_EQ(app.events.back().first, "velmora-remote-state-changed");
  EXPECT_EQ(*app.events.back().second.find("status"), json::Value("online"));
  flaky->fail_saves = true;
  clock->advance(5000);
  // With saves failing and the clock 5000 ms later, a ghost route with no device is still marked
  // online.
  set_route_online(inner, "ghost", true, app);
  set_route_online(inner, route, true, app);
  EXPECT_TRUE(is_route_online(inner, "ghost"));
  // The route is online, but the stamp the file could not take stays out of memory too.
  EXPECT_TRUE(is_route_online(inner, route));
  EXPECT_EQ(get_device(inner, route)->last_seen_at_ms, clock->now_ms() - 5000);
  EXPECT_EQ((*make_file_state_store(path())->load_remote_state_file())->devices[0].last_seen_at_ms,
            clock->now_ms() - 5000);
  flaky->fail_saves = false;

  // Offline ends busy too.
  set_route_busy(inner, route, true, app);
  set_route_online(inner, route, false, app);
  set_route_busy(inner, route, false, app);
  // Busy set on a route that is already offline still shows as the device's status.
  set_route_busy(inner, route, true, app);
  EXPECT_EQ(*app.events.back().second.find("devices")->as_array()[0].find("status"), json::Value("busy"));
  set_route_online(inner, route, false, app);
  EXPECT_FALSE(is_route_online(inner, route));
  EXPECT_EQ(*app.events.back().second.find("devices")->as_array()[0].find("status"), json::Value("offline"));

  // forget_route: a failed save changes and emits nothing.
  const auto events = app.events.size();
  flaky->fail_saves = true;
  forget_route(inner, route, app);
  EXPECT_TRUE(get_device(inner, route).ok());
  EXPECT_EQ(app.events.size(), events);
  flaky->fail_saves = false;
  secrets->fail_deletes = true;  // a failed delete does not undo the removal
  forget_route(inner, route, app);
  // The device is gone from memory and from disk, and exactly one event was emitted.
  EXPECT_EQ(get_device(inner, route).error(), "Remote device is unavailable");
  EXPECT_TRUE((*make_file_state_store(path())->load_remote_state_file())->devices.empty());
  EXPECT_EQ(app.events.size(), events + 1);
  secrets->fail_deletes = false;
}

// The read a shared thread makes never waits: nothing while another holder
// (a save) has the lock, the window's head once it is free.
TEST_F(RemoteServiceTest, TryReadOfTheWindowHeadNeverWaitsForTheLock) {
  ASSERT_NO_FATAL_FAILURE(start_paired());
  const std::string route = paired_device(DesktopKeys{}, 3).route_id;
  auto& inner = *paired->inner();
  // Three pending frames with next sequence 4 put a known window in place before the lock is held.
  ASSERT_TRUE(inner
                  .update<void>([](PersistedRemoteState& s) -> Status {
                    s.devices[0].pending = {{1, "first"}, {2, "second"}, {3, "third"}};
                    s.devices[0].next_outgoing_sequence = 4;
                    return success();
                  })
                  .ok());

  std::promise<void> holding, done;
  // The holder keeps the state lock until done is set, standing in for a long save.
  std::thread holder([&] {
    (void)inner.with_state([&](RemoteState&) -> Status {
      holding.set_value();
      done.get_future().wait();
      return success();
    });
  });
  // A bounded wait, so a holder that never takes the lock fails the test instead of hanging it.
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // While the lock is held the read returns no value at all instead of waiting.
  EXPECT_FALSE(try_get_device_front(inner, route).has_value());
  done.set_value();
  holder.join();

  auto front = try_get_device_front(inner, route);
  ASSERT_TRUE(front.has_value() && front->ok());
  // The front view carries two of the three frames, while the full device still holds all three.
  EXPECT_EQ((*front)->pending, (std::vector<PersistedPendingFrame>{{1, "first"}, {2, "second"}}));
  EXPECT_EQ(get_device(inner, route)->pending.size(), 3u);
  // An unknown route gives a value holding an error, unlike the empty result of a held lock.
  EXPECT_EQ(try_get_device_front(inner, "ghost")->error(), "Remote device is unavailable");
}

TEST_F(RemoteServiceTest, PoisonedLockRefusesEverything) {
  auto service = load();
  ASSERT_TRUE(service.ok());
  auto& inner = *(*service)->inner();
  // A first event sets the baseline count; nothing after the poisoning may add to it.
  set_route_online(inner, "r", true, app);
  const auto events = app.events.size();
  // Throwing inside with_state poisons the lock, and the exception still reaches the caller.
  EXPECT_THROW((void)inner.with_state([](RemoteState&) -> Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(inner.lock_poisoned());
  // Reads report the lock as unavailable, the online check answers false, and the writers below
  // change nothing and emit nothing.
  EXPECT_EQ(get_device(inner, "r").error(), "Remote state lock is unavailable");
  EXPECT_EQ(try_get_device_front(inner, "r")->error(), "Remote state lock is unavailable");
  EXPECT_FALSE(is_route_online(inner, "r"));
  set_route_online(inner, "s", true, app);
  set_route_busy(inner, "s", true, app);
  forget_route(inner, "r", app);
  EXPECT_EQ(app.events.size(), events);
}

TEST_F(RemoteServiceTest, EphemeralServiceCarriesItsReasonAndTouchesNothing) {
  // The ephemeral service is handed its reason directly and creates no remote.json.
  auto service =
      new_ephemeral_remote_service(path(), "protected Remote storage is unavailable", good_metadata());
  EXPECT_EQ(unavailable_reason(*service), "protected Remote storage is unavailable");
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_TRUE(service->inner()
                  ->with_state([](RemoteState& s) -> Result<bool> {
                    // Its state is enabled with no devices.
                    return s.persisted.enabled && s.persisted.devices.empty();
                  })
                  .value());
}

TEST_F(RemoteServiceTest, WithoutASecretStoreProtectedStorageIsUnavailableAndNothingIsWritten) {
  ::testing::internal::CaptureStderr();
  // Without a secret store the load fails as protected storage unavailable and writes no file; its
  // stderr output is captured and discarded.
  auto loaded = load_remote_service(good_metadata(), path(), RemoteServiceParts{nullptr, flaky, clock});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "protected Remote storage is unavailable");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST(NowMs, ClampsBeforeTheEpoch) {
  // A clock before the epoch reads as 0 instead of wrapping the unsigned result; later values pass
  // through unchanged.
  EXPECT_EQ(now_ms(ManualClock(-5)), 0u);
  EXPECT_EQ(now_ms(ManualClock(1999)), 1999u);
}

TEST(StateView, StatusAndDeviceRules) {
  RemoteState s;
  s.persisted.desktop_id = "desk";
  // With no devices and no pairing the status is ready, pairing is null and the default relay URL
  // is shown.
  EXPECT_EQ(json::write(build_state_view(s)),
            R"({"enabled":true,"relay_url":"wss://relay.velmora.app/v1/connect","status":"ready",)"
            R"("desktop_id":"desk","devices":[],"pairing":null})");
  PersistedDevice d;
  d.route_id = "r";
  d.paired_at_ms = 1999;
  d.peer_key_id = "k";
  s.persisted.devices.push_back(d);
  // A device with no online route gives connecting.
  EXPECT_EQ(*build_state_view(s).find("status"), json::Value("connecting"));
  s.busy_routes.insert("r");
  auto view = build_state_view(s);
  // Device defaults are name Mobile device, platform unknown and app_version 0; paired_at is whole
  // seconds, so 1999 ms gives 1; the fingerprint is peer_key_id; the busy route sets status busy.
  EXPECT_EQ(json::write(view.find("devices")->as_array()[0]),
            R"({"id":"r","name":"Mobile device","platform":"unknown","app_version":"0","paired_at":1,)"
            R"("last_seen_at":null,"public_key_fingerprint":"k","status":"busy"})");
  s.online_routes.insert("x");
  // Any online route, even one with no device, lifts the overall status to online.
  EXPECT_EQ(*build_state_view(s).find("status"), json::Value("online"));
  s.active_pairing = ActivePairing{};
  s.active_pairing->pairing_id = "p";
  s.active_pairing->expires_at_ms = 5999;
  s.active_pairing->qr_svg = "<svg/>";
  // An active pairing outranks online, and its expires_at is whole seconds too: 5999 ms gives 5.
  EXPECT_EQ(*build_state_view(s).find("status"), json::Value("pairing"));
  EXPECT_EQ(json::write(*build_state_view(s).find("pairing")),
            R"({"pairing_id":"p","expires_at":5,"qr_svg":"<svg/>","mobile_key_id":null})");
  s.active_pairing->mobile_claim = MobileClaim{"key", "m"};
  // A mobile claim turns pairing into awaiting_confirmation; disabled, set next, outranks all of
  // these.
  EXPECT_EQ(*build_state_view(s).find("status"), json::Value("awaiting_confirmation"));
  s.persisted.enabled = false;
  EXPECT_EQ(*build_state_view(s).find("status"), json::Value("disabled"));
}

}  // namespace
}  // namespace velmora::remote
