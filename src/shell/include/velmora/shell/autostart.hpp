// Launch at login as an XDG autostart entry: one .desktop file named after
// the application identifier in $XDG_CONFIG_HOME/autostart (or
// ~/.config/autostart) whose Exec line starts the program's executable with
// no arguments.
#pragma once

#include <filesystem>
#include <string>

#include "velmora/common/result.hpp"

namespace velmora::shell {

struct AutostartConfig {
  std::string identifier;             // file name: <identifier>.desktop
  std::string app_name;               // Name= of the entry
  std::filesystem::path executable;   // absolute path started at login
  std::filesystem::path config_home;  // empty: $XDG_CONFIG_HOME, else $HOME/.config
};

// The launch-at-login facility. Main thread (it touches one small file).
class Autostart {
 public:
  explicit Autostart(AutostartConfig config);

  // True when the entry exists, is enabled, and starts this executable.
  Result<bool> is_enabled() const;
  Status enable();
  Status disable();

  // Where the entry lives.
  std::filesystem::path entry_path() const;
  // The Exec value for `executable`, quoted and escaped for a Desktop Entry
  // file; fails for a relative path or one with control characters.
  static Result<std::string> exec_line(const std::filesystem::path& executable);

 private:
  AutostartConfig config_;
};

// The commands get_autostart and set_autostart: errors become false, and
// set_autostart replies with what is registered after the change.
bool get_autostart(const Autostart& autostart);
bool set_autostart(Autostart& autostart, bool enabled);

// The running program's executable (/proc/self/exe).
Result<std::filesystem::path> current_executable();

}  // namespace velmora::shell
