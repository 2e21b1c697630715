// The real velmora under an X server with a stand-in local agent server: the
// page gets past its start screen, the tray's settings item brings up the
// settings view, the page's own keep-awake switch turns keep-awake on, and
// desktop.json on disk follows. A screenshot of the settings view goes to
// <build>/artifacts/e2e/settings-view.png.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell_process.hpp"
#include "velmora/common/file_io.hpp"
#include "velmora/common/json.hpp"

extern char** environ;

namespace {

using velmora::file_io::read_regular_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::json::Value;

// Each wait is generous for a loaded two-core machine; a normal run takes a
// few seconds in all.
constexpr auto kWait = 60s;

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return done();
}

std::optional<Value> wait_json(const fs::path& path, std::chrono::milliseconds bound) {
  std::optional<Value> value;
  poll_until(
      [&] {
        auto text = read_regular_file(path);
        if (!text) return false;
        auto parsed = velmora::json::parse(*text);
        if (parsed.ok()) value = *parsed;
        return parsed.ok();
      },
      bound);
  return value;
}

// Runs a program to its end (bounded); its exit status, or nullopt.
std::optional<int> run(std::vector<std::string> args, std::chrono::milliseconds bound) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  if (!poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string str(const Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : "<missing " + std::string(key) + ">";
}

// Boolean member at a path of keys; nullopt when absent or not a boolean.
std::optional<bool> flag(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* at = &v;
  for (auto key : keys)
    if (!(at = at->find(key))) return std::nullopt;
  if (!at->is_bool()) return std::nullopt;
  return at->as_bool();
}

class SettingsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("e2e-settings-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* sub : {"state", "run", "data", "cache", "config"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    process_.kill_all();
    fs::remove_all(root_);
  }

  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("DBUS_SYSTEM_BUS_ADDRESS=") ||
          v.starts_with("XDG_") || v.starts_with("FENWHIST_"))
        continue;
      env.emplace_back(v);
    }
    env.push_back("FENWHIST_STATE_DIR=" + state().string());
    env.push_back(std::string("FENWHIST_SERVER_BIN=") + E2E_SIDECAR_STANDIN);
    // No buses: the tray falls back quietly, and keep-awake must not hold
    // off sleep on the machine running the tests.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-session-bus").string());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-system-bus").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("E2E_SETTINGS_TRAY_READY=" + (root_ / "tray-ready").string());
    ASSERT_TRUE(process_.start(E2E_SETTINGS_VELMORA, std::move(env), root_ / "stderr.txt"));
  }

  std::optional<int> wait_exit(std::chrono::milliseconds bound) { return process_.wait_exit(bound); }

  fs::path state() const { return root_ / "state"; }
  std::string diagnostics() {
    return "\nstderr:\n" + read_regular_file(root_ / "stderr.txt").value_or("") + "\nrequests:\n" +
           read_regular_file(state() / "requests.log").value_or("");
  }

  fs::path root_;
  velmora::test::ShellProcess process_;
};

TEST_F(SettingsE2e, TraySettingsItemOpensSettingsAndTheKeepAwakeSwitchWritesDesktopJson) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (DISPLAY)";
  start();

  // Past the start screen on the workspace, with the stand-in's health seen.
  auto ready = wait_json(state() / "probe-ready.json", kWait);
  ASSERT_TRUE(ready.has_value()) << "the page never left its start screen" << diagnostics();
  EXPECT_EQ(str(*ready, "title"), "Workspace");
  EXPECT_EQ(str(*ready, "nav"), "workspace");
  EXPECT_EQ(str(*ready, "heroNote"), "Connected to the local agent server · standin-model");
  const auto* no_switch = ready->find("keepAwake");
  EXPECT_TRUE(no_switch && no_switch->is_null());  // no settings view yet
  ASSERT_TRUE(poll_until([&] { return fs::exists(root_ / "tray-ready"); }, kWait)) << diagnostics();
  EXPECT_FALSE(fs::exists(state() / "desktop.json"));

  // The tray's settings item: window main shows the General settings.
  ASSERT_EQ(::kill(process_.pid(), SIGUSR1), 0);
  auto settings = wait_json(state() / "probe-settings.json", kWait);
  ASSERT_TRUE(settings.has_value()) << "the settings view never came up" << diagnostics();
  EXPECT_EQ(str(*settings, "title"), "Settings");
  EXPECT_EQ(str(*settings, "nav"), "settings");
  EXPECT_EQ(str(*settings, "tab"), "general");
  EXPECT_EQ(flag(*settings, {"keepAwake", "checked"}), false);
  const auto* events = settings->find("openSettingsEvents");
  std::int64_t event_count = 0;
  ASSERT_TRUE(events && events->get_i64(event_count));
  EXPECT_EQ(event_count, 1);

  // The probe clicked the switch: the file and the switch both say on.
  std::string desktop_json;
  EXPECT_TRUE(poll_until(
      [&] {
        desktop_json = read_regular_file(state() / "desktop.json").value_or("");
        return desktop_json == R"({"keep_awake":true})";
      },
      kWait))
      << "desktop.json: '" << desktop_json << "'" << diagnostics();
  auto toggled = wait_json(state() / "probe-toggled.json", kWait);
  ASSERT_TRUE(toggled.has_value()) << diagnostics();
  EXPECT_EQ(flag(*toggled, {"keepAwake", "checked"}), true);
  EXPECT_EQ(str(*toggled, "title"), "Settings");

  const fs::path artifacts = fs::path(VELMORA_BINARY_DIR) / "artifacts" / "e2e";
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "settings-view.png";
  fs::remove(shot);
  EXPECT_EQ(run({"import", "-window", "root", shot.string()}, kWait), 0) << "screenshot failed (imagemagick)";
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0);

  ASSERT_EQ(::kill(process_.pid(), SIGTERM), 0);
  auto status = wait_exit(kWait);
  ASSERT_TRUE(status.has_value()) << "velmora did not end on SIGTERM" << diagnostics();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read_regular_file(state() / "desktop.json").value_or(""),
            R"({"keep_awake":true})");  // kept for next start
}

}  // namespace
