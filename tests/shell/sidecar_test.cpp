/*
 * Tests the server sidecar. start_sidecar runs a program through the POSIX launcher with fixed
 * arguments and environment, open_sidecar_log sends its output to a rotated log under the state
 * folder, and SidecarProcess with stop_sidecar_at_exit ends it. The program run is
 * SERVICES_STANDIN_PATH, steered by STANDIN_MODE and related variables. It writes what it saw to
 * the record file, which the tests read back. find_sidecar_program is checked for its search order
 * and its override.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "shell_test_support.hpp"
#include "velmora/platform_linux/posix_process.hpp"
#include "velmora/shell/sidecar.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::read_file;
using test::ScopedEnv;

// A 64-character token that is passed to the child only through the environment.
const std::string kToken(64, 'a');

// Signal 0 only checks that the process exists, and ESRCH means there is no such process, so a
// zombie still counts as present.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits up to `timeout_ms` for a child of ours to end; its wait status, or -1.
int wait_child(pid_t pid, int timeout_ms) {
  // Waits on a pidfd, which becomes readable when the process ends, so the timeout applies without
  // blocking in waitpid. Only then does waitpid reap the process. Any failure or timeout gives -1.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  pollfd p{pidfd, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  ::close(pidfd);
  int status = 0;
  if (ready != 1 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// Each test gets a fresh state folder, a record file for the program to write, the program mode
// defaulted to sleep, and a real POSIX launcher.
class SidecarTest : public testing::Test {
 protected:
  test::TempDir tmp;
  fs::path state = tmp.path() / "state";
  fs::path record = tmp.path() / "record.txt";
  fs::path logs = state / "logs";
  ScopedEnv record_env{"STANDIN_RECORD", record.string()};
  ScopedEnv mode_env{"STANDIN_MODE", "sleep"};
  std::unique_ptr<platform::ProcessLauncher> launcher = platform_linux::make_posix_process_launcher();

  // Calls start_sidecar with the fixture's launcher and state folder. Tests can vary the port and
  // the program.
  std::unique_ptr<platform::ChildProcess> start(std::uint16_t port = 43210,
                                                const fs::path& program = SERVICES_STANDIN_PATH) {
    return start_sidecar(port, kToken, *launcher, program, state);
  }
  std::string recorded() {
    // The record file appears only once the program has run, so reading it waits for the file
    // first.
    EXPECT_TRUE(eventually([&] { return fs::exists(record); })) << "the stand-in never ran";
    return read_file(record);
  }
};

TEST_F(SidecarTest, StartsWithExactArgumentsEnvironmentAndStreams) {
  ScopedEnv inherited("STANDIN_INHERITED", "kept");
  ScopedEnv replaced("FENWHIST_PRODUCT_NAME", "Impostor");
  auto child = start(8765);
  ASSERT_TRUE(child);
  std::ostringstream expected;
  expected << "arg=--host\narg=127.0.0.1\narg=--port\narg=8765\n";
  const std::string text = recorded();
  EXPECT_EQ(text.rfind(expected.str(), 0), 0u) << text;  // exactly four arguments, token not among them
  // The token, state folder, parent pid and exit-with-parent flag travel in the environment, and
  // stdin is /dev/null. Inherited variables survive, but FENWHIST_PRODUCT_NAME is forced to
  // Velmora over the caller's value.
  for (const std::string& line : std::vector<std::string>{
           "env=FENWHIST_EXIT_WITH_PARENT=1\n", "env=FENWHIST_API_TOKEN=" + kToken + "\n",
           "env=FENWHIST_STATE_DIR=" + state.string() + "\n", "env=FENWHIST_DEFAULT_SCRATCH_BASE=~/Velmora\n",
           "env=FENWHIST_PRODUCT_NAME=Velmora\n", "env=STANDIN_INHERITED=kept\n", "stdin=/dev/null\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  }
  EXPECT_NE(text.find("env=FENWHIST_PARENT_PID=" + std::to_string(::getpid()) + "\n"), std::string::npos);
  EXPECT_EQ(text.find("Impostor"), std::string::npos);
  // Both streams go to the one log, in the order written.
  ASSERT_TRUE(eventually([&] { return read_file(logs / "marrowgate-server.log") == "stdout \nstderr \n"; }))
      << read_file(logs / "marrowgate-server.log");
  EXPECT_TRUE(child->terminate().ok());
}

// Each start renames the current log to .old before writing afresh. After three runs only run-2's
// output is in .old, and the folder holds just the two files.
TEST_F(SidecarTest, EachStartKeepsOnlyThePreviousLog) {
  ScopedEnv mode("STANDIN_MODE", "exit");
  for (const std::string tag : {"run-1", "run-2", "run-3"}) {
    ScopedEnv t("STANDIN_TAG", tag);
    auto child = start();
    ASSERT_TRUE(child);
    const std::string expected = "stdout " + tag + "\nstderr " + tag + "\n";
    ASSERT_TRUE(eventually([&] { return read_file(logs / "marrowgate-server.log") == expected; })) << tag;
  }
  EXPECT_EQ(read_file(logs / "marrowgate-server.log.old"), "stdout run-2\nstderr run-2\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 2);
}

TEST_F(SidecarTest, UnusableLogFolderStillStartsWithOutputDiscarded) {
  fs::create_directories(state);
  test::write_file(logs, "a file where the logs folder should be");
  auto child = start();
  ASSERT_TRUE(child);
  EXPECT_NE(recorded().find("arg=--port"), std::string::npos);
  // The blocking file's text is checked afterwards, so the start must neither replace it nor write
  // into it.
  EXPECT_EQ(read_file(logs), "a file where the logs folder should be");
  EXPECT_TRUE(child->terminate().ok());
}

// A failed start prints one line with the system error text and returns null. A SidecarProcess
// built from null holds nothing, and stopping it does nothing.
TEST_F(SidecarTest, MissingProgramWritesOneLineAndReturnsNothing) {
  testing::internal::CaptureStderr();
  auto child = start(43210, tmp.path() / "nowhere" / "marrowgate-server");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[fenwhist] failed to start server sidecar: No such file or directory\n");
  EXPECT_FALSE(child);
  SidecarProcess sidecar(std::move(child));
  EXPECT_FALSE(sidecar.holds_child());
  stop_sidecar_at_exit(sidecar);  // nothing to stop
}

// A file without execute permission gives Permission denied. An empty FENWHIST_SERVER_BIN reaches
// the launcher as an empty path and gives No such file or directory.
TEST_F(SidecarTest, NonProgramAndEmptyOverrideFailTheSameWay) {
  test::write_file(tmp.path() / "not-a-program", "just text");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start(1, tmp.path() / "not-a-program"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[fenwhist] failed to start server sidecar: Permission denied\n");

  // The public form: an empty FENWHIST_SERVER_BIN is used as is, and fails.
  ScopedEnv bin("FENWHIST_SERVER_BIN", "");
  ScopedEnv dir("FENWHIST_STATE_DIR", state.string());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start_sidecar(1, kToken, *launcher));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[fenwhist] failed to start server sidecar: No such file or directory\n");
  EXPECT_TRUE(fs::is_directory(logs));  // the log was prepared before the start failed
}

// A child that has already exited counts as stopped. Writing 8 MiB of output must not slow the
// start, since the output goes to the log file rather than through this process.
TEST_F(SidecarTest, ChildThatExitsAtOnceOrFloodsItsLogIsHarmless) {
  {
    ScopedEnv mode("STANDIN_MODE", "exit");
    auto child = start();
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return !read_file(logs / "marrowgate-server.log").empty(); }));
    SidecarProcess sidecar(std::move(child));
    stop_sidecar_at_exit(sidecar);  // already ended: counts as success
    EXPECT_FALSE(sidecar.holds_child());
  }
  ScopedEnv mode("STANDIN_MODE", "flood");
  ScopedEnv bytes("STANDIN_FLOOD_BYTES", std::to_string(8 << 20));
  const auto t0 = std::chrono::steady_clock::now();
  auto child = start();
  ASSERT_TRUE(child);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // we never read its output, so never block on it
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(logs / "marrowgate-server.log", ec) >= (8u << 20);
  }));
  EXPECT_TRUE(child->terminate().ok());
}

// A server that floods its output while it runs: the log starts afresh at
// the limit, so the two logs together stay within twice the limit.
TEST_F(SidecarTest, LogStaysBoundedWhileAFloodingServerRuns) {
  ScopedEnv mode("STANDIN_MODE", "flood");
  // The limit is 256 KiB against 8 MiB of output, so the log restarts many times. Each restart
  // keeps the full previous log, so .old ends up between half the limit and the limit.
  constexpr std::uint64_t kLimit = 256 << 10;
  ScopedEnv bytes("STANDIN_FLOOD_BYTES", std::to_string(8 << 20));
  SidecarLog log = open_sidecar_log(state, kLimit);
  ASSERT_TRUE(log.stdout_fd.valid());
  ASSERT_TRUE(log.drained.valid());
  platform::SpawnOptions options;
  options.program = SERVICES_STANDIN_PATH;
  options.stdout_fd = &log.stdout_fd;
  options.stderr_fd = &log.stderr_fd;
  auto child = launcher->spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  // The parent's copies of the write ends are closed right after spawn, so drained can complete
  // once the child's copies close as well.
  log.stdout_fd.reset();
  log.stderr_fd.reset();
  ASSERT_EQ(log.drained.wait_for(30s), std::future_status::ready);
  const auto current = fs::file_size(logs / "marrowgate-server.log");
  const auto old = fs::file_size(logs / "marrowgate-server.log.old");
  EXPECT_GT(current, 0u);
  EXPECT_LE(current, kLimit);
  EXPECT_GT(old, kLimit / 2);  // it did start afresh, keeping a full previous log
  EXPECT_LE(old, kLimit);
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 2);
}

// Links planted where the log goes are moved aside, never written through.
TEST_F(SidecarTest, PlantedLinksAreNeverFollowed) {
  ScopedEnv mode("STANDIN_MODE", "exit");
  fs::create_directories(logs);
  const fs::path victim = tmp.path() / "victim.txt";
  test::write_file(victim, "keep me");
  const fs::path missing = tmp.path() / "created-through-link.txt";
  // For each target a link is planted at the log path. Opening the log moves the link to .old and
  // creates a regular file, and the write lands in that file.
  for (const fs::path& target : {victim, missing}) {
    SCOPED_TRACE(target.string());
    fs::remove(logs / "marrowgate-server.log");
    fs::remove(logs / "marrowgate-server.log.old");
    fs::create_symlink(target, logs / "marrowgate-server.log");
    SidecarLog log = open_sidecar_log(state);
    ASSERT_TRUE(log.stdout_fd.valid());
    ASSERT_TRUE(write(log.stdout_fd.get(), "out\n", 4) == 4);
    log.stdout_fd.reset();
    log.stderr_fd.reset();
    ASSERT_EQ(log.drained.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read_file(logs / "marrowgate-server.log"), "out\n");
    EXPECT_FALSE(fs::is_symlink(logs / "marrowgate-server.log"));
    EXPECT_TRUE(fs::is_symlink(logs / "marrowgate-server.log.old"));
  }
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SidecarTest, TerminateEndsTheChildOnceAtExit) {
  auto child = start();
  ASSERT_TRUE(child);
  const int pid = child->pid();
  recorded();
  SidecarProcess sidecar(std::move(child));
  ASSERT_TRUE(sidecar.holds_child());
  stop_sidecar_at_exit(sidecar);  // exit-requested
  EXPECT_FALSE(sidecar.holds_child());
  EXPECT_TRUE(process_gone(pid));  // killed and reaped, no zombie left
  stop_sidecar_at_exit(sidecar);   // exit: nothing left to stop
}

// A parent that dies without its run events (crash, kill -9) takes the
// sidecar with it.
TEST_F(SidecarTest, ChildDiesWithAParentKilledOutright) {
  // Orphans are re-parented to us, so we can see the sidecar end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The forked process plays the parent: it starts the sidecar, sends the sidecar's pid through
  // the pipe, and waits in pause until it is killed.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(pipe_fds[0]);
    auto child = start();
    const int pid = child ? child->pid() : -1;
    (void)!::write(pipe_fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int sidecar_pid = -1;
  ASSERT_EQ(::read(pipe_fds[0], &sidecar_pid, sizeof sidecar_pid), static_cast<ssize_t>(sizeof sidecar_pid));
  ::close(pipe_fds[0]);
  ASSERT_GT(sidecar_pid, 0);
  recorded();  // the sidecar runs
  // SIGKILL leaves the parent no chance to run any exit code. The sidecar must still end by
  // SIGKILL, and because this process is its subreaper, it is reaped here.
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  ASSERT_NE(wait_child(parent, 5000), -1);
  const int status = wait_child(sidecar_pid, 5000);
  ASSERT_NE(status, -1) << "the sidecar outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Precedence runs from bin/sidecar, to Resources/sidecar, to bin beside the executable, to the
// .venv/bin development path when none exists. Any existing entry matches, a folder included, and
// an empty executable path also falls back.
TEST(SidecarProgram, PicksTheFirstCandidateThatExists) {
  test::TempDir tmp;
  ScopedEnv bin("FENWHIST_SERVER_BIN", std::nullopt);
  const fs::path app = tmp.path() / "App";
  const fs::path exe = app / "bin" / "velmora";
  fs::create_directories(app / "bin" / "sidecar");
  fs::create_directories(app / "Resources" / "sidecar");

  EXPECT_EQ(find_sidecar_program(exe).filename(), "marrowgate-server");
  EXPECT_NE(find_sidecar_program(exe).string().find(".venv/bin/marrowgate-server"), std::string::npos)
      << "none present: development fallback";
  test::write_file(app / "bin" / "marrowgate-server", "");
  EXPECT_EQ(find_sidecar_program(exe), app / "bin" / "marrowgate-server");
  test::write_file(app / "Resources" / "sidecar" / "marrowgate-server", "");
  EXPECT_EQ(find_sidecar_program(exe), app / "Resources" / "sidecar" / "marrowgate-server");
  fs::create_directory(app / "bin" / "sidecar" / "marrowgate-server");  // a folder counts too
  EXPECT_EQ(find_sidecar_program(exe), app / "bin" / "sidecar" / "marrowgate-server");
  EXPECT_NE(find_sidecar_program(fs::path()).string().find(".venv/bin/marrowgate-server"), std::string::npos);
}

// A relative override is returned unchanged. One that is not valid UTF-8 is ignored, and the
// search runs as if no override were set.
TEST(SidecarProgram, OverrideIsTakenVerbatimUnlessNotUtf8) {
  ScopedEnv bin("FENWHIST_SERVER_BIN", "relative/server");
  EXPECT_EQ(find_sidecar_program("/opt/x/velmora"), fs::path("relative/server"));
  ScopedEnv bad("FENWHIST_SERVER_BIN", "/bad\xff");
  EXPECT_NE(find_sidecar_program("/nonexistent/bin/velmora").string().find(".venv/bin/marrowgate-server"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::shell
