// Starting and ending child processes. The Linux layer uses fork and execve
// with an argument vector (never a shell); tests use the real layer against a
// small stand-in program.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velmora/common/file_io.hpp"
#include "velmora/common/result.hpp"

namespace velmora::platform {

// An owned file descriptor; -1 holds nothing. Move-only. Any thread.
using OwnedFd = file_io::UniqueFd;

struct SpawnOptions {
  std::string program;                 // run as given: no PATH search
  std::vector<std::string> arguments;  // after the program path
  // Added to a copy of this process's environment, replacing same names.
  std::vector<std::pair<std::string, std::string>> environment;
  // Where standard output and standard error go; an empty OwnedFd means the
  // null device. Standard input is always the null device. The child gets
  // its own copies; the caller's descriptors stay open.
  const OwnedFd* stdout_fd = nullptr;
  const OwnedFd* stderr_fd = nullptr;
  // The child gets SIGKILL when the thread that started it ends (normally
  // the main thread, so: when this process ends, however it ends).
  bool die_with_parent = false;
};

// A started child. Any thread, one at a time.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Ends the child at once (SIGKILL) and reaps it when it is gone within a
  // short bound. A child that has already ended counts as success.
  virtual Status terminate() = 0;
};

// Starts processes. Any thread.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // The child, or the system's text for why it could not be started
  // ("No such file or directory", "Permission denied", ...).
  virtual Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) = 0;
};

// Makes the system's launcher; the executable chooses the implementation.
using ProcessLauncherFactory = std::function<std::unique_ptr<ProcessLauncher>()>;

}  // namespace velmora::platform
