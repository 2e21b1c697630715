// A helper process a test starts and kills (SIGKILL) to play a desktop that
// dies at a moment the test picks. The destructor kills and reaps it, so a
// failed assertion leaves nothing running.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "fake_relay.hpp"
#include "velmora/relay/route_workers.hpp"

extern char** environ;

namespace velmora::test {

// The route workers of a desktop child against the test's relay on 127.0.0.1:
// quick reconnection, bounded connects, heartbeats that stay out of the way.
inline relay::RelayWorkerConfig child_worker_config(std::uint16_t relay_port, std::string ca_pem) {
  relay::RelayWorkerConfig config;
  config.endpoint = relay::RelayEndpoint{"127.0.0.1", relay_port, std::move(ca_pem)};
  config.backoff_unit = std::chrono::milliseconds(2);
  config.heartbeat_period = std::chrono::milliseconds(1'000);
  config.connect_timeout = std::chrono::milliseconds(30'000);  // TLS under ASan on a loaded machine
  config.status_timeout = std::chrono::milliseconds(30'000);
  return config;
}

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL and reap; true when it was still running.
  bool kill_now() {
    const bool running = ::kill(pid_, SIGKILL) == 0;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return running && WIFSIGNALED(status);
  }
  // The exit code once it ended by itself within the bound; -1 otherwise.
  int wait_exit(std::chrono::milliseconds bound) {
    int status = 0;
    const bool ended =
        relay::fakes::FakeRelay::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace velmora::test
