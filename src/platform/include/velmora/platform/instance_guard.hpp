// Single-instance guard: the first process of a user owns a private endpoint;
// later starts hand their arguments and working folder to it and end.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmora/common/result.hpp"

namespace velmora::platform {

struct SecondStart {
  std::vector<std::string> args;
  std::string working_dir;
  // The launcher's startup-notification id (X11) or xdg-activation token
  // (Wayland), which lets the running instance bring its window forward.
  std::string activation_token;
};

// Owned by the primary process; stops listening when destroyed. Any thread.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

struct InstanceOptions {
  std::string identifier;             // names the lock and the socket
  std::filesystem::path runtime_dir;  // empty: $XDG_RUNTIME_DIR, else a 0700 folder under /tmp
  int handover_timeout_ms = 5000;
  // The primary drops a connected peer that has not sent its whole message
  // within this long.
  int peer_timeout_ms = 2000;
};

enum class InstanceRole { primary, secondary };

struct InstanceClaim {
  InstanceRole role = InstanceRole::primary;
  std::unique_ptr<InstanceGuard> guard;  // set for the primary only
  // Secondary: trailing arguments left out because the message has a size
  // cap (the leading ones were handed over).
  std::size_t dropped_args = 0;
};

// Claims the instance for `identifier`. The primary gets a guard that calls
// `on_second_start` on its listener thread for each later start; for a
// secondary, `self` has been handed over and acknowledged when this returns.
// Any thread; call once at start-up. The executable chooses the
// implementation.
using InstanceClaimer =
    std::function<Result<InstanceClaim>(const InstanceOptions& options, const SecondStart& self,
                                        std::function<void(SecondStart)> on_second_start)>;

}  // namespace velmora::platform
