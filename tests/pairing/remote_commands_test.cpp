// The page's synchronous Remote commands over a real service and remote.json.
#include "velmora/pairing/remote_commands.hpp"

#include <gtest/gtest.h>

#include <random>

#include "remote_fakes.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {
namespace {

using namespace velmora::remote;

// Each test gets a fresh temp folder holding remote.json, a service loaded through a
// FlakyStateStore so saves can be counted or made to fail, a ManualClock that starts at 10'000 ms,
// and an app handle that records emitted events and clipboard writes.
class RemoteCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps runs from sharing a folder, and TearDown removes the whole folder
    // afterwards.
    dir = std::filesystem::temp_directory_path() / ("velmora-commands-" + std::to_string(rd()));
    flaky = std::make_shared<remote::fakes::FlakyStateStore>(make_file_state_store(dir / "remote.json"));
    // Every later save goes through the flaky wrapper passed here. If loading fails, SetUp stops
    // and the test body never runs.
    auto loaded = load_remote_service({"", "", "PC", "windows", "1.0"}, dir / "remote.json",
                                      RemoteServiceParts{secrets, flaky, clock});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    service = *loaded;
    // The runtime wraps the same service. The mutating commands take the runtime, while the state
    // reads and the copy command take the service directly.
    remote_runtime = std::make_shared<RemoteRuntime>(service, nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes a pairing straight into state through with_state, bypassing the commands. The expiry is
  // an absolute clock time, so 10'001 with the clock at 10'000 leaves the pairing alive for
  // exactly 1 ms.
  void set_pairing(std::uint64_t expires_at_ms, std::optional<std::string> claim = std::nullopt) {
    ASSERT_TRUE(service->inner()
                    ->with_state([&](RemoteState& s) -> Status {
                      ActivePairing pairing;
                      pairing.pairing_id = "pair-1";
                      pairing.expires_at_ms = expires_at_ms;
                      pairing.qr_svg = "<svg/>";
                      if (claim) pairing.mobile_claim = MobileClaim{"key", *claim};
                      pairing.payload_text = R"({"code":"x"})";
                      s.active_pairing = std::move(pairing);
                      return success();
                    })
                    .ok());
  }
  // Reads remote.json through a fresh file store rather than the flaky wrapper, so it sees only
  // what actually reached the disk.
  bool enabled_on_disk() {
    return (*make_file_state_store(dir / "remote.json")->load_remote_state_file())->enabled;
  }

  std::filesystem::path dir;
  std::shared_ptr<remote::fakes::MemorySecretStore> secrets =
      std::make_shared<remote::fakes::MemorySecretStore>();
  std::shared_ptr<remote::fakes::FlakyStateStore> flaky;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(10'000);
  std::shared_ptr<RemoteService> service;
  std::shared_ptr<RemoteRuntime> remote_runtime;
  remote::fakes::RecordingAppHandle app;
  Runtime runtime{1, 1};
};

TEST_F(RemoteCommandsTest, GetStateShowsTheViewAndDropsAnExpiredPairing) {
  auto view = remote_get_state(service);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(*view->find("status"), json::Value("ready"));
  set_pairing(10'001);
  EXPECT_EQ(*remote_get_state(service)->find("status"), json::Value("pairing"));
  clock->set(10'001);  // the exact expiry drops it
  auto after = remote_get_state(service);
  EXPECT_TRUE(after->find("pairing")->is_null());
  EXPECT_EQ(*after->find("status"), json::Value("ready"));
  // Reading state emits no event, even when the read drops an expired pairing.
  EXPECT_TRUE(app.events.empty());
}

TEST_F(RemoteCommandsTest, SetEnabledSavesSyncsAndEmits) {
  set_pairing(99'000, "mobile");
  ASSERT_TRUE(service->inner()
                  ->with_state([](RemoteState& s) -> Status {
                    s.online_routes.insert("r");
                    return success();
                  })
                  .ok());
  // Disabling clears both the pairing and the online routes from the view and persists
  // enabled=false. It emits one velmora-remote-state-changed event whose payload equals the
  // returned view.
  auto off = remote_set_enabled(app, runtime, *remote_runtime, false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(*off->find("status"), json::Value("disabled"));
  EXPECT_TRUE(off->find("pairing")->is_null());
  EXPECT_FALSE(enabled_on_disk());
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "velmora-remote-state-changed");
  EXPECT_EQ(app.events[0].second, *off);

  // Enabling an enabled service still saves and emits.
  ASSERT_TRUE(remote_set_enabled(app, runtime, *remote_runtime, true).ok());
  // The count is taken after a first enable, so the second, redundant enable is shown to save once
  // more. The events then number 3: one disable and two enables.
  const int saves = flaky->saves;
  ASSERT_TRUE(remote_set_enabled(app, runtime, *remote_runtime, true).ok());
  EXPECT_EQ(flaky->saves, saves + 1);
  EXPECT_EQ(app.events.size(), 3u);

  // A failed save changes nothing and emits nothing.
  set_pairing(99'000);
  // With saves failing, the store's error comes back wrapped. The pairing survives in memory and
  // the event count stays at 3, so nothing changes unless the write succeeds.
  flaky->fail_saves = true;
  EXPECT_EQ(remote_set_enabled(app, runtime, *remote_runtime, false).error(),
            "could not write Remote state: disk full");
  EXPECT_EQ(*remote_get_state(service)->find("status"), json::Value("pairing"));
  EXPECT_EQ(app.events.size(), 3u);
}

TEST_F(RemoteCommandsTest, CopyPairingCode) {
  // The clipboard gets the pairing's payload_text. At 117 the clipboard is still set to fail, yet
  // the error is the expiry one, so expiry is checked before copying. Copying never emits an
  // event.
  EXPECT_EQ(remote_copy_pairing_code(app, service).error(), "No active Remote pairing code");
  set_pairing(10'001);
  auto copied = remote_copy_pairing_code(app, service);
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(app.clipboard, R"({"code":"x"})");
  app.clipboard_fails = true;
  EXPECT_EQ(remote_copy_pairing_code(app, service).error(), "Could not copy the Remote pairing code");
  clock->set(10'001);
  EXPECT_EQ(remote_copy_pairing_code(app, service).error(), "Remote pairing code has expired");
  EXPECT_TRUE(app.events.empty());
}

// A stand-by service answers reads and mutating commands with the reason it was built with. Copy
// reports no active pairing instead.
TEST_F(RemoteCommandsTest, StandByServiceAnswersItsReason) {
  auto standby = new_ephemeral_remote_service(dir / "other.json", "protected Remote storage is unavailable",
                                              {"", "", "PC", "windows", "1.0"});
  RemoteRuntime standby_runtime(standby, nullptr);
  EXPECT_EQ(remote_get_state(standby).error(), "protected Remote storage is unavailable");
  EXPECT_EQ(remote_set_enabled(app, runtime, standby_runtime, true).error(),
            "protected Remote storage is unavailable");
  EXPECT_EQ(remote_start_pairing(app, standby_runtime).error(), "protected Remote storage is unavailable");
  EXPECT_EQ(remote_revoke_device(app, runtime, standby_runtime, "x").error(),
            "protected Remote storage is unavailable");
  EXPECT_EQ(remote_copy_pairing_code(app, standby).error(), "No active Remote pairing code");
}

}  // namespace
}  // namespace velmora::pairing
