#include "velmora/shell/desktop_settings.hpp"

#include <cstdlib>
#include <system_error>

#include "velmora/common/file_io.hpp"
#include "velmora/common/json.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::filesystem::path resolve_state_dir() {
  namespace fs = std::filesystem;
  if (auto dir = unicode_env("FENWHIST_STATE_DIR")) return fs::path(*dir);
  // XDG's base-directory rules ignore a relative XDG_CONFIG_HOME.
  if (auto config = unicode_env("XDG_CONFIG_HOME"); config && config->starts_with('/'))
    return fs::path(*config) / "velmora";
  const fs::path home = unicode_env("HOME").value_or(".");
  return home / ".config" / "velmora";
}

std::filesystem::path desktop_settings_path(const std::filesystem::path& state_dir) {
  return state_dir / "desktop.json";
}

bool read_keep_awake_setting() { return read_keep_awake_setting(resolve_state_dir()); }

bool read_keep_awake_setting(const std::filesystem::path& state_dir) {
  // Not a regular file (a folder, or a FIFO that would block start-up) or
  // unreadable: the setting is off.
  const auto text = file_io::read_regular_file(desktop_settings_path(state_dir));
  if (!text) return false;
  // The strict reader also refuses invalid UTF-8 and anything but white space
  // after the value, as the setting's format asks.
  auto value = json::parse(*text);
  if (!value.ok() || !value->is_object()) return false;
  const json::Value* member = value->find("keep_awake");
  return member && member->is_bool() && member->as_bool();
}

bool write_keep_awake_setting(bool running) { return write_keep_awake_setting(resolve_state_dir(), running); }

bool write_keep_awake_setting(const std::filesystem::path& state_dir, bool running) {
  const auto path = desktop_settings_path(state_dir);
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // Replaced whole, never written through a link planted at its name.
  return file_io::save_atomically(path, running ? R"({"keep_awake":true})" : R"({"keep_awake":false})").ok();
}

}  // namespace velmora::shell
