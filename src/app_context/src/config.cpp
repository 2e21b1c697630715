#include "velmora/app_context/config.hpp"

#include <cctype>
#include <charconv>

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

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

bool valid_identifiers(std::string_view text, bool numeric_no_leading_zero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(start, end - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
    }
    if (numeric_no_leading_zero && all_digits && part.size() > 1 && part[0] == '0') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  auto rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return fail("invalid semantic version: " + std::string(text));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return fail("invalid semantic version: " + std::string(text));
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || !parse_number(rest.substr(0, dot), *parts[i]))
      return fail("invalid semantic version: " + std::string(text));
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::string to_string(const SemanticVersion& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) s += "-" + v.pre_release;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

Result<AbsoluteUrl> parse_absolute_url(std::string_view text) {
  AbsoluteUrl url;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return fail("invalid absolute URL: " + std::string(text));
  for (char c : text.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return fail("invalid absolute URL: " + std::string(text));
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::uint64_t port = 0;
    if (!parse_number(authority.substr(colon + 1), port) || port > 65535)
      return fail("invalid absolute URL: " + std::string(text));
    url.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return fail("invalid absolute URL: " + std::string(text));
  for (char c : authority) url.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  url.text = url.scheme + "://" + url.host + (url.port ? ":" + std::to_string(url.port) : "") + url.path;
  return url;
}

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

Result<ApplicationContext> build_generated_context(const FrontendAssets& assets, std::string_view version_text) {
  ApplicationContext ctx;
  auto& cfg = ctx.configuration;
  cfg.product_name = std::string(kProductName);
  cfg.version = std::string(version_text);
  cfg.identifier = std::string(kIdentifier);
  auto dev = parse_absolute_url(kDevServerUrl);
  if (!dev) return std::move(dev).take_error();
  cfg.dev_server_url = std::move(*dev);
  cfg.frontend_folder = "../dist";
  cfg.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  cfg.inject_global_api = true;
  cfg.updater.endpoints = {std::string(kUpdateEndpoint)};
  cfg.updater.pubkey = std::string(kUpdatePubkey);
  cfg.updater.windows_install_mode = "passive";
  cfg.plugin_settings.emplace_back("updater", cfg.updater.to_json());

  ctx.assets = std::make_shared<const FrontendAssets>(assets);

  auto version = parse_semantic_version(version_text);
  if (!version) return std::move(version).take_error();
  ctx.package = PackageMetadata{std::string(kProductName), std::move(*version), "",
                                "Velmora AI Workspace desktop shell", "velmora-desktop"};
  auto permissions = build_command_permissions();
  if (!permissions) return std::move(permissions).take_error();
  ctx.permissions = std::make_shared<const CommandPermissions>(std::move(*permissions));
  ctx.window_icon = WindowIcon{32, 32, {generated::k_window_icon_rgba, 32 * 32 * 4}};
  ctx.page_scripts = page_scripts();
  return ctx;
}

}  // namespace velmora::app_context
