#include "velmora/shell/sidecar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "velmora/common/file_io.hpp"
#include "velmora/common/log.hpp"
#include "velmora/shell/desktop_settings.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramName = "marrowgate-server";

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path development_fallback() {
  // Not normalised: the build tree's layout is what it is.
  return fs::path(VELMORA_SHELL_PACKAGE_DIR) / "../../../.venv/bin" / kProgramName;
}

fs::path running_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace

fs::path find_sidecar_program() { return find_sidecar_program(running_executable()); }

fs::path find_sidecar_program(const fs::path& executable_path) {
  if (auto override_path = unicode_env("FENWHIST_SERVER_BIN")) return fs::path(*override_path);
  if (executable_path.empty() || !executable_path.has_parent_path()) return development_fallback();
  const fs::path dir = executable_path.parent_path();
  std::vector<fs::path> candidates{dir / "sidecar" / kProgramName};
  if (dir.has_parent_path() && dir.parent_path() != dir)
    candidates.push_back(dir.parent_path() / "Resources" / "sidecar" / kProgramName);
  candidates.push_back(dir / kProgramName);
  for (const auto& candidate : candidates) {
    if (exists_following_links(candidate)) return candidate;
  }
  return development_fallback();
}

SidecarLog open_sidecar_log() { return open_sidecar_log(resolve_state_dir()); }

namespace {

// Owner-only: the server's output is the user's business alone. A symlink
// planted where the log goes is never followed.
platform::OwnedFd open_log_file(const fs::path& path) {
  return platform::OwnedFd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// Moves whatever is at `current` (a file, or a link itself, never its target)
// to `old`; failure ignored.
void rotate(const fs::path& current, const fs::path& old) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(current, ec))) fs::rename(current, old, ec);
}

// Copies the server's output from the pipe into the log until every writer
// has closed it. A log that would pass `limit` starts afresh, the full one
// becoming the `.old` log, so a looping server cannot fill the disk. When the
// fresh log cannot be opened, output is read and dropped (the server never
// blocks on a full pipe) and one line says so.
void pump_log(platform::OwnedFd pipe, platform::OwnedFd file, fs::path current, fs::path old,
              std::uint64_t limit, std::promise<void> done) {
  std::vector<char> buffer(64 * 1024);
  std::uint64_t written = 0;
  bool stopped = false;
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto size = static_cast<std::size_t>(n);
    if (stopped) continue;
    if (written > 0 && written + size > limit) {
      file.reset();
      rotate(current, old);
      file = open_log_file(current);
      written = 0;
      if (!file.valid()) {
        stopped = true;
        log_line("[fenwhist] the server log could not be started afresh; its output is dropped: ",
                 std::error_code(errno, std::generic_category()).message());
        continue;
      }
    }
    if (file_io::write_all(file.get(), std::string_view(buffer.data(), size))) written += size;
  }
  done.set_value();
}

}  // namespace

SidecarLog open_sidecar_log(const fs::path& state_dir, std::uint64_t limit_bytes) {
  SidecarLog log;
  const fs::path logs = state_dir / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return log;
  const fs::path current = logs / "marrowgate-server.log";
  const fs::path old = logs / "marrowgate-server.log.old";
  rotate(current, old);
  platform::OwnedFd file = open_log_file(current);
  if (!file.valid()) return log;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return log;
  platform::OwnedFd read_end(ends[0]);
  log.stdout_fd = platform::OwnedFd(ends[1]);
  log.stderr_fd = platform::OwnedFd(::fcntl(log.stdout_fd.get(), F_DUPFD_CLOEXEC, 0));
  std::promise<void> done;
  log.drained = done.get_future().share();
  // Ends by itself once the server and every copy of the write end are gone.
  std::thread(pump_log, std::move(read_end), std::move(file), current, old, limit_bytes, std::move(done))
      .detach();
  return log;
}

std::vector<std::string> sidecar_arguments(std::uint16_t port) {
  return {"--host", "127.0.0.1", "--port", std::to_string(port)};
}

std::unique_ptr<platform::ChildProcess> start_sidecar(std::uint16_t port, const std::string& api_token,
                                                      platform::ProcessLauncher& launcher) {
  return start_sidecar(port, api_token, launcher, find_sidecar_program(), resolve_state_dir());
}

std::unique_ptr<platform::ChildProcess> start_sidecar(std::uint16_t port, const std::string& api_token,
                                                      platform::ProcessLauncher& launcher,
                                                      const fs::path& program, const fs::path& state_dir,
                                                      std::uint64_t log_limit_bytes) {
  platform::SpawnOptions options;
  options.program = program.string();
  options.arguments = sidecar_arguments(port);
  // The token goes only into the environment, never onto the command line,
  // where every local user could read it.
  options.environment = {
      {"FENWHIST_EXIT_WITH_PARENT", "1"},
      {"FENWHIST_PARENT_PID", std::to_string(::getpid())},
      {"FENWHIST_API_TOKEN", api_token},
      {"FENWHIST_STATE_DIR", state_dir.string()},
      {"FENWHIST_DEFAULT_SCRATCH_BASE", "~/Velmora"},
      {"FENWHIST_PRODUCT_NAME", "Velmora"},
  };
  // Our copies of the log descriptors close when `log` goes out of scope;
  // only the child keeps the log open.
  SidecarLog log = open_sidecar_log(state_dir, log_limit_bytes);
  options.stdout_fd = &log.stdout_fd;
  options.stderr_fd = &log.stderr_fd;
  options.die_with_parent = true;
  auto child = launcher.spawn(options);
  if (!child.ok()) {
    log_line("[fenwhist] failed to start server sidecar: ", child.error());
    return nullptr;
  }
  return std::move(child).value();
}

SidecarProcess::SidecarProcess(std::unique_ptr<platform::ChildProcess> child) : child_(std::move(child)) {}

bool SidecarProcess::holds_child() {
  std::lock_guard lock(lock_);
  return child_ != nullptr;
}

std::unique_ptr<platform::ChildProcess> SidecarProcess::take() {
  std::lock_guard lock(lock_);
  return std::move(child_);
}

void stop_sidecar_at_exit(SidecarProcess& state) {
  if (auto child = state.take()) (void)child->terminate();  // errors ignored: we are exiting
}

}  // namespace velmora::shell
