// The shell's built-in modules and plugins as the page reaches them
// ("plugin:<name>|<command>", after the permission check), and the services
// they hand to the command rows through the managed states (Autostart,
// UpdaterService). The link launcher and the folder picker are registered
// by the setup hook.
// Plugins are built on the main thread; their commands run there too.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "velmora/app_context/permissions.hpp"
#include "velmora/shell/app_shell.hpp"
#include "velmora/shell/updates.hpp"

namespace velmora::shell {

// What the update commands use: the configured endpoint and key, and the
// installer. Read-only after start; any thread.
struct UpdaterService {
  UpdaterConfig config;
  std::shared_ptr<PackageInstaller> installer;
};

// "app": name, version, identifier and the other granted queries.
std::unique_ptr<Plugin> app_module();
// "window": show, hide, set_focus, unminimize and the read-only queries the
// window system can answer.
std::unique_ptr<Plugin> window_module();
// "webview": the one webview of each window, its size and place in it.
std::unique_ptr<Plugin> webview_module();
// "path": path text operations and the user's and the app's folders.
std::unique_ptr<Plugin> path_module(std::string identifier);
// "autostart": enable, disable, is_enabled over the XDG autostart entry of
// this executable; manages Autostart.
std::unique_ptr<Plugin> autostart_plugin();
// "dialog": open with {directory: true} shows the managed folder picker.
std::unique_ptr<Plugin> dialog_plugin();
// "updater": manages UpdaterService from the application configuration.
std::unique_ptr<Plugin> updater_plugin(std::shared_ptr<PackageInstaller> installer);

// A module whose granted commands this desktop does not carry out (image,
// menu, resources, tray): each answers that it is not supported and `why`,
// instead of the bridge's "not found".
std::unique_ptr<Plugin> unsupported_module(std::string name,
                                           const app_context::CommandPermissions& permissions,
                                           std::string why);

// The IPC bridge's authority over module commands, from the permission set
// of window `main` (a webview is labelled like its window).
CommandAuthority permission_authority(std::shared_ptr<const app_context::CommandPermissions> permissions);

}  // namespace velmora::shell
