// One velmora process of an end-to-end run. It starts in a process group of
// its own and this test process adopts its orphans, so that ending the run
// ends everything it started: WebKit's helper processes and the local agent
// server stand-in otherwise keep writing into the run's folders for a moment
// after velmora itself has gone.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

class ShellProcess {
 public:
  ShellProcess() = default;
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;
  ~ShellProcess() { kill_all(); }

  // Starts `program` with exactly `env`, its standard error to `stderr_path`.
  bool start(const char* program, std::vector<std::string> env, const std::filesystem::path& stderr_path) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    char* argv[] = {const_cast<char*>(program), nullptr};
    const int rc = ::posix_spawn(&pid_, program, &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) pid_ = -1;
    group_ = pid_;
    return rc == 0;
  }

  pid_t pid() const { return pid_; }

  // velmora's exit status (128 + signal when killed), once it has ended
  // within `bound`; nullopt while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Kills what is left of the run and reaps it; the run's folders are
  // then written by nobody.
  void kill_all() {
    if (group_ <= 0) return;
    ::kill(-group_, SIGKILL);
    while (::waitpid(-group_, nullptr, 0) > 0 || errno == EINTR) {
    }
    pid_ = group_ = -1;
  }

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

}  // namespace velmora::test
