// A Secret Service that owns its name but never answers (as gnome-keyring
// does while its unlock prompt waits for nobody): every store call gives up
// within its bound, names the cause, and the Remote layer reports its own
// unavailable text without logging the secret.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "velmora/platform/secret_store.hpp"
#include "velmora/remote_state/protected_storage.hpp"

namespace velmora::remote {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 300ms;

// Runs argv with its stdout on a pipe; dies with the test process.
pid_t spawn(std::vector<std::string> argv, int& out_fd) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  out_fd = out[0];
  return pid;
}

// One line from `fd`, waiting at most 10 s in all.
std::string read_line(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until && poll(&p, 1, 1000) >= 0) {
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

class SilentSecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/velmora-secrets-XXXXXX";
    if (!mkdtemp(dir_template)) return;
    dir_ = dir_template;
    // No service activation: a real keyring must not answer in our fake's place.
    std::ofstream(dir_ + "/bus.conf") << "<busconfig><type>session</type><listen>unix:dir=" << dir_
                                      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                                         "</policy></busconfig>";
    int fd = -1;
    daemon_ = spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile",
                     "--print-address=1"},
                    fd);
    if (daemon_ <= 0) return;
    address_ = read_line(fd);
    close(fd);
    if (address_.empty()) return;
    service_ = spawn({VELMORA_SECRETS_SILENT_SERVICE, address_}, fd);
    if (service_ <= 0) return;
    ready_ = read_line(fd) == "ready";
    close(fd);
    // Before this process first reaches D-Bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  static void TearDownTestSuite() {
    for (pid_t pid : {service_, daemon_}) {
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override { ASSERT_TRUE(ready_) << "silent Secret Service did not come up on '" << address_ << "'"; }

  static inline std::string dir_, address_;
  static inline pid_t daemon_ = -1, service_ = -1;
  static inline bool ready_ = false;
};

TEST_F(SilentSecretService, EveryCallGivesUpWithinItsBound) {
  auto store = platform::make_system_secret_store(kBound);
  const std::string svc(kProtectedService);
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"read", [&] { auto r = store->read_secret(svc, "a"); return r.ok() ? success() : Status(fail(r.error())); }},
      {"write", [&] { return store->write_secret(svc, "a", "secret text"); }},
      {"delete", [&] { return store->delete_secret(svc, "a"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    Status st = call();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Secret Service did not answer within 300 ms (a locked keyring may be waiting for its password)");
    // It did wait for the service (reached, not refused), and not much longer.
    EXPECT_GE(took, kBound - 20ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(SilentSecretService, RemoteStorageReportsUnavailableAndLogsTheCauseNotTheSecret) {
  ProtectedRemoteStorage storage(platform::make_system_secret_store(kBound));
  ::testing::internal::CaptureStderr();
  auto identity = storage.load_desktop_identity();
  auto stored = storage.store_capability_secret("route-1", CapabilitySecret("bearer-token-7f3a"));
  auto deleted = storage.delete_capability_secret("route-1");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(identity.error(), "protected Remote storage is unavailable");
  EXPECT_EQ(stored.error(), "protected Remote storage is unavailable");
  EXPECT_EQ(deleted.error(), "protected Remote storage is unavailable");
  EXPECT_NE(log.find("did not answer within 300 ms"), std::string::npos) << log;
  EXPECT_EQ(log.find("bearer-token-7f3a"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora::remote
