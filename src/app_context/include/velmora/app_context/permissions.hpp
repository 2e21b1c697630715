// The permission set of window `main`: which commands of the shell's built-in
// modules and plugins ("plugin:<module>|<command>") its page may call. Built
// once from compiled-in literals; read-only afterwards, so any thread may
// read it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"

namespace velmora::app_context {

// A glob over window or webview labels ("*" any run, "?" one byte), compiled
// when the set is built.
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool literal_ = true;
};

enum class GrantContext { local };

struct CommandGrant {
  GrantContext context = GrantContext::local;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  bool has_scope = false;
  std::uint64_t scope_key = 0;
};

struct CommandScope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

struct CommandPermissions {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope> global_scopes;
  bool app_commands_checked = false;
};

// Who made an IPC request.
struct IpcCaller {
  std::string window_label;
  std::string webview_label;
  bool local_origin = false;  // the page is the app's own embedded front end
};

// The 102 granted module and plugin commands, each with one local-only grant
// for window "main".
Result<CommandPermissions> build_command_permissions();

// The access check for one request: the program's own commands (no
// "plugin:" prefix) always pass; a module command passes only when a grant
// matches the caller, else "Command <name> not allowed by ACL".
Status check_command_access(const CommandPermissions& permissions, std::string_view command,
                            const IpcCaller& caller);

// The name under which the app module answers the shell framework's version.
inline constexpr std::string_view framework_version_command = "plugin:app|toolkit_version";

}  // namespace velmora::app_context
