// The local agent server sidecar: finding, starting and stopping it.
// Everything here runs on the main thread (start in setup, stop at exit).
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/platform/process.hpp"

namespace velmora::shell {

// Program path: FENWHIST_SERVER_BIN verbatim when set; else the first of
// <exe dir>/sidecar/marrowgate-server, <exe dir>/../Resources/sidecar/marrowgate-server,
// <exe dir>/marrowgate-server that exists; else the development fallback
// (the build tree's `.venv/bin/marrowgate-server`).
std::filesystem::path find_sidecar_program();
// Same, with the running executable's path given (empty: unknown).
std::filesystem::path find_sidecar_program(const std::filesystem::path& executable_path);

// The most the server's log holds before it starts afresh while the server
// runs (the full one becoming `marrowgate-server.log.old`).
inline constexpr std::uint64_t kSidecarLogLimitBytes = 16ull << 20;

// Where the sidecar's standard output and standard error go: `logs` in the
// state directory is created, the previous `marrowgate-server.log` (or a
// link planted there, never its target) becomes `marrowgate-server.log.old`,
// and a fresh log is opened without following links. The descriptors are a
// pipe that a detached thread copies into the log, starting it afresh when
// it would pass `limit_bytes`; `drained` is ready once every writer has
// closed the pipe and the copy is done. Empty descriptors mean the null
// device (used whenever a step fails).
struct SidecarLog {
  platform::OwnedFd stdout_fd;
  platform::OwnedFd stderr_fd;
  std::shared_future<void> drained;
};
SidecarLog open_sidecar_log();
SidecarLog open_sidecar_log(const std::filesystem::path& state_dir,
                            std::uint64_t limit_bytes = kSidecarLogLimitBytes);

// The argument vector after the program path: "--host" "127.0.0.1" "--port" <port>.
std::vector<std::string> sidecar_arguments(std::uint16_t port);

// Starts the sidecar with `port` and `api_token`. On failure writes
// "[fenwhist] failed to start server sidecar: " + cause to stderr and returns
// nothing; never fails further. The three-argument form finds the program
// and uses the resolved state directory.
std::unique_ptr<platform::ChildProcess> start_sidecar(std::uint16_t port, const std::string& api_token,
                                                      platform::ProcessLauncher& launcher);
std::unique_ptr<platform::ChildProcess> start_sidecar(std::uint16_t port, const std::string& api_token,
                                                      platform::ProcessLauncher& launcher,
                                                      const std::filesystem::path& program,
                                                      const std::filesystem::path& state_dir,
                                                      std::uint64_t log_limit_bytes = kSidecarLogLimitBytes);

// Managed state: a lock around the sidecar child, empty after a failed start
// and after exit. Main thread.
class SidecarProcess {
 public:
  explicit SidecarProcess(std::unique_ptr<platform::ChildProcess> child = nullptr);

  bool holds_child();
  // Takes the child out, leaving the state empty.
  std::unique_ptr<platform::ChildProcess> take();

 private:
  std::mutex lock_;
  std::unique_ptr<platform::ChildProcess> child_;
};

// Exit run events: takes the child out and ends it at once (SIGKILL); a
// child that already ended counts as success, other errors are ignored.
void stop_sidecar_at_exit(SidecarProcess& state);

}  // namespace velmora::shell
