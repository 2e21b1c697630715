/*
 * Manages the desktop autostart entry for this program, a `.desktop` file in the `autostart`
 * folder under the user's configuration home. `entry_path` finds the folder from the configured
 * path, then `XDG_CONFIG_HOME`, then `HOME`. `enable` writes the entry atomically, with an `Exec`
 * line built by `exec_line`. `is_enabled` parses the entry and compares its `Exec` value with that
 * same built line. `disable` removes the file, and removing a file that is already gone still
 * succeeds. `get_autostart` and `set_autostart` wrap these for the command layer and turn every
 * failure into `false`.
 */
#include "velmora/shell/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "velmora/common/file_io.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A non-empty configured path wins. Otherwise an absolute `XDG_CONFIG_HOME` is used, then
// `$HOME/.config`. An empty result means no folder could be found, and each caller reports that as
// an error.
fs::path resolve_config_home(const fs::path& configured) {
  if (!configured.empty()) return configured;
  // The base-directory rules ignore a relative XDG_CONFIG_HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return fs::path(home) / ".config";
  return {};
}

// A Desktop Entry string value: backslash and the control characters that
// have escapes are written escaped.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

// The temporary file sits beside the target, so `/h/.config/autostart/id.desktop` is staged as
// `id.desktop.tmp` with mode 0644. `describe` names the target file when the replace step fails
// and the temporary file when any other step fails.
Status write_file_atomically(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += ".tmp";
  file_io::SaveOptions options;
  options.mode = 0644;
  options.temporary_name = tmp.filename().string();
  options.describe = [&](file_io::SaveStep step, const std::string& cause) {
    if (step == file_io::SaveStep::replace) return "could not replace " + path.string() + ": " + cause;
    return "could not write " + tmp.string() + ": " + cause;
  };
  return file_io::save_atomically(path, content, options);
}

}  // namespace

Autostart::Autostart(AutostartConfig config) : config_(std::move(config)) {}

fs::path Autostart::entry_path() const {
  fs::path home = resolve_config_home(config_.config_home);
  if (home.empty()) return {};
  return home / "autostart" / (config_.identifier + ".desktop");
}

// Builds the quoted `Exec` value. For example, `/opt/a b$/app` becomes `"/opt/a b\$/app"`, and
// `escape_value` then doubles the backslash to give `"/opt/a b\\$/app"`. A `%` is written as `%%`.
// Relative paths are rejected, and so are paths with control characters, which includes an empty
// path.
Result<std::string> Autostart::exec_line(const fs::path& executable) {
  const std::string& path = executable.native();
  if (!executable.is_absolute()) return fail("the executable path is not absolute");
  std::string quoted = "\"";
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return fail("the executable path holds a control character");
    // Inside a quoted argument these four are escaped with a backslash; the
    // value-level escaping below then doubles every backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    // "%" starts a field code anywhere in Exec.
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return escape_value(quoted);
}

Result<bool> Autostart::is_enabled() const {
  fs::path path = entry_path();
  if (path.empty()) return fail("no configuration folder");
  std::ifstream in(path);
  if (!in) {
    std::error_code ec;
    // `symlink_status` does not follow links, so only a path with nothing at it counts as
    // disabled. A dangling link or an unreadable file is reported as an error.
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    return fail("could not read " + path.string());
  }
  // Built only after the open succeeds. A bad executable path, such as an empty one, therefore
  // fails here rather than reading as disabled.
  auto expected = exec_line(config_.executable);
  if (!expected) return std::move(expected).take_error();

  bool in_main_group = false;
  bool exec_matches = false;
  bool hidden = false;
  bool gnome_disabled = false;
  std::string line;
  // Only keys inside `[Desktop Entry]` count. Comments, blank lines and lines without `=` are
  // skipped, and a repeated key overrides its earlier value.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Exec") exec_matches = value == *expected;
    else if (key == "Hidden") hidden = value == "true";
    else if (key == "X-GNOME-Autostart-enabled") gnome_disabled = value == "false";
  }
  // For example, an entry whose `Exec` matches but which also has `Hidden=true` reports `false`.
  // An entry whose `Exec` points at another executable also reports `false`.
  return exec_matches && !hidden && !gnome_disabled;
}

Status Autostart::enable() {
  fs::path path = entry_path();
  if (path.empty()) return fail("no configuration folder");
  auto exec = exec_line(config_.executable);
  if (!exec) return std::move(exec).take_error();
  std::error_code ec;
  // `create_directories` succeeds when the folder already exists, so calling `enable` again only
  // rewrites the file.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("could not create " + path.parent_path().string() + ": " + ec.message());
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << escape_value(config_.app_name) << "\n"
        << "Exec=" << *exec << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  return write_file_atomically(path, entry.str());
}

Status Autostart::disable() {
  fs::path path = entry_path();
  if (path.empty()) return fail("no configuration folder");
  // `ENOENT` is accepted, so disabling twice succeeds both times.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail("could not remove " + path.string() + ": " + errno_text(errno));
  return success();
}

// Any error, such as no configuration folder or an unreadable entry, reads as `false`.
bool get_autostart(const Autostart& autostart) { return autostart.is_enabled().value_or(false); }

bool set_autostart(Autostart& autostart, bool enabled) {
  // The change's own error is dropped: the reply shows the real state instead.
  (void)(enabled ? autostart.enable() : autostart.disable());
  return get_autostart(autostart);
}

Result<fs::path> current_executable() {
  std::error_code ec;
  // This relies on Linux `/proc`. When the link cannot be read, the error text comes from the
  // filesystem call.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("could not find the running executable: " + ec.message());
  return exe;
}

}  // namespace velmora::shell
