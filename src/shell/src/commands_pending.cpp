// The command rows of launch at login, links, the folder picker, the tray
// and updates: each reads its parameters (shell-supplied first, then the
// page's) and calls the service's operation.
#include "commands_pending.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "velmora/platform/folder_picker.hpp"
#include "velmora/platform/url_opener.hpp"
#include "velmora/shell/autostart.hpp"
#include "velmora/shell/builtin_modules.hpp"
#include "velmora/shell/external_url.hpp"
#include "velmora/shell/setup.hpp"
#include "velmora/shell/tray.hpp"
#include "velmora/shell/updates.hpp"

namespace velmora::shell::rows {
namespace {

Result<json::Value> null_or(Status status) {
  if (!status) return std::move(status).take_error();
  return json::Value(nullptr);
}

}  // namespace

Result<json::Value> get_autostart(const CommandArgs& args) {
  auto autostart = args.states().get<Autostart>();
  return json::Value(autostart ? shell::get_autostart(*autostart) : false);
}

Result<json::Value> set_autostart(const CommandArgs& args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::move(enabled).take_error();
  auto autostart = args.states().get<Autostart>();
  return json::Value(autostart ? shell::set_autostart(*autostart, *enabled) : false);
}

Result<json::Value> open_external_url(const CommandArgs& args) {
  auto url = args.string("url");
  if (!url) return std::move(url).take_error();
  auto opener = args.states().get<platform::UrlOpener>();
  if (!opener) return fail("no link launcher is available");
  return null_or(shell::open_external_url(*opener, *url));
}

void pick_folder(Invocation call, CommandEnv& env) {
  auto picker = env.states.get<platform::FolderPicker>();
  auto task = std::make_shared<Invocation>(std::move(call));
  if (!picker) {
    task->resolve(nullptr);
    return;
  }
  // The reply comes from the picker's callback on the main thread; no
  // runtime worker waits for the dialog. The picker lives with the app.
  shell::pick_folder(env.app, *picker,
                     [task, picker](json::Value folder) { task->resolve(std::move(folder)); });
}

Result<json::Value> set_tray_locale(const CommandArgs& args) {
  auto items = args.state<TrayMenuItems>("items");
  if (!items) return std::move(items).take_error();
  auto locale = args.string("locale");
  if (!locale) return std::move(locale).take_error();
  return null_or(shell::set_tray_locale(**items, *locale));
}

Result<json::Value> check_for_update(const CommandArgs& args) {
  auto updater = args.state<UpdaterService>("app");
  if (!updater) return std::move(updater).take_error();
  auto info = shell::check_for_update((*updater)->config);
  if (!info) return std::move(info).take_error();
  return *info ? to_json(**info) : json::Value(nullptr);
}

Result<json::Value> download_update(const CommandArgs& args) {
  auto updater = args.state<UpdaterService>("app");
  if (!updater) return std::move(updater).take_error();
  auto pending = args.state<PendingUpdate>("pending");
  if (!pending) return std::move(pending).take_error();
  return null_or(shell::download_update((*updater)->config, **pending));
}

Result<json::Value> install_update(const CommandArgs& args) {
  auto updater = args.state<UpdaterService>("app");
  if (!updater) return std::move(updater).take_error();
  auto pending = args.state<PendingUpdate>("pending");
  if (!pending) return std::move(pending).take_error();
  AppHandle& app = args.app();
  auto actions = args.states().get<AppWindowActions>();
  // Once the installer runs, the program ends on the main thread through
  // the regular exit (sidecar and keep-awake stopped), with status 0.
  auto exit_after_install = [&app, actions] {
    app.dispatch_to_main([actions] {
      if (!actions || !actions->request_exit()) {
        std::fflush(nullptr);
        ::_exit(0);
      }
    });
  };
  return null_or(
      shell::install_update((*updater)->config, **pending, *(*updater)->installer, exit_after_install));
}

Result<json::Value> clear_pending_update(const CommandArgs& args) {
  auto pending = args.state<PendingUpdate>("pending");
  if (!pending) return std::move(pending).take_error();
  shell::clear_pending_update(**pending);
  return json::Value(nullptr);
}

}  // namespace velmora::shell::rows
