// The page's 31 commands: exact name matching, argument reading, and how each
// runs (on the calling main thread, or as one task per call on the runtime).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/common/app_handle.hpp"
#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/platform/gui.hpp"
#include "velmora/shell/invocation.hpp"
#include "velmora/shell/managed_states.hpp"

namespace velmora::shell {

enum class Command : std::uint8_t {
  pick_folder,
  get_autostart,
  set_autostart,
  get_keep_awake,
  set_keep_awake,
  stop_dictation,
  install_update,
  get_app_version,
  start_dictation,
  dictation_level,
  download_update,
  set_tray_locale,
  cancel_dictation,
  check_for_update,
  remote_get_state,
  start_window_drag,
  open_external_url,
  remote_set_enabled,
  get_dictation_status,
  clear_pending_update,
  remote_start_pairing,
  remote_revoke_device,
  remote_cancel_pairing,
  verify_dictation_model,
  delete_dictation_model,
  remote_refresh_pairing,
  remote_confirm_pairing,
  download_dictation_model,
  remote_copy_pairing_code,
  mark_dictation_test_passed,
  cancel_dictation_model_download,
};
inline constexpr std::size_t kCommandCount = 31;

// The command of exactly this name (byte for byte, case-sensitive). A length
// no command has is settled without comparing text; allocates nothing.
std::optional<Command> match_command(std::string_view name);
// True for the 13 commands that run as a task.
bool is_async(Command command);

// What a command may use besides its page arguments. The references outlive
// every call (they belong to the application).
struct CommandEnv {
  AppHandle& app;
  Runtime& runtime;
  ManagedStates& states;
  // The window whose page made the call (`window`); null when it is gone.
  std::function<std::shared_ptr<platform::Window>(const std::string& label)> window;
};

// Registered while start-up loads the Remote service off the main thread:
// until the service is there, remote_get_state answers the loading view and
// the other Remote commands fail with kRemoteLoadingMessage.
struct RemoteLoading {};
inline constexpr std::string_view kRemoteLoadingMessage = "Remote is still loading; try again in a moment";

// Reads a command's parameters, producing the shell's argument errors.
class CommandArgs {
 public:
  CommandArgs(const Invocation& call, CommandEnv& env) : call_(call), env_(env) {}

  // The page argument `key` as a JSON boolean / string.
  Result<bool> boolean(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  // The managed state of type T, for the parameter named `field`.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view field = "state") const {
    if (auto s = env_.states.get<T>()) return s;
    return fail(state_missing(field));
  }

  AppHandle& app() const { return env_.app; }
  Runtime& runtime() const { return env_.runtime; }
  ManagedStates& states() const { return env_.states; }
  const Invocation& call() const { return call_; }
  CommandEnv& env() const { return env_; }

 private:
  std::string state_missing(std::string_view field) const;
  const Invocation& call_;
  CommandEnv& env_;
};

// The command handler: false (and `call` untouched) for an unknown name;
// otherwise the call is answered, at once for a sync command or later by the
// command's task. Main thread.
bool handle_invoke(Invocation& call, CommandEnv& env);

}  // namespace velmora::shell
