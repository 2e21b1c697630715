// The setup hook, the run-event handler and the process entry of the desktop
// shell. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/platform/audio_input.hpp"
#include "velmora/platform/folder_picker.hpp"
#include "velmora/platform/gui.hpp"
#include "velmora/platform/instance_guard.hpp"
#include "velmora/platform/process.hpp"
#include "velmora/platform/secret_store.hpp"
#include "velmora/platform/sleep_inhibitor.hpp"
#include "velmora/platform/tray.hpp"
#include "velmora/platform/url_opener.hpp"
#include "velmora/shell/app_shell.hpp"
#include "velmora/shell/startup.hpp"
#include "velmora/shell/tray.hpp"

namespace velmora::shell {

inline constexpr std::string_view kMainWindowLabel = "main";

// The device name for the Remote metadata: the pretty host name, else the
// host name (each only when valid Unicode), trimmed, control characters
// dropped, cut at 128 bytes on a character boundary; "Velmora Desktop" when
// empty. A pretty name that trims to nothing does not fall back.
std::string local_device_name(const std::optional<std::string>& pretty_name,
                              const std::optional<std::string>& host_name);
// gethostname(), when it is valid UTF-8.
std::optional<std::string> system_host_name();

// The options of window `main` (title "Velmora", 1360 x 900, at least
// 980 x 640, the embedded entry page, `init_script` at document start).
platform::WindowOptions main_window_options(const std::string& init_script);

// Window `main` and the exit request as the tray and the single-instance
// callback see them.
class AppWindowActions final : public MainWindowActions {
 public:
  explicit AppWindowActions(App& app) : app_(app) {}
  bool main_window_exists() override;
  Status unminimize_main() override;
  Status show_main() override;
  Status focus_main() override;
  Status activate_main(const std::string& token) override;
  Status eval_in_main(const std::string& script) override;
  bool request_exit() override;
  [[noreturn]] void exit_now(int code) override;

 private:
  App& app_;
};

// The operating system's services, as the executable chose them. A null
// factory leaves its feature without the service, which only tests do: no
// sidecar, keep-awake holding nothing, no microphone, protected Remote
// storage unavailable, no single-instance guard.
struct PlatformServices {
  platform::ProcessLauncherFactory make_process_launcher;
  platform::SleepInhibitorFactory make_sleep_inhibitor;
  platform::AudioHostFactory make_audio_host;
  platform::SecretStoreFactory make_secret_store;
  platform::InstanceClaimer claim_instance;
};

// What the setup hook takes from the platform besides the window system.
struct SetupServices {
  // The desktop's tray; null leaves the program without a tray (and without
  // TrayMenuItems), which only tests do.
  platform::TrayHost* tray_host = nullptr;
  // Registered as managed states for the link and folder-picker commands.
  std::shared_ptr<platform::UrlOpener> url_opener;
  std::shared_ptr<platform::FolderPicker> folder_picker;
  // The dialog module's save and message dialogs.
  std::shared_ptr<platform::Dialogs> dialogs;
  // The pretty host name (systemd-hostnamed), asked off the main thread; may
  // be empty or answer nothing.
  std::function<std::optional<std::string>()> pretty_host_name;
  PlatformServices system;
};

// Starts the sidecar, restores keep-awake, registers the managed states,
// builds the speech engine, opens window `main`, creates the tray and then
// starts loading Remote in the background. An error is fatal for the caller.
Status setup_app(App& app, LaunchContext launch, const SetupServices& services);

// Registers RemoteLoading, then on the blocking pool reads the device name,
// loads the Remote service, registers the Remote runtime built over it (task
// bridge and route workers), starts its relay workers and emits the
// state-changed event. Without `make_secret_store` the service loads as
// unavailable.
void load_remote_in_background(App& app, std::string ws_base, std::string api_token,
                               std::function<std::optional<std::string>()> pretty_host_name,
                               platform::SecretStoreFactory make_secret_store);

// On exit-requested and exit: terminates the sidecar and stops keep-awake.
void handle_run_event(App& app, const RunEvent& event);

// The command handler over the application's states and windows.
CommandHandler command_handler();

// The single-instance guard, claimed before the window system starts: a
// second start hands its arguments, working folder and activation token to
// the running instance (which brings window `main` forward) and ends here
// with status 0, never starting GTK. For the first start, the plugin that
// keeps the guard and passes later starts to the application. A null `claim`
// guards nothing.
Result<std::unique_ptr<Plugin>> claim_single_instance_or_exit(std::string identifier,
                                                              std::vector<std::string> args,
                                                              platform::InstanceClaimer claim);

// What the process entry needs of the platform, made on the main thread.
struct DesktopPlatform {
  // Creates the window system (GTK initialisation); fails without a display.
  std::function<Result<std::unique_ptr<platform::GuiBackend>>()> make_gui;
  std::function<std::unique_ptr<platform::TrayHost>()> make_tray_host;
  std::function<std::unique_ptr<platform::UrlOpener>()> make_url_opener;
  std::function<std::unique_ptr<platform::FolderPicker>()> make_folder_picker;
  std::function<std::unique_ptr<platform::Dialogs>()> make_dialogs;
  // Called off the main thread; see SetupServices.
  std::function<std::optional<std::string>()> pretty_host_name;
  PlatformServices system;
  // Registers the plugins, in order, before the application is built.
  std::function<void(AppBuilder&)> add_plugins;
};

// The whole start-up; returns only through a fatal error (status 101) or
// never (the event loop ends the process with status 0).
[[noreturn]] void desktop_main(int argc, char** argv, const DesktopPlatform& platform);

}  // namespace velmora::shell
