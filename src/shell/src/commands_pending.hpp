// The command rows of the launch-at-login, link, folder-picker, tray and
// update services.
#pragma once

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/shell/command_table.hpp"

namespace velmora::shell::rows {

Result<json::Value> get_autostart(const CommandArgs& args);
Result<json::Value> set_autostart(const CommandArgs& args);
Result<json::Value> open_external_url(const CommandArgs& args);
// Answers `call` from the picker's callback: no runtime worker waits.
void pick_folder(Invocation call, CommandEnv& env);
Result<json::Value> set_tray_locale(const CommandArgs& args);
Result<json::Value> check_for_update(const CommandArgs& args);  // task
Result<json::Value> download_update(const CommandArgs& args);   // task
Result<json::Value> install_update(const CommandArgs& args);    // task
Result<json::Value> clear_pending_update(const CommandArgs& args);

}  // namespace velmora::shell::rows
