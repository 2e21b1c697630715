// Interim rows until the launch-at-login, link, folder-picker, tray and update
// services are wired: each reads its page arguments (so argument errors are
// already the real ones) and answers as a system without that service would.
#include "commands_pending.hpp"

namespace velmora::shell::rows {

Result<json::Value> get_autostart(const CommandArgs&) { return json::Value(false); }

Result<json::Value> set_autostart(const CommandArgs& args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::move(enabled).take_error();
  return json::Value(false);
}

Result<json::Value> open_external_url(const CommandArgs& args) {
  auto url = args.string("url");
  if (!url) return std::move(url).take_error();
  return fail("only secure web and email links can be opened");
}

Result<json::Value> pick_folder(const CommandArgs&) { return json::Value(nullptr); }

Result<json::Value> set_tray_locale(const CommandArgs& args) {
  auto locale = args.string("locale");
  if (!locale) return std::move(locale).take_error();
  return json::Value(nullptr);
}

Result<json::Value> check_for_update(const CommandArgs&) { return json::Value(nullptr); }
Result<json::Value> download_update(const CommandArgs&) { return fail("no update is available"); }
Result<json::Value> install_update(const CommandArgs&) { return fail("no update is available"); }
Result<json::Value> clear_pending_update(const CommandArgs&) { return json::Value(nullptr); }

}  // namespace velmora::shell::rows
