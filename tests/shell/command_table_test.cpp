// The command table: exact name matching by length, the shell's argument
// errors, sync versus task, and replies.
#include <gtest/gtest.h>
#include <set>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "fake_app_handle.hpp"
#include "fake_gui.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/shell/command_table.hpp"
#include "velmora/shell/keep_awake.hpp"
#include "velmora/shell/tray.hpp"

namespace velmora::shell {
namespace {

using FakeApp = fakes::FakeAppHandle;

// Collects the one reply of a call, which may come from a task.
struct ReplyBox {
  // Collects the single reply of an invocation, which may arrive synchronously or from a task
  // thread.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<json::Value>> result;
  // Counting replies lets a test see whether a reply came before handle_invoke returned (1) or not
  // yet (0).
  int replies = 0;

  Invocation::ReplyFn fn() {
    return [this](Result<json::Value> r) {
      std::lock_guard lock(mutex);
      result = std::move(r);
      ++replies;
      cv.notify_all();
    };
  }
  // Waits up to 10 s and returns a "no reply" failure if nothing came.
  Result<json::Value> wait() {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return result.has_value(); }));
    return result.value_or(fail("no reply"));
  }
};

class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A per-process folder, with FENWHIST_STATE_DIR pointing at it, keeps state files such as
    // desktop.json out of the user's folders.
    state_dir_ = std::filesystem::temp_directory_path() / ("frame-cmd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(state_dir_);
    ::setenv("FENWHIST_STATE_DIR", state_dir_.c_str(), 1);
  }
  void TearDown() override {
    // Tasks are stopped before their state folder is removed.
    runtime_.shutdown();
    std::filesystem::remove_all(state_dir_);
  }

  Result<json::Value> call(const std::string& name, json::Value args = json::Value::object()) {
    ReplyBox box;
    Invocation inv(name, std::move(args), "main", box.fn());
    // Names the table does not handle become an "unknown" failure without waiting for a reply.
    if (!handle_invoke(inv, env_)) return fail("unknown");
    return box.wait();
  }

  std::filesystem::path state_dir_;
  FakeApp app_;
  Runtime runtime_{2, 2};
  ManagedStates states_;
  std::shared_ptr<fakes::FakeWindow> window_ =
      std::make_shared<fakes::FakeWindow>(platform::WindowOptions{.label = "main"});
  // Only the label "main" resolves to a window, the fake window that records drags.
  CommandEnv env_{app_, runtime_, states_, [this](const std::string& label) {
                    return label == "main" ? std::shared_ptr<platform::Window>(window_) : nullptr;
                  }};
};

// The page's command names, written out here rather than read back from the
// table, each with whether it runs as a task.
constexpr std::pair<std::string_view, bool> kPageCommands[] = {
    {"pick_folder", true},
    {"get_autostart", false},
    {"set_autostart", false},
    {"get_keep_awake", false},
    {"set_keep_awake", false},
    {"stop_dictation", true},
    {"install_update", true},
    {"get_app_version", false},
    {"start_dictation", true},
    {"dictation_level", false},
    {"download_update", true},
    {"set_tray_locale", false},
    {"cancel_dictation", false},
    {"check_for_update", true},
    {"remote_get_state", false},
    {"start_window_drag", false},
    {"open_external_url", false},
    {"remote_set_enabled", false},
    {"get_dictation_status", false},
    {"clear_pending_update", false},
    {"remote_start_pairing", true},
    {"remote_revoke_device", true},
    {"remote_cancel_pairing", true},
    {"verify_dictation_model", true},
    {"delete_dictation_model", false},
    {"remote_refresh_pairing", true},
    {"remote_confirm_pairing", true},
    {"download_dictation_model", true},
    {"remote_copy_pairing_code", false},
    {"mark_dictation_test_passed", false},
    {"cancel_dictation_model_download", false},
};

// Each page name must map to its own command with the listed sync or task kind, and six
// near-misses must not match: for "get_autostart", GET_AUTOSTART, a space before or after,
// get_autostar, get_autostart_ and Xet_autostart.
TEST(CommandNames, EveryNameMatchesItsOwnCommandOnlyExactly) {
  std::set<Command> seen;
  for (const auto& [name_view, async] : kPageCommands) {
    const std::string name(name_view);
    const auto command = match_command(name);
    ASSERT_TRUE(command.has_value()) << name;
    EXPECT_TRUE(seen.insert(*command).second) << name << " shares its command";
    EXPECT_EQ(is_async(*command), async) << name;
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& near : {upper, name + " ", " " + name, name.substr(0, name.size() - 1),
                                    name + "_", std::string(name).replace(0, 1, "X")})
      EXPECT_FALSE(match_command(near).has_value()) << "[" << near << "]";
  }
  // The distinct commands number kCommandCount, so every command in the table has a page name
  // listed here.
  EXPECT_EQ(seen.size(), kCommandCount);
}

TEST(CommandNames, LengthsWithoutCommandsAreUnknown) {
  // No page name has any of these lengths; the list includes 0 and 200, beyond the longest name.
  for (std::size_t length : {0, 1, 10, 12, 19, 23, 25, 27, 28, 29, 30, 32, 200})
    EXPECT_FALSE(match_command(std::string(length, 'a')).has_value()) << length;
  // Same length as get_app_version but ending in a NUL, so matching compares all bytes of the view
  // rather than stopping at the terminator.
  EXPECT_FALSE(match_command(std::string_view("get_app_versio\0", 15)).has_value());
}

TEST_F(CommandTableTest, UnknownNameIsNotHandledAndLeavesTheCallToTheShell) {
  ReplyBox box;
  Invocation inv("Get_App_Version", json::Value::object(), "main", box.fn());
  // An unhandled name is not replied to, so the shell can answer it instead.
  EXPECT_FALSE(handle_invoke(inv, env_));
  EXPECT_EQ(box.replies, 0);
  inv.release();
}

TEST_F(CommandTableTest, ArgumentErrorsComeBeforeTheOperation) {
  // The states these commands need are managed, so each reply below is the argument error and not
  // a missing-state error.
  states_.manage(std::make_shared<KeepAwakeState>());
  states_.manage(std::make_shared<TrayMenuItems>());
  states_.manage(std::make_shared<pairing::RemoteRuntime>(
      remote::new_ephemeral_remote_service(state_dir_ / "remote.json", "R", {}), nullptr));
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"set_autostart", "{}", "command set_autostart missing required key enabled"},
      {"set_autostart", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", expected a boolean"},
      {"set_keep_awake", R"({"enabled":1})",
       "invalid args `enabled` for command `set_keep_awake`: invalid type: integer `1`, expected a boolean"},
      {"set_keep_awake", R"({"Enabled":true})", "command set_keep_awake missing required key enabled"},
      {"open_external_url", R"({"url":null})",
       "invalid args `url` for command `open_external_url`: invalid type: null, expected a string"},
      {"set_tray_locale", R"({"locale":["en"]})",
       "invalid args `locale` for command `set_tray_locale`: invalid type: sequence, expected a string"},
      {"remote_set_enabled", R"({"enabled":{}})",
       "invalid args `enabled` for command `remote_set_enabled`: invalid type: map, expected a boolean"},
      // Async: the task starts and replies with the argument error.
      {"remote_revoke_device", R"({"device_id":"abc"})",
       "command remote_revoke_device missing required key deviceId"},
      {"remote_revoke_device", R"({"deviceId":7})",
       "invalid args `deviceId` for command `remote_revoke_device`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto args = json::parse(c.args);
    ASSERT_TRUE(args.ok());
    auto reply = call(c.name, *args);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.error);
  }
  // Nothing ran: keep-awake was never started, so desktop.json was not written.
  EXPECT_FALSE(std::filesystem::exists(state_dir_ / "desktop.json"));
}

TEST_F(CommandTableTest, MissingManagedStateIsAnArgumentError) {
  auto reply = call("get_keep_awake");
  ASSERT_FALSE(reply.ok());
  // A missing managed state is reported in the argument-error wording, for both a sync command and
  // a task.
  EXPECT_EQ(reply.error(), "state not managed for field `state` on command `get_keep_awake`");
  auto async_reply = call("stop_dictation");
  ASSERT_FALSE(async_reply.ok());
  EXPECT_EQ(async_reply.error(), "state not managed for field `state` on command `stop_dictation`");
}

TEST_F(CommandTableTest, CommandsReplyWithTheirResults) {
  states_.manage(std::make_shared<KeepAwakeState>());
  states_.manage(std::make_shared<pairing::RemoteRuntime>(
      remote::new_ephemeral_remote_service(state_dir_ / "remote.json", "Remote is on stand-by", {}),
      nullptr));
  auto version = call("get_app_version", *json::parse(R"({"enabled":true})"));  // extra keys are ignored
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, json::Value("0.1.15"));
  auto keep_awake = call("get_keep_awake");
  ASSERT_TRUE(keep_awake.ok());
  EXPECT_EQ(*keep_awake, json::Value(false));
  auto drag = call("start_window_drag");
  ASSERT_TRUE(drag.ok());
  // start_window_drag replies true and starts one drag on the main window.
  EXPECT_EQ(*drag, json::Value(true));
  EXPECT_EQ(window_->drags, 1);
  // The Remote rows reach the service, which answers with its reason.
  auto remote = call("remote_get_state");
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error(), "Remote is on stand-by");
  auto revoke = call("remote_revoke_device", *json::parse(R"({"deviceId":"x"})"));
  ASSERT_FALSE(revoke.ok());
  EXPECT_EQ(revoke.error(), "Remote is on stand-by");
}

TEST_F(CommandTableTest, RemoteAnswersItsLoadingStateUntilTheServiceIsThere) {
  // Until the Remote service is managed, a loading view stands in: remote_get_state answers status
  // "loading", disabled, with no pairing.
  states_.manage(std::make_shared<RemoteLoading>());
  auto view = call("remote_get_state");
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->find("status")->as_string(), "loading");
  EXPECT_EQ(view->find("enabled")->as_bool(), false);
  EXPECT_TRUE(view->find("pairing")->is_null());
  for (const char* name :
       {"remote_set_enabled", "remote_start_pairing", "remote_refresh_pairing", "remote_confirm_pairing",
        "remote_cancel_pairing", "remote_copy_pairing_code", "remote_revoke_device"}) {
    // One object carrying both enabled and deviceId satisfies every listed command, since extra
    // keys are ignored.
    auto reply = call(name, *json::parse(R"({"enabled":true,"deviceId":"x"})"));
    ASSERT_FALSE(reply.ok()) << name;
    EXPECT_EQ(reply.error(), kRemoteLoadingMessage) << name;
  }
  // Once loaded, the service answers.
  states_.manage(std::make_shared<pairing::RemoteRuntime>(
      remote::new_ephemeral_remote_service(state_dir_ / "remote.json", "Remote is on stand-by", {}),
      nullptr));
  auto loaded = call("remote_get_state");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Remote is on stand-by");
}

TEST_F(CommandTableTest, SyncCommandsAnswerBeforeReturningAsyncOnesLater) {
  states_.manage(std::make_shared<KeepAwakeState>());
  ReplyBox sync_box;
  Invocation sync_call("get_keep_awake", json::Value::object(), "main", sync_box.fn());
  ASSERT_TRUE(handle_invoke(sync_call, env_));
  // A sync command has replied by the time handle_invoke returns.
  EXPECT_EQ(sync_box.replies, 1);

  // An async command runs as a task: hold the pool so its reply cannot come
  // before handle_invoke returns. The tasks share the gate: one may reach its
  // lock only after the reply, when this test has ended.
  auto gate = std::make_shared<std::mutex>();
  std::unique_lock hold(*gate);
  // Both blocking tasks wait on the gate held here, so the command's task queues behind them and
  // cannot reply until the unlock.
  runtime_.spawn_blocking([gate] { std::lock_guard wait(*gate); });
  runtime_.spawn_blocking([gate] { std::lock_guard wait(*gate); });
  ReplyBox async_box;
  Invocation async_call("stop_dictation", json::Value::object(), "main", async_box.fn());
  ASSERT_TRUE(handle_invoke(async_call, env_));
  EXPECT_EQ(async_box.replies, 0);
  hold.unlock();
  (void)async_box.wait();
  EXPECT_EQ(async_box.replies, 1);
}

}  // namespace
}  // namespace velmora::shell
