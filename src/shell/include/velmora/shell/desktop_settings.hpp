// The state directory and the desktop settings file `desktop.json`.
// Free functions; any thread (the shell calls them on the main thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

// The value of an environment variable, or nothing when it is unset or not
// valid UTF-8 (such a value counts as unset). An empty value is returned as is.
std::optional<std::string> unicode_env(const char* name);

// The state directory: FENWHIST_STATE_DIR verbatim, else
// $XDG_CONFIG_HOME/velmora when that is an absolute path, else
// $HOME/.config/velmora (HOME defaulting to "."). Recomputed at every
// call, never created. Never fails.
std::filesystem::path resolve_state_dir();

// `desktop.json` in the given state directory.
std::filesystem::path desktop_settings_path(const std::filesystem::path& state_dir);

// True only when `desktop.json` holds a JSON object whose `keep_awake` member
// is the boolean true. Missing, unreadable or malformed files give false.
bool read_keep_awake_setting();
bool read_keep_awake_setting(const std::filesystem::path& state_dir);

// Replaces `desktop.json` with {"keep_awake":true} or {"keep_awake":false}
// (compact, no line end), creating the state directory first. Failures are
// ignored, as the setting is only a start-up preference; the result says
// whether the write succeeded.
bool write_keep_awake_setting(bool running);
bool write_keep_awake_setting(const std::filesystem::path& state_dir, bool running);

}  // namespace velmora::shell
