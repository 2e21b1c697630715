// The real start-up under an X server: window `main` opens with its title,
// the page comes from the custom scheme with the four window globals, a
// page-side invoke("get_app_version") crosses the real IPC bridge, and
// SIGTERM ends the program with status 0. Without a display start-up fails
// with status 101. No session bus is offered, so start-up must not wait for
// one (nor for a desktop portal).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "secrets_bus_fixture.hpp"
#include "shell_process.hpp"
#include "velmora/common/file_io.hpp"
#include "velmora/common/json.hpp"

// environment() walks this list to copy the test's own environment before overriding the variables
// a run must not inherit.
extern char** environ;

namespace {

using velmora::file_io::read_regular_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private state, runtime and data folder per test, removed afterwards.
class E2eRun : public ::testing::Test {
 protected:
  // The folder name carries the pid and the test's name, so two tests, or two test binaries
  // running at once, never share one. remove_all first clears whatever an earlier run with the
  // same pid left behind.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("frame-e2e-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* sub : {"state", "run", "data", "cache", "config"}) fs::create_directories(root_ / sub);
    // Runtime directories are expected to be accessible to their owner only (0700), so
    // XDG_RUNTIME_DIR gets that mode before the program sees it.
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    // The whole process group is killed and reaped before the folders go, so no helper is still
    // writing into root_ while remove_all walks it.
    process_.kill_all();
    fs::remove_all(root_);
  }

  // Copies the inherited environment without bus addresses, XDG_*, FENWHIST_* and COMPUTERNAME,
  // and without DISPLAY and WAYLAND_DISPLAY when with_display is false. It then appends this
  // test's own values, so each dropped setting except the display ones is set again below.
  std::vector<std::string> environment(bool with_display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("XDG_") || v.starts_with("FENWHIST_") ||
          v.starts_with("COMPUTERNAME=") ||
          (!with_display && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))))
        continue;
      env.emplace_back(v);
    }
    env.push_back("FENWHIST_STATE_DIR=" + (root_ / "state").string());
    env.push_back(std::string("FENWHIST_SERVER_BIN=") + FRAME_SIDECAR_STANDIN);
    // When no test has set a bus, the address names a socket path in root_ that is never created,
    // so a session-bus connection fails instead of reaching the host's bus.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" +
                  (session_bus_.empty() ? "unix:path=" + (root_ / "no-bus").string() : session_bus_));
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("FRAME_E2E_WINDOW_REPORT=" + (root_ / "window.txt").string());
    env.push_back("COMPUTERNAME=e2e-desk");
    return env;
  }

  void start(const char* program, bool with_display, const fs::path& stderr_path) {
    ASSERT_TRUE(process_.start(program, environment(with_display), stderr_path)) << program;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds bound) { return process_.wait_exit(bound); }

  // Polls every 50 ms until the file exists and parses. A half-written file fails to parse and is
  // simply read again on the next round. Nothing is read once the deadline has passed.
  std::optional<velmora::json::Value> wait_json(const fs::path& path, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto text = read_regular_file(path)) {
        auto parsed = velmora::json::parse(*text);
        if (parsed.ok()) return *parsed;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  fs::path root_;
  velmora::test::ShellProcess process_;
  std::string session_bus_;  // empty: a bus address where nothing listens
};

// Returns a '<missing key>' marker instead of failing, so a failed EXPECT_EQ names the absent or
// non-string key in its output.
std::string str(const velmora::json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : "<missing " + std::string(key) + ">";
}

TEST_F(E2eRun, WindowMainLoadsTheEmbeddedPageAndAnswersOverTheBridge) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (DISPLAY)";
  start(FRAME_E2E_VELMORA, true, root_ / "stderr.txt");

  // The page's report is read from state/probe.json. The 60 s bound covers browser-engine start-up
  // on a loaded machine.
  auto probe = wait_json(root_ / "state" / "probe.json", 60s);
  ASSERT_TRUE(probe.has_value()) << "the page never reported; stderr:\n"
                                 << read_regular_file(root_ / "stderr.txt").value_or("");
  // sidecar.json is looked at only after the page has reported, hence the shorter bound.
  auto sidecar = wait_json(root_ / "state" / "sidecar.json", 5s);
  ASSERT_TRUE(sidecar.has_value());
  std::int64_t port = 0;
  ASSERT_TRUE(sidecar->find("port") && sidecar->find("port")->get_i64(port));
  const std::string token = str(*sidecar, "token");

  EXPECT_EQ(str(*probe, "href"), "velmora://localhost/index.html");
  const auto* globals = probe->find("globals");
  ASSERT_NE(globals, nullptr);
  EXPECT_EQ(str(*globals, "http"), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(str(*globals, "ws"), "ws://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(str(*globals, "token"), token);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(str(*globals, "platform"), "linux");
  EXPECT_EQ(str(*probe, "version"), "0.1.15");
  // The probe's catch puts the rejection of the unknown command into seen.unknown, and it must
  // carry exactly this message.
  EXPECT_EQ(str(*probe, "unknown"), "Command no_such_command not found");
  // window.txt holds the line ProbeGui writes when the window is created: label, a tab, the title
  // and a newline.
  EXPECT_EQ(read_regular_file(root_ / "window.txt").value_or(""), "main\tVelmora\n");

  ASSERT_EQ(::kill(process_.pid(), SIGTERM), 0);
  auto status = wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "velmora did not end on SIGTERM";
  EXPECT_EQ(*status, 0);
  const auto err = read_regular_file(root_ / "stderr.txt").value_or("");
  // No session bus answers here, so Remote's state lookup fails, and that failure is expected in
  // the log.
  EXPECT_NE(err.find("[velmora-remote] Remote state unavailable: "), std::string::npos) << err;
}

// A keyring whose unlock prompt nobody answers holds each Secret Service call
// for 30 s; the window and its page must not wait for it. Remote answers its
// loading state meanwhile.
TEST_F(E2eRun, WindowAndPageComeUpWhileTheSecretServiceNeverAnswers) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (DISPLAY)";
  const fs::path bus_dir = root_ / "bus";
  fs::create_directories(bus_dir);
  // A session-bus config that listens on a fresh socket in bus_dir, with a policy allowing every
  // send, receive and name ownership, so the Secret Service process can claim its name.
  std::ofstream(bus_dir / "bus.conf")
      << "<busconfig><type>session</type><listen>unix:dir=" << bus_dir.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
         "<allow own=\"*\"/></policy></busconfig>";
  int fd = -1;
  // --print-address=1 makes the daemon print its address on standard output. read_line takes that
  // first line from fd, and it becomes session_bus_, which environment() then hands to velmora.
  const pid_t daemon =
      velmora::test::spawn({"dbus-daemon", "--config-file=" + (bus_dir / "bus.conf").string(), "--nofork",
                            "--nopidfile", "--print-address=1"},
                           fd);
  ASSERT_GT(daemon, 0);
  session_bus_ = velmora::test::read_line(fd);
  ::close(fd);
  // The Secret Service process is given the bus address and answers 'ready' once it is up; any
  // other line means it did not come up.
  const pid_t service = velmora::test::spawn({VELMORA_SECRETS_SILENT_SERVICE, session_bus_}, fd);
  const std::string ready = velmora::test::read_line(fd);
  ::close(fd);
  auto stop_bus = [&] {
    for (pid_t pid : {service, daemon}) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  if (ready != "ready") {
    // stop_bus runs before FAIL so the daemon and the service are not left running after the test
    // returns.
    stop_bus();
    FAIL() << "the stand-in Secret Service did not come up on '" << session_bus_ << "'";
  }

  start(FRAME_E2E_VELMORA, true, root_ / "stderr.txt");
  auto probe = wait_json(root_ / "state" / "probe.json", 60s);
  ::kill(process_.pid(), SIGTERM);
  auto status = wait_exit(15s);
  stop_bus();
  ASSERT_TRUE(probe.has_value()) << "the page never reported; stderr:\n"
                                 << read_regular_file(root_ / "stderr.txt").value_or("");
  EXPECT_EQ(read_regular_file(root_ / "window.txt").value_or(""), "main\tVelmora\n");
  // Still loading: the page came up before the first Secret Service call
  // gave up (30 s), not after it; no clock needed to tell.
  EXPECT_EQ(str(*probe, "remote"), "loading");
  ASSERT_TRUE(status.has_value()) << "velmora did not end on SIGTERM while Remote was loading";
  EXPECT_EQ(*status, 0);
}

TEST_F(E2eRun, WithoutADisplayStartUpFailsWith101) {
  // The plain program, not the probe build, starts with the display variables removed and must end
  // by itself with status 101.
  start(FRAME_VELMORA, false, root_ / "stderr.txt");
  auto status = wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  const auto err = read_regular_file(root_ / "stderr.txt").value_or("");
  EXPECT_NE(err.find("error while building the Velmora desktop app: cannot open the display"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(root_ / "state" / "sidecar.json"));  // no sidecar was started
}

}  // namespace
