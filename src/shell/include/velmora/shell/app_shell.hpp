// The application-shell layer over the window system: a builder with
// plugins, one managed state per type, the command handler, the one-shot
// setup hook, run events, windows with their initialisation scripts, the
// custom scheme serving the embedded front end, the page's IPC bridge and
// events to the page. GTK and WebKit stay behind platform::GuiBackend.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/app_context/config.hpp"
#include "velmora/common/app_handle.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/platform/gui.hpp"
#include "velmora/shell/invocation.hpp"
#include "velmora/shell/managed_states.hpp"

namespace velmora::shell {

class App;

enum class RunEventKind { ready, exit_requested, exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  std::optional<int> exit_code;  // exit_requested: the code asked for, if any
};

// A named part of the shell initialised when the application is built, in
// registration order. It may answer page commands "plugin:<name>|<command>"
// that the permission check let through.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Status initialize(App& app) = 0;
  // True when the plugin knows `command`; it then answers `call`.
  virtual bool handle(std::string_view command, Invocation& call, App& app) = 0;
};

// Whether window `window_label` may call the plugin command `command`
// ("plugin:window|show"); `app_origin` tells whether the page is the
// embedded front end. The permission set of window `main` provides it.
using CommandAuthority =
    std::function<bool(std::string_view command, std::string_view window_label, bool app_origin)>;

// Returns true when it knows the command; it then answers the call.
using CommandHandler = std::function<bool(Invocation& call, App& app)>;
using SetupHook = std::function<Status(App& app)>;
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;

// The running application. Main thread unless a member says otherwise.
class App final : public AppHandle {
 public:
  ~App() override;

  // AppHandle: emit, dispatch_to_main and version are safe from any thread.
  Status emit(std::string_view event, const json::Value& payload) override;
  Status write_clipboard_text(const std::string& text) override;
  void dispatch_to_main(std::function<void()> work) override;
  std::string version() const override;

  const app_context::ApplicationContext& context() const { return *context_; }
  ManagedStates& states() { return states_; }
  Runtime& runtime() { return *runtime_; }
  platform::GuiBackend& gui() { return gui_; }

  // Opens a window whose page gets the application's page scripts after
  // `options.init_script`, and the default icon when it sets none.
  Result<std::shared_ptr<platform::Window>> create_window(platform::WindowOptions options);
  std::shared_ptr<platform::Window> window(const std::string& label) const;

  // Raises exit-requested, then ends the loop (the handler never cancels).
  void request_exit(std::optional<int> exit_code = std::nullopt);

  // Runs the event loop: setup hook at ready (an error is fatal: status 101),
  // run events to `handler`, and exit status 0 when the loop ends.
  [[noreturn]] void run(RunEventHandler handler);

  // The IPC bridge's entry: one message text from a page (main thread).
  // Public so tests drive the bridge without a display.
  void handle_ipc_message(const std::string& window_label, bool app_origin, const std::string& message,
                          std::function<void(std::string reply_text)> reply);

 private:
  friend class AppBuilder;
  App(std::shared_ptr<const app_context::ApplicationContext> context, platform::GuiBackend& gui);
  void dispatch_plugin_command(Invocation& call, bool app_origin);
  void raise(const RunEvent& event);

  std::shared_ptr<const app_context::ApplicationContext> context_;
  platform::GuiBackend& gui_;
  ManagedStates states_;
  std::unique_ptr<Runtime> runtime_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler command_handler_;
  CommandAuthority authority_;
  SetupHook setup_;
  RunEventHandler run_handler_;
  std::map<std::string, std::shared_ptr<platform::Window>> windows_;
  bool exiting_ = false;
};

// Collects plugins, the command handler and the setup hook. Main thread.
class AppBuilder {
 public:
  // A plugin whose name is already registered replaces the earlier one.
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& command_authority(CommandAuthority authority);
  AppBuilder& setup(SetupHook hook);

  // Registers the custom scheme and the IPC bridge, starts the runtime and
  // initialises the plugins in order. Fails with the first plugin's error.
  Result<std::unique_ptr<App>> build(app_context::ApplicationContext context, platform::GuiBackend& gui);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler command_handler_;
  CommandAuthority authority_;
  SetupHook setup_;
};

// The page's address of the embedded entry page.
std::string app_url(std::string_view page = "index.html");

// The reply texts the page script reads.
std::string ipc_reply_text(const Result<json::Value>& result);

}  // namespace velmora::shell
