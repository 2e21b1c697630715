// A private dbus-daemon with the stand-in Secret Service
// (tests/fakes/secrets_silent_service.cpp) on it. The fixture points this
// process's session bus at it before the process first reaches D-Bus, so each
// test program uses one mode only.
#pragma once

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
#include <string>
#include <vector>

namespace velmora::test {

// Runs argv with its stdout on a pipe; dies with the test process.
inline pid_t spawn(std::vector<std::string> argv, int& out_fd) {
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
inline std::string read_line(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until && poll(&p, 1, 1000) >= 0) {
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// `kPromptMode`: play a locked keyring whose unlock prompt hangs, instead of
// a service that answers nothing at all.
template <bool kPromptMode>
class StandInSecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/velmora-secrets-XXXXXX";
    if (!mkdtemp(dir_template)) return;
    dir_ = dir_template;
    // No service activation: a real keyring must not answer in our fake's place.
    std::ofstream(dir_ + "/bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << dir_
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
    std::vector<std::string> argv = {VELMORA_SECRETS_SILENT_SERVICE, address_};
    if (kPromptMode) argv.push_back("--prompt");
    service_ = spawn(argv, fd);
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

  void SetUp() override {
    ASSERT_TRUE(ready_) << "stand-in Secret Service did not come up on '" << address_ << "'";
  }

  static inline std::string dir_, address_;
  static inline pid_t daemon_ = -1, service_ = -1;
  static inline bool ready_ = false;
};

}  // namespace velmora::test
