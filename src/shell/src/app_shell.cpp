/*
 * Builds the App from AppBuilder and runs it. `build` wires the GUI backend (the app scheme
 * serving embedded assets, the IPC handler, the external-link handler) and then initializes each
 * plugin in order. `run` drives the event loop, runs the setup hook once and raises the ready,
 * exit-requested and exit run events. Each IPC message is parsed and then routed: "plugin:"
 * commands must pass the command authority and go to the built-in event commands or a named
 * plugin, and every other command goes to the command handler, but only from the app origin.
 * Events reach the page as scripts evaluated in every window through the main-thread dispatcher.
 */
#include "velmora/shell/app_shell.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "velmora/app_context/asset_protocol.hpp"
#include "velmora/common/log.hpp"
#include "velmora/platform/url_opener.hpp"
#include "velmora/shell/external_url.hpp"

namespace velmora::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// Flushes all stdio streams, then ends with `_exit`, which skips atexit handlers and static
// destructors.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  // Worker threads may sit in blocking calls (a folder picker, a download);
  // ending here skips destructors that would wait for them.
  ::_exit(status);
}

}  // namespace

// Joins with a single slash, so page "index.html" gives kAppOrigin + "/index.html"; a page
// starting with "/" would give a double slash.
std::string app_url(std::string_view page) {
  return std::string(app_context::kAppOrigin) + "/" + std::string(page);
}

// Every IPC reply uses the same envelope: {"ok":true,"value":…} on success and
// {"ok":false,"error":"…"} on failure.
std::string ipc_reply_text(const Result<json::Value>& result) {
  if (result) return json::write(json::Value::object({{"ok", true}, {"value", *result}}));
  return json::write(json::Value::object({{"ok", false}, {"error", result.error()}}));
}

// ---- builder ----

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  // A plugin whose name is already registered replaces the earlier one in the same position, so
  // the last registration of a name wins but keeps the first one's order.
  for (auto& existing : plugins_) {
    if (existing->name() == plugin->name()) {
      existing = std::move(plugin);
      return *this;
    }
  }
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::command_authority(CommandAuthority authority) {
  authority_ = std::move(authority);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(app_context::ApplicationContext context,
                                               platform::GuiBackend& gui) {
  auto shared_context = std::make_shared<const app_context::ApplicationContext>(std::move(context));
  std::unique_ptr<App> app(new App(shared_context, gui));
  app->plugins_ = std::move(plugins_);
  app->command_handler_ = std::move(command_handler_);
  app->authority_ = std::move(authority_);
  // The permission-based authority is used only when the builder set none. Without either,
  // `authority_` stays empty and every "plugin:" command is rejected by ACL. The window label
  // fills both caller name fields.
  if (!app->authority_ && shared_context->permissions) {
    // The permission set of the context decides over the plugin commands.
    app->authority_ = [permissions = shared_context->permissions](
                          std::string_view command, std::string_view window_label, bool app_origin) {
      return app_context::check_command_access(
                 *permissions, command,
                 app_context::IpcCaller{std::string(window_label), std::string(window_label), app_origin})
          .ok();
    };
  }
  app->setup_ = std::move(setup_);

  // The page is served only from the embedded files, never from disk.
  auto assets = shared_context->assets;
  gui.register_scheme(
      std::string(app_context::kAppScheme), std::string(app_context::kAppOrigin),
      [assets](const std::string& path) -> Result<platform::SchemeResponse> {
        auto served = app_context::serve_asset(*assets, path);
        if (!served) return std::move(served).take_error();
        return platform::SchemeResponse{std::move(served->body), std::move(served->content_type)};
      });
  // The GUI callbacks hold a plain pointer to the App, so the App must stay alive as long as the
  // backend can call them.
  App* raw = app.get();
  gui.set_ipc_handler(
      std::string(app_context::kIpcHandlerName),
      [raw](const std::string& label, bool app_origin, std::string message, platform::IpcReply reply) {
        raw->handle_ipc_message(label, app_origin, message, std::move(reply));
      });
  // Links that leave the page go to the system browser after the same check
  // as open_external_url; a refused one is reported, never silently lost.
  gui.set_external_link_handler([raw](const std::string& uri) {
    // The opener is looked up at click time, so a UrlOpener registered later in setup is still
    // found.
    auto opener = raw->states().get<platform::UrlOpener>();
    const Status opened =
        opener ? open_external_url(*opener, uri) : Status(fail("no link launcher is available"));
    if (!opened) log_line("[velmora] link not opened: ", opened.error());
  });
  // If a plugin fails to initialize, the error comes back as "plugin <name>: <cause>". The
  // half-built App is then destroyed, and its destructor shuts this runtime down.
  app->runtime_ = std::make_unique<Runtime>();
  for (auto& plugin : app->plugins_) {
    if (auto status = plugin->initialize(*app); !status)
      return fail("plugin " + plugin->name() + ": " + status.error());
  }
  return app;
}

// ---- application ----

App::App(std::shared_ptr<const app_context::ApplicationContext> context, platform::GuiBackend& gui)
    : context_(std::move(context)), gui_(gui) {}

App::~App() {
  if (runtime_) runtime_->shutdown();
}

// The script is built once and evaluated in each window on the main thread, so the call returns
// before any window has it. The result is always success.
Status App::emit(std::string_view event, const json::Value& payload) {
  std::string script = app_context::page_event_script(event, payload);
  gui_.dispatch([this, script = std::move(script)] {
    for (auto& [label, window] : windows_) window->evaluate_script(script);
  });
  return success();
}

Status App::write_clipboard_text(const std::string& text) { return gui_.set_clipboard_text(text); }

void App::dispatch_to_main(std::function<void()> work) { gui_.dispatch(std::move(work)); }

std::string App::version() const { return app_context::to_string(context_->package.version); }

Result<std::shared_ptr<platform::Window>> App::create_window(platform::WindowOptions options) {
  // Labels are unique. The context's page scripts are appended after the caller's, and the
  // context's window icon is used only when the options carry none.
  if (windows_.count(options.label)) return fail("a window labelled " + options.label + " already exists");
  for (auto script : context_->page_scripts) options.page_scripts.emplace_back(script);
  if (options.icon_rgba.empty()) {
    options.icon_rgba = context_->window_icon.rgba;
    options.icon_width = context_->window_icon.width;
    options.icon_height = context_->window_icon.height;
  }
  auto window = gui_.create_window(options);
  if (!window) return window;
  windows_[options.label] = *window;
  return window;
}

std::shared_ptr<platform::Window> App::window(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void App::raise(const RunEvent& event) {
  if (run_handler_) run_handler_(*this, event);
}

void App::request_exit(std::optional<int> exit_code) {
  // `exiting_` makes a second request, such as a termination signal after a tray quit, a no-op, so
  // exit_requested is raised at most once.
  if (exiting_) return;
  exiting_ = true;
  raise(RunEvent{RunEventKind::exit_requested, exit_code});
  gui_.quit();
}

void App::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  gui_.on_termination_signal([this] { request_exit(); });
  gui_.run([this] {
    if (setup_) {
      // The hook is moved out and cleared before it runs, so it runs at most once. A failing hook
      // logs its cause and ends the process with status 101 before ready is raised.
      auto hook = std::move(setup_);
      setup_ = nullptr;
      if (auto status = hook(*this); !status) {
        log_line("Failed to setup app: ", status.error());
        end_process(101);
      }
    }
    raise(RunEvent{RunEventKind::ready, std::nullopt});
  });
  // Reached once the loop ends. The exit event runs its clean-up here, then the process ends with
  // status 0, so `run` never returns.
  raise(RunEvent{RunEventKind::exit, std::nullopt});
  end_process(0);
}

void App::handle_ipc_message(const std::string& window_label, bool app_origin, const std::string& message,
                             std::function<void(std::string)> reply) {
  auto parsed = json::parse(message);
  const json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
  const json::Value* args = parsed ? parsed->find("args") : nullptr;
  // The message must be a JSON object with a text "cmd" and, if present, an object "args". A
  // missing "args" becomes an empty object, so {"cmd":"get_keep_awake"} is valid.
  if (!cmd || !cmd->is_string() || (args && !args->is_object())) {
    reply(ipc_reply_text(fail("invalid IPC message")));
    return;
  }
  Invocation call(cmd->as_string(), args ? *args : json::Value::object(), window_label,
                  [reply = std::move(reply)](Result<json::Value> result) { reply(ipc_reply_text(result)); });
  // Plugin commands skip the origin check here because the authority receives `app_origin` and
  // decides for itself.
  if (call.command().starts_with(kPluginPrefix)) {
    dispatch_plugin_command(call, app_origin);
    return;
  }
  // Only the embedded front end may reach the program's commands: a page
  // of any other origin in a window of ours gets nothing.
  if (!app_origin) {
    call.reject("Command " + call.command() + " not allowed by ACL");
    return;
  }
  // A handler that returns false has not taken the command, which is then rejected as not found.
  if (!command_handler_ || !command_handler_(call, *this))
    call.reject("Command " + call.command() + " not found");
}

void App::dispatch_plugin_command(Invocation& call, bool app_origin) {
  const std::string& full = call.command();
  if (!authority_ || !authority_(full, call.window_label(), app_origin)) {
    call.reject("Command " + full + " not allowed by ACL");
    return;
  }
  // "plugin:event|listen" splits into plugin "event" and command "listen". A name without "|" goes
  // straight to the not-found rejection.
  const std::string_view rest = std::string_view(full).substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  if (bar != std::string_view::npos) {
    const std::string_view plugin = rest.substr(0, bar), command = rest.substr(bar + 1);
    if (plugin == "event") {
      // Listeners live in the page; the shell only confirms the subscription.
      if (command == "listen") {
        // The page keeps the listener; the reply only echoes the given handler id, or null when
        // none was sent.
        const json::Value* id = call.args().find("handler");
        call.resolve(id ? *id : json::Value(nullptr));
        return;
      }
      if (command == "unlisten") {
        call.resolve(nullptr);
        return;
      }
      if (command == "emit_to") {
        // The target names a window (a label, or {"label": …}); each window
        // has one webview labelled like it.
        const json::Value* target = call.args().find("target");
        const json::Value* event = call.args().find("event");
        const json::Value* payload = call.args().find("payload");
        // The target may be a plain label text or an object carrying "label"; any other form fails
        // the text check below.
        const json::Value* label = target && target->is_object() ? target->find("label") : target;
        if (!event || !event->is_string() || !label || !label->is_string()) {
          call.reject("command emit_to needs the text event and a target label");
          return;
        }
        auto window = this->window(label->as_string());
        if (window)
          window->evaluate_script(
              app_context::page_event_script(event->as_string(), payload ? *payload : json::Value(nullptr)));
        call.resolve(nullptr);  // no window of that label: nobody listens, as with emit
        return;
      }
      if (command == "emit") {
        const json::Value* event = call.args().find("event");
        const json::Value* payload = call.args().find("payload");
        if (!event || !event->is_string()) {
          call.reject("command emit missing required key event");
          return;
        }
        auto status = emit(event->as_string(), payload ? *payload : json::Value(nullptr));
        if (status) call.resolve(nullptr);
        else call.reject(status.error());
        return;
      }
    }
    // Event commands other than these four fall through to here as well. The first plugin with the
    // matching name whose `handle` returns true takes the call.
    for (auto& p : plugins_)
      if (p->name() == plugin && p->handle(command, call, *this)) return;
  }
  call.reject("Command " + full + " not found");
}

}  // namespace velmora::shell
