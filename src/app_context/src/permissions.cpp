/*
 * Decides whether an IPC caller may run a command, against per-command allow and deny lists of
 * grants. A grant names the windows or webviews it covers as label patterns, literal or with `*`
 * and `?` wildcards, and can also require a local origin. `build_command_permissions` fills the
 * allow list from the sorted built-in command table, giving each command a single grant for the
 * window labelled "main". `check_command_access` tries the deny list first, then the allow list.
 */
#include "velmora/app_context/permissions.hpp"

#include <array>

namespace velmora::app_context {
namespace {

// In ascending order, as the map holds them.
constexpr std::array<std::string_view, 102> kGrantedCommands{
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    framework_version_command,
    "plugin:app|version",
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|hide",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_focus",
    "plugin:window|show",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|unminimize",
};

// Only `*` (any run, also empty) and `?` (any one character) are special, and there is no escape.
// On a mismatch after a `*`, the star absorbs one more text character and matching resumes after
// it. For example, "a*c" against "abbc" retries at t=2 and t=3 and then matches the final 'c'.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one back-track point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A grant with both label lists empty matches nobody. A local-only grant fails at once for a
// caller whose origin is not local, whatever its labels.
bool grant_matches(const CommandGrant& grant, const IpcCaller& caller) {
  if (grant.context == GrantContext::local && !caller.local_origin) return false;
  for (const auto& w : grant.windows)
    if (w.matches(caller.window_label)) return true;
  for (const auto& v : grant.webviews)
    if (v.matches(caller.webview_label)) return true;
  return false;
}

}  // namespace

Result<LabelPattern> LabelPattern::compile(std::string_view pattern) {
  // An empty pattern is rejected, so no grant can name an empty label.
  if (pattern.empty()) return fail("empty label pattern");
  LabelPattern compiled;
  compiled.text_ = std::string(pattern);
  // Patterns without wildcards are compared for equality, skipping the matcher.
  compiled.literal_ = pattern.find_first_of("*?") == std::string_view::npos;
  return compiled;
}

bool LabelPattern::matches(std::string_view label) const {
  return literal_ ? label == text_ : glob_match(text_, label);
}

// The table's order matters only as far as the map's own ordering. Every entry gets one grant,
// with "main" in its windows list and no webviews.
Result<CommandPermissions> build_command_permissions() {
  CommandPermissions set;
  for (std::string_view name : kGrantedCommands) {
    auto main = LabelPattern::compile("main");
    // Each name compiles its own "main" pattern, because the pattern is moved into that name's
    // grant.
    if (!main) return std::move(main).take_error();
    CommandGrant grant;
    grant.windows.push_back(std::move(*main));
    set.allowed.emplace(std::string(name), std::vector<CommandGrant>{std::move(grant)});
  }
  return set;
}

Status check_command_access(const CommandPermissions& permissions, std::string_view command,
                            const IpcCaller& caller) {
  constexpr std::string_view prefix = "plugin:";
  // Commands without the "plugin:" prefix are let through unchecked unless `app_commands_checked`
  // is set. With the flag set, they too must be in the allow list.
  if (command.substr(0, prefix.size()) != prefix && !permissions.app_commands_checked) return success();
  auto refused = [&] { return fail("Command " + std::string(command) + " not allowed by ACL"); };
  // A matching deny grant refuses the call even when an allow grant would also match.
  if (auto denied = permissions.denied.find(command); denied != permissions.denied.end())
    for (const auto& grant : denied->second)
      if (grant_matches(grant, caller)) return refused();
  auto it = permissions.allowed.find(command);
  // A name missing from the allow list is refused. With the built-in table, "plugin:window|hide"
  // from window "main" passes, and from window "settings" it is refused.
  if (it == permissions.allowed.end()) return refused();
  for (const auto& grant : it->second)
    if (grant_matches(grant, caller)) return success();
  return refused();
}

}  // namespace velmora::app_context
