/*
 * Tests three things: the keep-awake worker that holds a sleep inhibitor and renews it each
 * period, the logind-backed inhibitor run against FakeLogind on a private bus, and KeepAwakeState,
 * which ties the on/off setting to the worker and to desktop.json. Fake inhibitors record their
 * counts in a shared SleepInhibitorLog. The worker runs on its own thread, so tests poll those
 * counts with eventually.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fake_logind.hpp"
#include "fake_sleep_inhibitor.hpp"
#include "shell_test_support.hpp"
#include "velmora/platform_linux/logind_sleep_inhibitor.hpp"
#include "velmora/shell/keep_awake.hpp"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::SleepInhibitorLog;

// Time since t0 on the steady clock, used to bound how long a stop may take.
auto elapsed_since(std::chrono::steady_clock::time_point t0) { return std::chrono::steady_clock::now() - t0; }

// With a 20 ms period, three acquires prove that the first hold and at least two renewals all came
// from one created inhibitor. A second stop releases nothing.
TEST(KeepAwake, HoldsAtOnceRenewsEachPeriodAndReleasesOnStop) {
  auto log = std::make_shared<SleepInhibitorLog>();
  KeepAwakeHandle handle = start_keep_awake(test::fake_sleep_inhibitors(log), 20ms);
  EXPECT_TRUE(handle.running());
  ASSERT_TRUE(eventually([&] { return log->acquires >= 3; }));
  EXPECT_TRUE(log->held);
  stop_keep_awake(handle);
  EXPECT_FALSE(handle.running());
  EXPECT_EQ(log->created, 1);
  EXPECT_EQ(log->releases, 1);
  EXPECT_FALSE(log->held);
  stop_keep_awake(handle);  // a stopped handle stays stopped
  EXPECT_EQ(log->releases, 1);
}

// The thread waits its 30 s on a condition variable, so a stop wakes it:
// switching keep-awake off must not freeze the window for up to 30 s.
TEST(KeepAwake, StopIsPromptWithTheRealPeriod) {
  auto log = std::make_shared<SleepInhibitorLog>();
  // The default period is used here. The handle sits in an optional so that reset can destroy it
  // mid-test.
  auto handle = std::make_optional(start_keep_awake(test::fake_sleep_inhibitors(log)));
  ASSERT_TRUE(eventually([&] { return log->acquires >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  handle.reset();  // releasing the handle stops the thread
  EXPECT_LT(elapsed_since(t0), 2s);
  EXPECT_EQ(log->releases, 1);
  // A single acquire shows the stop came before the first renewal.
  EXPECT_EQ(log->acquires, 1);
}

// The failing fake is retried at least four times, yet stderr holds its message only once. The
// inner scope ends the handle before the capture is read.
TEST(KeepAwake, FailingHoldIsReportedOnceAndRetriedQuietly) {
  auto log = std::make_shared<SleepInhibitorLog>();
  testing::internal::CaptureStderr();
  {
    KeepAwakeHandle handle = start_keep_awake(test::fake_sleep_inhibitors(log, "no system bus"), 5ms);
    ASSERT_TRUE(eventually([&] { return log->acquires >= 4; }));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[fenwhist] keep-awake unavailable: no system bus\n");
}

// With the system bus pointed at a missing socket, the acquire must fail with a message naming the
// bus, and within 6 s rather than hanging.
TEST(KeepAwake, RealInhibitorWithoutSystemBusFailsWithoutHanging) {
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus");
  auto inhibitor = platform_linux::make_logind_sleep_inhibitor();
  const auto t0 = std::chrono::steady_clock::now();
  Status held = inhibitor->acquire();
  ASSERT_FALSE(held.ok());
  EXPECT_NE(held.error().find("system bus unavailable"), std::string::npos) << held.error();
  EXPECT_LT(elapsed_since(t0), 6s);
  inhibitor->release();  // nothing held: no effect
}

// The real layer against a stand-in logind on a private bus: the lock is the
// descriptor logind hands out, held from acquire to release.
TEST(LogindSleepInhibitor, HoldsTheLockDescriptorUntilReleased) {
  std::string why;
  auto logind = test::FakeLogind::start(why);
  ASSERT_TRUE(logind) << why;
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind->address());
  auto inhibitor = platform_linux::make_logind_sleep_inhibitor();
  Status held = inhibitor->acquire();
  ASSERT_TRUE(held.ok()) << held.error();
  const std::vector<std::string> expected{"sleep", "Velmora", "Keep-awake is on", "block"};
  EXPECT_EQ(logind->last_arguments(), expected);
  EXPECT_TRUE(logind->last_lock_held());
  ASSERT_TRUE(inhibitor->acquire().ok());  // a renewal keeps the one lock
  // logind has been called once after two acquires, so a renewal while the lock is held reuses it.
  // After release, the next acquire calls logind again.
  EXPECT_EQ(logind->inhibit_calls(), 1);
  inhibitor->release();
  EXPECT_TRUE(eventually([&] { return !logind->last_lock_held(); }));
  ASSERT_TRUE(inhibitor->acquire().ok());
  EXPECT_EQ(logind->inhibit_calls(), 2);
  inhibitor.reset();  // dropping the inhibitor gives its lock back too
  EXPECT_TRUE(eventually([&] { return !logind->last_lock_held(); }));
}

TEST(LogindSleepInhibitor, KeepAwakeThreadHoldsAndReleasesTheRealLock) {
  std::string why;
  auto logind = test::FakeLogind::start(why);
  ASSERT_TRUE(logind) << why;
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind->address());
  // The factory itself is passed, so the worker thread creates the real inhibitor.
  KeepAwakeHandle handle = start_keep_awake(platform_linux::make_logind_sleep_inhibitor);
  ASSERT_TRUE(eventually([&] { return logind->last_lock_held(); }));
  const auto t0 = std::chrono::steady_clock::now();
  stop_keep_awake(handle);
  EXPECT_LT(elapsed_since(t0), 2s);
  // This is checked without polling, so the stop must have given the lock back before it returned.
  EXPECT_FALSE(logind->last_lock_held());
}

// Each test gets a fresh state folder under a TempDir, and a KeepAwakeState that starts with no
// worker and builds fake inhibitors on the shared log.
class KeepAwakeStateTest : public testing::Test {
 protected:
  test::TempDir tmp;
  test::ScopedEnv state_dir{"FENWHIST_STATE_DIR", (tmp.path() / "state").string()};
  std::shared_ptr<SleepInhibitorLog> log = std::make_shared<SleepInhibitorLog>();
  KeepAwakeState state{std::nullopt, test::fake_sleep_inhibitors(log)};

  std::string settings() { return test::read_file(tmp.path() / "state" / "desktop.json"); }
};

// Turning on twice keeps one worker, since only one inhibitor is ever created. It still writes the
// file on each call, recreating it after removal.
TEST_F(KeepAwakeStateTest, OnTwiceRunsOneThreadAndWritesEachTime) {
  EXPECT_FALSE(get_keep_awake(state));
  EXPECT_TRUE(set_keep_awake(state, true));
  EXPECT_EQ(settings(), R"({"keep_awake":true})");  // the state folder was created for it
  std::filesystem::remove(tmp.path() / "state" / "desktop.json");
  EXPECT_TRUE(set_keep_awake(state, true));
  EXPECT_EQ(settings(), R"({"keep_awake":true})");
  EXPECT_TRUE(get_keep_awake(state));
  stop_keep_awake_at_exit(state);  // joined: every thread started has made its inhibitor
  EXPECT_EQ(log->created, 1);
  EXPECT_EQ(log->releases, 1);
}

TEST_F(KeepAwakeStateTest, OffStopsPromptlyAndWritesFalse) {
  ASSERT_TRUE(set_keep_awake(state, true));
  ASSERT_TRUE(eventually([&] { return log->acquires >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  // set_keep_awake returns the state now in effect, and it must stop the worker within 2 s.
  EXPECT_FALSE(set_keep_awake(state, false));
  EXPECT_LT(elapsed_since(t0), 2s);
  EXPECT_EQ(log->releases, 1);
  EXPECT_EQ(settings(), R"({"keep_awake":false})");
  EXPECT_FALSE(get_keep_awake(state));
}

TEST_F(KeepAwakeStateTest, OffWhenNothingRunsStillWritesTheFile) {
  EXPECT_FALSE(set_keep_awake(state, false));
  EXPECT_EQ(settings(), R"({"keep_awake":false})");
  EXPECT_EQ(log->created, 0);
}

// A file at the state folder's path makes the write fail. Even so, the reply and the running state
// still say on.
TEST_F(KeepAwakeStateTest, UnwritableSettingsDoNotChangeTheReply) {
  test::write_file(tmp.path() / "state", "a file where the folder should be");
  EXPECT_TRUE(set_keep_awake(state, true));
  EXPECT_TRUE(get_keep_awake(state));
}

TEST_F(KeepAwakeStateTest, ExitStopsOnceAndEmptiesTheState) {
  // This state is built around an already running handle. The first exit call stops it and the
  // second finds nothing, so there is one release in total.
  KeepAwakeState running{start_keep_awake(test::fake_sleep_inhibitors(log)),
                         test::fake_sleep_inhibitors(log)};
  ASSERT_TRUE(get_keep_awake(running));
  stop_keep_awake_at_exit(running);  // exit-requested
  EXPECT_FALSE(get_keep_awake(running));
  stop_keep_awake_at_exit(running);  // exit: nothing left
  EXPECT_EQ(log->releases, 1);
}

}  // namespace
}  // namespace velmora::shell
