// Single instance with real processes: a primary helper, later starts that
// hand over and exit 0, a stale socket after a crash, and junk on the socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/platform_linux/single_instance.hpp"

// posix_spawn is handed this environment, so a helper sees variables the test sets just before
// spawning it, such as INSTANCE_HELPER_PEER_TIMEOUT_MS and XDG_ACTIVATION_TOKEN.
extern char** environ;

namespace {

namespace fs = std::filesystem;
const std::string kHelper = VELMORA_BINARY_DIR "/tests/platform_linux/single_instance_helper";
// The primary's socket is named after this identifier: runtime folder / (kId + "-sic").
const std::string kId = "org.quintarox.velmora.test";

// A helper process with pipes to its standard input and output.
class Helper {
 public:
  // Spawns the helper with argv helper, runtime, kId, args. The child's stdin reads from pipe `in`
  // and its stdout writes to pipe `out`, and it starts in `cwd`, so "/" by default shows up as
  // "second|/|...".
  Helper(const fs::path& runtime, std::vector<std::string> args, const fs::path& cwd = "/") {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child drops its copies of the test's pipe ends. Otherwise the write end of `in` stays
    // open in the child and closing stdin_ would never give the helper EOF.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> all = {kHelper, runtime.string(), kId};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, kHelper.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends for the same reason: without this, read on stdout_ would
    // not see EOF once the helper exits.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // Closing stdin first lets a primary end its read loop. SIGKILL then reaps any helper still
  // running; pid_ is -1 after wait_exit or crash, so a reaped process is never signalled.
  ~Helper() {
    close_stdin();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
  }
  // The next output line, or "" after 5 s.
  std::string line() {
    // One deadline covers the whole call, not each read. Partial reads accumulate in buffer_ until
    // a newline arrives. A timeout, EOF or poll error returns "", and any unterminated text stays
    // buffered.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (buffer_.find('\n') == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[256];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    auto nl = buffer_.find('\n');
    std::string l = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return l;
  }
  // Exit status, waiting at most 5 s; -1 on a time-out.
  int wait_exit() {
    // 500 polls of 10 ms make the 5 s bound. A signal death maps to 128 + signal, so SIGKILL gives
    // 137.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10'000);
    }
    return -1;
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // SIGKILL gives the helper no chance to clean up, so its socket file stays behind.
  void crash() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_;
};

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-instance-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    base_ = tmpl;
    runtime_ = base_ / "run";
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path socket_path() const { return runtime_ / (kId + "-sic"); }

  // Connects to the primary's socket and sends raw bytes.
  // Returns the still-open connection when `wait_for_close` is false.
  int send_raw(const std::string& bytes, bool wait_for_close = true) {
    // With wait_for_close, half-closes the write side and expects the primary to close the
    // connection within 5 s without sending a byte. Otherwise the open fd is returned for the
    // caller to close.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (wait_for_close) {
      shutdown(fd, SHUT_WR);
      char c;
      pollfd p{fd, POLLIN, 0};
      EXPECT_GT(poll(&p, 1, 5000), 0);
      EXPECT_LE(read(fd, &c, 1), 0) << "junk must not be acknowledged";
    } else {
      return fd;
    }
    close(fd);
    return -1;
  }

  fs::path base_, runtime_;
};

// The helper joins arguments with spaces, so the empty last argument shows only as a trailing
// space after "späť file". Both the space and the non-ASCII bytes must survive, as must the
// working folder's space.
TEST_F(InstanceTest, ASecondStartHandsOverItsArgumentsAndExitsZero) {
  Helper first(runtime_, {"--first"});
  ASSERT_EQ(first.line(), "primary");
  struct stat st {};
  ASSERT_EQ(stat(runtime_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directories(base_ / "work dir");
  Helper second(runtime_, {"--open", "späť file", ""}, base_ / "work dir");
  EXPECT_EQ(second.line(), "secondary");
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(first.line(), "second|" + (base_ / "work dir").string() + "|--open späť file ");

  Helper third(runtime_, {});
  EXPECT_EQ(third.line(), "secondary");
  EXPECT_EQ(third.wait_exit(), 0);
  EXPECT_EQ(first.line(), "second|/|");

  // EOF ends the primary's read loop, so it returns 0. Its socket must be gone, and the next start
  // becomes primary again.
  first.close_stdin();
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(socket_path())) << "a clean exit removes the socket";
  Helper next(runtime_, {});
  EXPECT_EQ(next.line(), "primary");
}

TEST_F(InstanceTest, AStaleSocketFromACrashDoesNotBlockStartUp) {
  {
    Helper crashed(runtime_, {});
    ASSERT_EQ(crashed.line(), "primary");
    crashed.crash();
  }
  // The fresh start must treat this leftover socket as stale, take over as primary, and then serve
  // a handover normally.
  ASSERT_TRUE(fs::exists(socket_path())) << "the crash leaves its socket behind";
  Helper fresh(runtime_, {});
  EXPECT_EQ(fresh.line(), "primary");
  Helper second(runtime_, {"x"});
  EXPECT_EQ(second.line(), "secondary");
  EXPECT_EQ(fresh.line(), "second|/|x");
}

TEST_F(InstanceTest, JunkOnTheSocketIsIgnored) {
  Helper first(runtime_, {});
  ASSERT_EQ(first.line(), "primary");
  // Appends a 4-byte value in host byte order to build the frames below.
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const std::string junk[] = {
      "GET / HTTP/1.1\r\n\r\n",
      "VSI2" + u32(0xFFFFFFFF),                              // oversized length
      "VSI2" + u32(8) + u32(1) + u32(100),                   // argument longer than the payload
      "VSI2" + u32(16) + u32(0) + u32(0) + u32(0) + u32(0),  // trailing bytes
      "VSI2" + u32(12) + u32(5000) + u32(0) + u32(0),        // too many arguments
      "VSI1" + u32(8) + u32(0) + u32(0),                     // an older message form
      "VSI2" + u32(4),                                       // truncated, then the peer goes away
      std::string(1, '\0'),
  };
  // Each frame must be closed without an acknowledgement. Afterwards a real start must still hand
  // over exactly its own argument.
  for (const auto& j : junk) send_raw(j);
  // A peer that stalls mid-header holds the listener only until its time-out.
  int stalled = send_raw("VSI2", /*wait_for_close=*/false);
  // The stalled connection is still open while this start runs, so the handover completes despite
  // it.
  Helper second(runtime_, {"after-junk"});
  EXPECT_EQ(second.line(), "secondary");
  EXPECT_EQ(first.line(), "second|/|after-junk") << "nothing from the junk reached the callback";
  close(stalled);
}

// Peers that connect and stall are served side by side with real starts,
// each with its own deadline: every second start hands over while all the
// stalled peers are still held (for a minute), so none waited them out.
TEST_F(InstanceTest, StalledConnectionsDoNotHoldUpASecondStart) {
  ::setenv("INSTANCE_HELPER_PEER_TIMEOUT_MS", "60000", 1);
  // The variable is set only around this spawn, so just the primary holds stalled peers for 60 s.
  Helper first(runtime_, {});
  ::unsetenv("INSTANCE_HELPER_PEER_TIMEOUT_MS");
  ASSERT_EQ(first.line(), "primary");
  std::vector<int> stalled;
  // 64 stalled peers: odd ones sent the "VSI2" magic only, even ones sent nothing at all.
  for (int i = 0; i < 64; ++i) stalled.push_back(send_raw(i % 2 ? "VSI2" : "", /*wait_for_close=*/false));
  for (int round = 0; round < 3; ++round) {
    Helper second(runtime_, {"round-" + std::to_string(round)});
    EXPECT_EQ(second.line(), "secondary");
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(first.line(), "second|/|round-" + std::to_string(round));
  }
  // A zero-timeout poll returning 0 means no data and no hang-up, so the primary still holds each
  // peer after all three handovers.
  for (int fd : stalled) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a stalled peer was dropped before the starts were served";
    close(fd);
  }
}

TEST_F(InstanceTest, ArgumentsOverTheCapHandOverWhatFitsWithTheActivationToken) {
  Helper first(runtime_, {});
  ASSERT_EQ(first.line(), "primary");
  ::setenv("XDG_ACTIVATION_TOKEN", "tok-123", 1);
  // 40 × 1024 = 40,960 bytes. "keep" plus one big fits under the 65,536-byte cap, but a second big
  // would reach about 81,924. It and the later "tail" are left out, giving 2 dropped, while the
  // token is still passed along.
  const std::string big(40 * 1024, 'a');
  Helper second(runtime_, {"keep", big, big, "tail"});  // the second `big` passes the 64 KiB cap
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  EXPECT_EQ(second.line(), "secondary, 2 dropped");
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(first.line(), "second|/|keep " + big + "|token=tok-123");
}

TEST_F(InstanceTest, RefusesARuntimeFolderOthersCanEnter) {
  fs::create_directories(runtime_);
  // A 0755 folder lets others enter. The claim must fail with "not a private folder", so the
  // second-start callback never runs.
  chmod(runtime_.c_str(), 0755);
  velmora::platform::InstanceOptions options{kId, runtime_, 1000};
  auto claim =
      velmora::platform_linux::claim_single_instance(options, {}, [](velmora::platform::SecondStart) {});
  ASSERT_FALSE(claim.ok());
  EXPECT_NE(claim.error().find("not a private folder"), std::string::npos) << claim.error();
}

}  // namespace
