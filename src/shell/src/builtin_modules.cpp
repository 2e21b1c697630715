/*
 * Provides the built-in plugins for the page's `app`, `window`, `webview`, `autostart`, `dialog`
 * and `updater` modules, plus a generic module that rejects every granted command of a module this
 * desktop lacks. Each `handle` answers the `Invocation`, or moves it into a shared task for a
 * later callback, and returns true. It returns false when the command is not its own. Window and
 * webview commands pick a target from the `label` argument, else the caller's window, and read a
 * `WindowInfo` snapshot. `answer_window_query` turns that snapshot into JSON through `size_json`,
 * `position_json` and `monitor_json`. The autostart and updater plugins publish shared objects
 * into `app.states()` during `initialize`, which the autostart plugin's `handle` relies on.
 */
#include "velmora/shell/builtin_modules.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/app_context/config.hpp"
#include "velmora/platform/folder_picker.hpp"
#include "velmora/shell/autostart.hpp"
#include "velmora/shell/external_url.hpp"

namespace velmora::shell {
namespace {

// A granted command this desktop cannot carry out answers with an error
// that says why, as the module does on a platform that lacks the feature.
void unsupported(Invocation& call, std::string_view why = {}) {
  // For example: "Command is_focused is not supported on this desktop: reason". The suffix is left
  // off when `why` is empty.
  std::string text = "Command " + call.command() + " is not supported on this desktop";
  if (!why.empty()) text += ": " + std::string(why);
  call.reject(std::move(text));
}

// Only the width and height are written; the rectangle's origin goes through `position_json`.
json::Value size_json(const platform::PixelRect& r) {
  return json::Value::object({{"width", r.width}, {"height", r.height}});
}
json::Value position_json(int x, int y) { return json::Value::object({{"x", x}, {"y", y}}); }

// An unnamed monitor gets a JSON null name. Size and position come from `bounds`, and `workArea`
// comes from `work_area`.
json::Value monitor_json(const platform::MonitorInfo& m) {
  return json::Value::object({
      {"name", m.name.empty() ? json::Value() : json::Value(m.name)},
      {"size", size_json(m.bounds)},
      {"position", position_json(m.bounds.x, m.bounds.y)},
      {"workArea", json::Value::object({{"position", position_json(m.work_area.x, m.work_area.y)},
                                        {"size", size_json(m.work_area)}})},
      {"scaleFactor", m.scale_factor},
  });
}

json::Value optional_monitor(const std::optional<platform::MonitorInfo>& m) {
  return m ? monitor_json(*m) : json::Value();
}

// Answers one read-only window query from what the window system reports;
// false for a name that is not one.
bool answer_window_query(std::string_view command, const platform::WindowInfo& i, Invocation& call) {
  // Short form for the many boolean answers below.
  auto flag = [&](bool b) { call.resolve(b); };
  if (command == "inner_size") call.resolve(size_json(i.inner));
  else if (command == "outer_size") call.resolve(size_json(i.outer));
  else if (command == "inner_position" || command == "outer_position") {
    // Both position queries share the `positioned` flag. When the window system cannot place the
    // window, they report unsupported with its reason, and an empty reason gives the message
    // without a suffix.
    const auto& r = command == "inner_position" ? i.inner : i.outer;
    if (i.positioned) call.resolve(position_json(r.x, r.y));
    else unsupported(call, i.no_position_reason);
  } else if (command == "scale_factor") call.resolve(i.scale_factor);
  else if (command == "is_maximized") flag(i.maximized);
  else if (command == "is_minimized") flag(i.minimized);
  else if (command == "is_fullscreen") flag(i.fullscreen);
  else if (command == "is_focused") flag(i.focused);
  else if (command == "is_decorated") flag(i.decorated);
  else if (command == "is_resizable" || command == "is_maximizable") flag(i.resizable);
  else if (command == "is_minimizable") flag(true);  // GTK windows can always be iconified
  else if (command == "is_closable") flag(i.closable);
  else if (command == "is_enabled") flag(i.enabled);
  else if (command == "is_always_on_top") flag(i.always_on_top);
  else if (command == "theme") call.resolve(i.dark_theme ? "dark" : "light");
  else if (command == "current_monitor") call.resolve(optional_monitor(i.current_monitor));
  else if (command == "primary_monitor") call.resolve(optional_monitor(i.primary_monitor));
  else if (command == "available_monitors") {
    json::Value list = json::Value::array();
    // Listed in the order the window system reported them.
    for (const auto& m : i.monitors) list.push(monitor_json(m));
    call.resolve(std::move(list));
  } else if (command == "monitor_from_point") {
    // Both coordinates must be present and numeric, otherwise the call is rejected. The rejection
    // still counts as handled.
    const json::Value* x = call.args().find("x");
    const json::Value* y = call.args().find("y");
    if (!x || !y || !x->is_number() || !y->is_number()) {
      call.reject("command monitor_from_point needs the numbers x and y");
      return true;
    }
    const double px = x->as_double(), py = y->as_double();
    // The test is half-open on each axis. For a monitor at 0,0 sized 1920x1080, the point (1920,
    // 5) is outside it, while (1919, 5) is inside. Where monitors overlap, the first in the list
    // wins.
    for (const auto& m : i.monitors)
      if (px >= m.bounds.x && py >= m.bounds.y && px < m.bounds.x + m.bounds.width &&
          py < m.bounds.y + m.bounds.height) {
        call.resolve(monitor_json(m));
        return true;
      }
    // A point on no monitor resolves to null rather than an error.
    call.resolve(nullptr);
  } else if (command == "cursor_position") {
    // `cursor` holds an (x, y) pair. When it is absent, the command is unsupported, and a default
    // reason is used if the window system gave none.
    if (i.cursor) call.resolve(position_json(i.cursor->first, i.cursor->second));
    else
      unsupported(call,
                  i.no_position_reason.empty() ? "the pointer position is not known" : i.no_position_reason);
  } else if (command == "activity_name") unsupported(call, "activities exist on Android only");
  else if (command == "scene_identifier") unsupported(call, "scenes exist on iOS only");
  else return false;
  // True means the call was answered, and that includes rejections.
  return true;
}

// Answers app metadata from the application context. `bundle_type` resolves to null. The two
// listener commands resolve to null without storing anything.
class AppModule final : public Plugin {
 public:
  std::string name() const override { return "app"; }
  Status initialize(App&) override { return success(); }
  bool handle(std::string_view command, Invocation& call, App& app) override {
    const auto& context = app.context();
    if (command == "name") call.resolve(context.package.name);
    else if (command == "version") call.resolve(app.version());
    else if (command == "toolkit_version") call.resolve(app.gui().toolkit_version());
    else if (command == "identifier") call.resolve(context.configuration.identifier);
    else if (command == "bundle_type") call.resolve(nullptr);
    else if (command == "supports_multiple_windows") call.resolve(true);
    else if (command == "register_listener" || command == "remove_listener") call.resolve(nullptr);
    else return false;
    return true;
  }
};

class WindowModule final : public Plugin {
 public:
  std::string name() const override { return "window"; }
  Status initialize(App&) override { return success(); }
  bool handle(std::string_view command, Invocation& call, App& app) override {
    // Only a window labelled `main` is ever listed, and only if it exists.
    if (command == "get_all_windows") {
      json::Value labels = json::Value::array();
      if (app.window("main")) labels.push("main");
      call.resolve(std::move(labels));
      return true;
    }
    // The window named by the page's `label` argument, else the caller's.
    std::string label = call.window_label();
    if (const json::Value* l = call.args().find("label"); l && l->is_string()) label = l->as_string();
    auto window = app.window(label);
    // Rejects when the label finds no window. It returns true in both cases, so the dispatcher
    // treats the command as handled.
    auto with_window = [&](auto&& act) {
      if (!window) call.reject("window not found");
      else act(*window);
      return true;
    };
    if (command == "show") return with_window([&](platform::Window& w) { w.show(), call.resolve(nullptr); });
    if (command == "hide") return with_window([&](platform::Window& w) { w.hide(), call.resolve(nullptr); });
    if (command == "set_focus")
      return with_window([&](platform::Window& w) { w.set_focus(), call.resolve(nullptr); });
    if (command == "unminimize")
      return with_window([&](platform::Window& w) { w.unminimize(), call.resolve(nullptr); });
    if (command == "is_visible")
      return with_window([&](platform::Window& w) { call.resolve(w.is_visible()); });
    if (command == "title") return with_window([&](platform::Window& w) { call.resolve(w.title()); });
    if (command == "internal_toggle_maximize")
      return with_window([&](platform::Window& w) {
        // A `false` from `toggle_maximize` is reported as unsupported, without a reason.
        if (w.toggle_maximize()) call.resolve(nullptr);
        else unsupported(call);
      });
    // Every command not matched above ends here, so this `handle` never returns false. An unknown
    // name is rejected as "not found", or as "window not found" when the window is missing.
    return with_window([&](platform::Window& w) {
      auto info = w.info();
      if (!info) {
        unsupported(call, "the window system reports nothing about the window");
        return;
      }
      if (!answer_window_query(command, *info, call)) call.reject("Command " + call.command() + " not found");
    });
  }
};

class WebviewModule final : public Plugin {
 public:
  std::string name() const override { return "webview"; }
  Status initialize(App&) override { return success(); }
  bool handle(std::string_view command, Invocation& call, App& app) override {
    if (command == "get_all_webviews") {
      json::Value list = json::Value::array();
      // One webview per window, labelled like the window, so at most the `main` pair is listed.
      if (app.window("main")) list.push(json::Value::object({{"label", "main"}, {"windowLabel", "main"}}));
      call.resolve(std::move(list));
      return true;
    }
    if (command == "internal_toggle_devtools") {
      unsupported(call, "the web inspector is not part of this build");
      return true;
    }
    // The only commands this module leaves to others.
    if (command != "webview_size" && command != "webview_position") return false;
    // Each window has one webview with the window's label.
    std::string label = call.window_label();
    if (const json::Value* l = call.args().find("label"); l && l->is_string()) label = l->as_string();
    auto window = app.window(label);
    // `info` is only read when the window exists, so the branches below see either no window, no
    // info, or both.
    auto info = window ? window->info() : std::nullopt;
    if (!window) call.reject("webview not found");
    else if (!info) unsupported(call, "the window system reports nothing about the webview");
    else if (command == "webview_size") call.resolve(size_json(info->webview));
    else call.resolve(position_json(info->webview.x, info->webview.y));
    return true;
  }
};

class AutostartPlugin final : public Plugin {
 public:
  std::string name() const override { return "autostart"; }
  // Builds the shared `Autostart` from the app's identifier and product name. The configuration
  // home is left empty, so the entry path comes from the environment.
  Status initialize(App& app) override {
    // Without a known executable every query reports false, as the command
    // rows promise; the program still starts.
    auto exe = current_executable();
    // When the executable cannot be found, an empty path is stored. `exec_line` then rejects it,
    // so `enable` and `is_enabled` reply with that error.
    autostart_ = std::make_shared<Autostart>(AutostartConfig{app.context().configuration.identifier,
                                                             app.context().configuration.product_name,
                                                             exe ? *exe : std::filesystem::path(),
                                                             {}});
    // Registered in the application's states, so other code that looks up `Autostart` there shares
    // this instance.
    app.states().manage(autostart_);
    return success();
  }
  bool handle(std::string_view command, Invocation& call, App&) override {
    // Set only by the enable and disable branches; `is_enabled` answers and returns early.
    Status done;
    if (command == "enable") done = autostart_->enable();
    else if (command == "disable") done = autostart_->disable();
    else if (command == "is_enabled") {
      auto on = autostart_->is_enabled();
      if (on) call.resolve(*on);
      else call.reject(on.error());
      return true;
    } else {
      return false;
    }
    if (done) call.resolve(nullptr);
    else call.reject(done.error());
    return true;
  }

 private:
  std::shared_ptr<Autostart> autostart_;
};

// An empty string stands in for a missing object, a missing key, or a value that is not a string.
std::string text_of(const json::Value* object, std::string_view key) {
  const json::Value* v = object ? object->find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

// {options: {title, defaultPath, filters: [{name, extensions: [..]}]}}
platform::SaveDialogOptions save_options(const json::Value& args) {
  const json::Value* options = args.find("options");
  platform::SaveDialogOptions o;
  o.title = text_of(options, "title");
  o.default_path = text_of(options, "defaultPath");
  if (const json::Value* filters = options ? options->find("filters") : nullptr;
      filters && filters->is_array())
    for (const auto& f : filters->as_array()) {
      platform::FileFilter filter{text_of(&f, "name"), {}};
      if (const json::Value* exts = f.find("extensions"); exts && exts->is_array())
        for (const auto& e : exts->as_array())
          if (e.is_string()) filter.extensions.push_back(e.as_string());
      o.filters.push_back(std::move(filter));
    }
  return o;
}

// {message, title, kind: "info"|"warning"|"error", okButtonLabel, buttons:
// "Ok"|"OkCancel"|{ok, cancel}}
platform::MessageDialogOptions message_options(const json::Value& args) {
  // An unknown or missing `kind` gives `info`. A `buttons` value of `"OkCancel"` adds a cancel
  // button. An object adds one whenever it has a `cancel` key. `okButtonLabel` takes precedence
  // over `buttons.ok`.
  platform::MessageDialogOptions o;
  o.message = text_of(&args, "message");
  o.title = text_of(&args, "title");
  const std::string kind = text_of(&args, "kind");
  o.kind = kind == "error"     ? platform::MessageKind::error
           : kind == "warning" ? platform::MessageKind::warning
                               : platform::MessageKind::info;
  o.ok_label = text_of(&args, "okButtonLabel");
  if (const json::Value* buttons = args.find("buttons")) {
    if (buttons->is_string()) o.with_cancel = buttons->as_string() == "OkCancel";
    if (buttons->is_object()) {
      o.with_cancel = buttons->find("cancel") != nullptr;
      if (o.ok_label.empty()) o.ok_label = text_of(buttons, "ok");
      o.cancel_label = text_of(buttons, "cancel");
    }
  }
  return o;
}

class DialogPlugin final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  Status initialize(App&) override { return success(); }
  bool handle(std::string_view command, Invocation& call, App& app) override {
    // Only folder selection is offered. It needs `options.directory` to be literally `true` and a
    // `FolderPicker` to be registered in the states.
    if (command == "open") {
      const json::Value* options = call.args().find("options");
      const json::Value* directory = options ? options->find("directory") : nullptr;
      auto picker = app.states().get<platform::FolderPicker>();
      if (!directory || !directory->is_bool() || !directory->as_bool() || !picker) {
        call.reject("only folders can be chosen on this desktop");
        return true;
      }
      // The `Invocation` is moved into a shared task so the picker's callback can answer after
      // `handle` returns. After the move, `call` is no longer used.
      auto task = std::make_shared<Invocation>(std::move(call));
      pick_folder(app, *picker, [task, picker](json::Value folder) { task->resolve(std::move(folder)); });
      return true;
    }
    if (command == "save" || command == "message") {
      auto dialogs = app.states().get<platform::Dialogs>();
      if (!dialogs) {
        unsupported(call, "no dialogs are available");
        return true;
      }
      // Both dialogs answer asynchronously through this shared task. A cancelled save resolves to
      // null, and a message dialog resolves to whether it was confirmed.
      auto task = std::make_shared<Invocation>(std::move(call));
      if (command == "save") {
        dialogs->save_file(save_options(task->args()), [task, dialogs](std::optional<std::string> path) {
          task->resolve(path ? json::Value(*path) : json::Value(nullptr));
        });
      } else {
        dialogs->message(message_options(task->args()), [task, dialogs](bool ok) { task->resolve(ok); });
      }
      return true;
    }
    return false;
  }
};

class UpdaterPlugin final : public Plugin {
 public:
  // The installer is handed to the `UpdaterService` that `initialize` publishes.
  explicit UpdaterPlugin(std::shared_ptr<PackageInstaller> installer) : installer_(std::move(installer)) {}
  std::string name() const override { return "updater"; }
  Status initialize(App& app) override {
    const auto& settings = app.context().configuration.updater;
    auto service = std::make_shared<UpdaterService>();
    // A configuration without an endpoint or with a bad key is reported by
    // every update command ("obtaining the updater" fails), not at start.
    service->config.endpoint = settings.endpoints.empty() ? std::string() : settings.endpoints.front();
    service->config.public_key = settings.pubkey;
    service->config.current_version = app.version();
    service->installer = installer_;
    app.states().manage(std::move(service));
    return success();
  }
  // This plugin claims no command; its only effect is the `UpdaterService` placed in the states.
  bool handle(std::string_view, Invocation&, App&) override { return false; }

 private:
  std::shared_ptr<PackageInstaller> installer_;
};

class UnsupportedModule final : public Plugin {
 public:
  UnsupportedModule(std::string name, std::vector<std::string> commands, std::string why)
      : name_(std::move(name)), commands_(std::move(commands)), why_(std::move(why)) {}
  std::string name() const override { return name_; }
  Status initialize(App&) override { return success(); }
  bool handle(std::string_view command, Invocation& call, App&) override {
    // A linear scan over the names collected by `unsupported_module`.
    for (const auto& c : commands_) {
      if (c == command) {
        unsupported(call, why_);
        return true;
      }
    }
    return false;
  }

 private:
  std::string name_;
  std::vector<std::string> commands_;
  std::string why_;
};

}  // namespace

// Collects the granted commands of one module from permission keys of the form
// `plugin:<name>|<command>`. For example, with the name `clipboard`, the key
// `plugin:clipboard|read_text` yields `read_text`. Keys for other modules are ignored.
std::unique_ptr<Plugin> unsupported_module(std::string name,
                                           const app_context::CommandPermissions& permissions,
                                           std::string why) {
  const std::string prefix = "plugin:" + name + "|";
  std::vector<std::string> commands;
  for (const auto& [full, grants] : permissions.allowed)
    if (full.starts_with(prefix)) commands.push_back(full.substr(prefix.size()));
  return std::make_unique<UnsupportedModule>(std::move(name), std::move(commands), std::move(why));
}

std::unique_ptr<Plugin> app_module() { return std::make_unique<AppModule>(); }
std::unique_ptr<Plugin> window_module() { return std::make_unique<WindowModule>(); }
std::unique_ptr<Plugin> webview_module() { return std::make_unique<WebviewModule>(); }
std::unique_ptr<Plugin> autostart_plugin() { return std::make_unique<AutostartPlugin>(); }
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> updater_plugin(std::shared_ptr<PackageInstaller> installer) {
  return std::make_unique<UpdaterPlugin>(std::move(installer));
}

// Wraps the permissions in a callback that says whether a command is allowed. The window label is
// also passed as the webview label, since each window holds one webview of the same name.
CommandAuthority permission_authority(std::shared_ptr<const app_context::CommandPermissions> permissions) {
  return [permissions = std::move(permissions)](std::string_view command, std::string_view window_label,
                                                bool app_origin) {
    app_context::IpcCaller caller{std::string(window_label), std::string(window_label), app_origin};
    return app_context::check_command_access(*permissions, command, caller).ok();
  };
}

}  // namespace velmora::shell
