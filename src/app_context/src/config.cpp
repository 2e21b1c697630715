/*
 * Fills the application context with the fixed product values, the updater settings, a shared copy
 * of the front-end set, the parsed version, the permission set, the window icon and the page
 * scripts. The steps that can fail run in order: the development URL, then the version text, then
 * the permission set. The first failure is returned, so no partly built context leaves the
 * function.
 */
#include "velmora/app_context/config.hpp"

namespace velmora::app_context {

namespace generated {
extern const std::uint8_t* const k_window_icon_rgba;
}

namespace {

constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
constexpr std::string_view kUpdateEndpoint = "https://updates.quintarox.org/latest.json";
// minisign public key 9A974F4D2569BEC2, base64 of its two-line text.
constexpr std::string_view kUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUE5NzRGNEQyNTY5QkVDMgpSV1RDdm1rbFRVK1htZ2Q5N3dyTENCdVhpdGs4"
    "SmVpZlAzSTJOckpWQ2FoTlE3Z2x4V1M5V2NaLwo=";

}  // namespace

// Produces {"endpoints": [...], "pubkey": ..., "windows": {"installMode": ...}} from the fields as
// they are at the moment of the call.
json::Value UpdaterSettings::to_json() const {
  json::Array list;
  for (const auto& e : endpoints) list.emplace_back(e);
  return json::Value::object({{"endpoints", json::Value(std::move(list))},
                              {"pubkey", pubkey},
                              {"windows", json::Value::object({{"installMode", windows_install_mode}})}});
}

Result<ApplicationContext> build_generated_context(const FrontendAssets& assets) {
  return build_generated_context(assets, kVersionText);
}

Result<ApplicationContext> build_generated_context(const FrontendAssets& assets,
                                                   std::string_view version_text) {
  ApplicationContext ctx;
  auto& cfg = ctx.configuration;
  cfg.product_name = std::string(kProductName);
  cfg.version = std::string(version_text);
  cfg.identifier = std::string(kIdentifier);
  auto dev = parse_url_with_host(kDevServerUrl);
  if (!dev) return std::move(dev).take_error();
  cfg.dev_server_url = std::move(*dev);
  cfg.frontend_folder = "../dist";
  cfg.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  cfg.inject_global_api = true;
  cfg.updater.endpoints = {std::string(kUpdateEndpoint)};
  cfg.updater.pubkey = std::string(kUpdatePubkey);
  cfg.updater.windows_install_mode = "passive";
  // to_json copies the updater fields at this point, so they are set first; later changes to
  // cfg.updater would not reach plugin_settings.
  cfg.plugin_settings.emplace_back("updater", cfg.updater.to_json());

  // FrontendAssets holds only spans, so the shared copy refers to the same stored arrays instead
  // of copying the file bytes.
  ctx.assets = std::make_shared<const FrontendAssets>(assets);

  // The version text is parsed only after cfg.version has stored it as given; a malformed text
  // still stops the build here.
  auto version = parse_semantic_version(version_text);
  if (!version) return std::move(version).take_error();
  ctx.package = PackageMetadata{std::string(kProductName), std::move(*version), "",
                                "Velmora AI Workspace desktop shell", "velmora-desktop"};
  auto permissions = build_command_permissions();
  if (!permissions) return std::move(permissions).take_error();
  ctx.permissions = std::make_shared<const CommandPermissions>(std::move(*permissions));
  // 32 x 32 pixels of 4 bytes each give the 4,096 bytes that the span covers from the generated
  // icon data.
  ctx.window_icon = WindowIcon{32, 32, {generated::k_window_icon_rgba, 32 * 32 * 4}};
  ctx.page_scripts = page_scripts();
  return ctx;
}

}  // namespace velmora::app_context
