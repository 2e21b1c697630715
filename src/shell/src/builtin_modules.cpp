#include "velmora/shell/builtin_modules.hpp"

#include <utility>
#include <vector>

#include "velmora/app_context/config.hpp"
#include "velmora/shell/autostart.hpp"
#include "velmora/platform/folder_picker.hpp"
#include "velmora/shell/external_url.hpp"

namespace velmora::shell {
namespace {

// A granted command this desktop's window system cannot carry out answers
// with an error, as the module does on a platform that lacks the feature.
void unsupported(Invocation& call) { call.reject("Command " + call.command() + " is not supported on this desktop"); }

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
    auto with_window = [&](auto&& act) {
      if (!window) call.reject("window not found");
      else act(*window);
      return true;
    };
    if (command == "show") return with_window([&](platform::Window& w) { w.show(), call.resolve(nullptr); });
    if (command == "hide") return with_window([&](platform::Window& w) { w.hide(), call.resolve(nullptr); });
    if (command == "set_focus") return with_window([&](platform::Window& w) { w.set_focus(), call.resolve(nullptr); });
    if (command == "unminimize")
      return with_window([&](platform::Window& w) { w.unminimize(), call.resolve(nullptr); });
    if (command == "is_visible") return with_window([&](platform::Window& w) { call.resolve(w.is_visible()); });
    if (command == "title") return with_window([&](platform::Window& w) { call.resolve(w.title()); });
    if (command == "internal_toggle_maximize")
      return with_window([&](platform::Window& w) {
        if (w.toggle_maximize()) call.resolve(nullptr);
        else unsupported(call);
      });
    static constexpr std::string_view queries[] = {
        "activity_name", "available_monitors", "current_monitor", "cursor_position", "inner_position",
        "inner_size", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme"};
    for (auto q : queries)
      if (command == q) return with_window([&](platform::Window&) { unsupported(call); });
    return false;
  }
};

class AutostartPlugin final : public Plugin {
 public:
  std::string name() const override { return "autostart"; }
  Status initialize(App& app) override {
    // Without a known executable every query reports false, as the command
    // rows promise; the program still starts.
    auto exe = current_executable();
    autostart_ = std::make_shared<Autostart>(AutostartConfig{app.context().configuration.identifier,
                                                             app.context().configuration.product_name,
                                                             exe ? *exe : std::filesystem::path(), {}});
    app.states().manage(autostart_);
    return success();
  }
  bool handle(std::string_view command, Invocation& call, App&) override {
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

class DialogPlugin final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  Status initialize(App&) override { return success(); }
  bool handle(std::string_view command, Invocation& call, App& app) override {
    if (command == "open") {
      const json::Value* options = call.args().find("options");
      const json::Value* directory = options ? options->find("directory") : nullptr;
      auto picker = app.states().get<platform::FolderPicker>();
      if (!directory || !directory->is_bool() || !directory->as_bool() || !picker) {
        call.reject("only folders can be chosen on this desktop");
        return true;
      }
      auto task = std::make_shared<Invocation>(std::move(call));
      pick_folder(app, *picker, [task, picker](json::Value folder) { task->resolve(std::move(folder)); });
      return true;
    }
    if (command == "save" || command == "message") {
      unsupported(call);
      return true;
    }
    return false;
  }
};

class UpdaterPlugin final : public Plugin {
 public:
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
  bool handle(std::string_view, Invocation&, App&) override { return false; }

 private:
  std::shared_ptr<PackageInstaller> installer_;
};

class UnsupportedModule final : public Plugin {
 public:
  UnsupportedModule(std::string name, std::vector<std::string> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string name() const override { return name_; }
  Status initialize(App&) override { return success(); }
  bool handle(std::string_view command, Invocation& call, App&) override {
    for (const auto& c : commands_) {
      if (c == command) {
        unsupported(call);
        return true;
      }
    }
    return false;
  }

 private:
  std::string name_;
  std::vector<std::string> commands_;
};

}  // namespace

std::unique_ptr<Plugin> unsupported_module(std::string name, const app_context::CommandPermissions& permissions) {
  const std::string prefix = "plugin:" + name + "|";
  std::vector<std::string> commands;
  for (const auto& [full, grants] : permissions.allowed)
    if (full.starts_with(prefix)) commands.push_back(full.substr(prefix.size()));
  return std::make_unique<UnsupportedModule>(std::move(name), std::move(commands));
}

std::unique_ptr<Plugin> app_module() { return std::make_unique<AppModule>(); }
std::unique_ptr<Plugin> window_module() { return std::make_unique<WindowModule>(); }
std::unique_ptr<Plugin> autostart_plugin() { return std::make_unique<AutostartPlugin>(); }
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> updater_plugin(std::shared_ptr<PackageInstaller> installer) {
  return std::make_unique<UpdaterPlugin>(std::move(installer));
}

CommandAuthority permission_authority(std::shared_ptr<const app_context::CommandPermissions> permissions) {
  return [permissions = std::move(permissions)](std::string_view command, std::string_view window_label,
                                                bool app_origin) {
    app_context::IpcCaller caller{std::string(window_label), std::string(window_label), app_origin};
    return app_context::check_command_access(*permissions, command, caller).ok();
  };
}

}  // namespace velmora::shell
