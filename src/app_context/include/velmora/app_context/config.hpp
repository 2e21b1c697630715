// The application context: what the executable carries fixed (names, version,
// where the page comes from, icons, the updater settings, the page scripts,
// the embedded front end). Built once at start on the context thread, then
// read-only for the life of the process; any thread may read it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/app_context/frontend_assets.hpp"
#include "velmora/app_context/permissions.hpp"
#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/common/semver.hpp"
#include "velmora/common/url.hpp"

namespace velmora::app_context {

inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kVersionText = "0.1.15";
inline constexpr std::string_view kIdentifier = "org.quintarox.velmora";

// The version and URL types come from the program's shared parsers.
using velmora::AbsoluteUrl;
using velmora::parse_semantic_version;
using velmora::SemanticVersion;
using velmora::to_string;

// Settings of the updater plugin, carried for the updater; stored as the
// JSON object under "updater" in the plugin settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;  // "passive"
  json::Value to_json() const;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_folder;  // "../dist": a folder, so the page is served from the embedded files
  AbsoluteUrl dev_server_url;   // never contacted by the running program
  std::vector<std::string> bundle_icons;
  bool inject_global_api = true;
  // Plugin name -> settings; exactly one entry, "updater".
  std::vector<std::pair<std::string, json::Value>> plugin_settings;
  UpdaterSettings updater;
};

struct PackageMetadata {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 32 x 32 straight-alpha RGBA, rows top to bottom (4,096 bytes, static).
struct WindowIcon {
  int width = 32, height = 32;
  std::span<const std::uint8_t> rgba;
};

struct ApplicationContext {
  AppConfiguration configuration;
  PackageMetadata package;
  std::shared_ptr<const FrontendAssets> assets;
  WindowIcon window_icon;
  // Scripts put into every page at document start, core first.
  std::span<const std::string_view> page_scripts;
  // What the page of window `main` may call of the shell's plugin commands.
  std::shared_ptr<const CommandPermissions> permissions;
};

// Assembles the context around the front-end set. Fails when a fixed value
// does not parse (the development URL, the version text or a window pattern
// of the permission set).
Result<ApplicationContext> build_generated_context(const FrontendAssets& assets);
// The same assembly with another version text; lets tests show that a
// malformed version stops start-up.
Result<ApplicationContext> build_generated_context(const FrontendAssets& assets,
                                                   std::string_view version_text);

// The scripts of the shell and its plugins that create the page's IPC object
// `window.__VELMORA__` (core.invoke, event.listen/unlisten, and the plugin
// properties autostart, clipboardManager, dialog, opener, updater).
std::span<const std::string_view> page_scripts();

// The JavaScript expression the shell evaluates to deliver a page event.
std::string page_event_script(std::string_view event, const json::Value& payload);

// Name of the page's IPC endpoint: the page scripts POST each call to
// kIpcUrl, kAppOrigin + "/" + kIpcHandlerName.
inline constexpr std::string_view kIpcHandlerName = "velmoraIpc";
// Custom scheme of the embedded front end; the page lives at kAppOrigin.
inline constexpr std::string_view kAppScheme = "velmora";
inline constexpr std::string_view kAppOrigin = "velmora://localhost";
inline constexpr std::string_view kIpcUrl = "velmora://localhost/velmoraIpc";

}  // namespace velmora::app_context
