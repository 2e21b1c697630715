// The permission set of window `main` and the access check of the IPC bridge.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "velmora/app_context/permissions.hpp"

namespace velmora::app_context {
namespace {

// The fields are the window label, the webview label and whether the page comes from the app's own
// origin.
const IpcCaller kMainPage{"main", "main", true};

class PermissionsTest : public ::testing::Test {
 protected:
  // The set is built fresh before each test, so no test sees another's changes. A failed build
  // stops the test here.
  void SetUp() override {
    auto built = build_command_permissions();
    ASSERT_TRUE(built.ok());
    set_ = std::move(*built);
  }
  CommandPermissions set_;
};

TEST_F(PermissionsTest, HoldsThe102CommandsOfTheElevenModulesWithOneLocalMainGrantEach) {
  EXPECT_EQ(set_.allowed.size(), 102u);
  EXPECT_TRUE(set_.denied.empty());
  EXPECT_TRUE(set_.command_scopes.empty());
  EXPECT_TRUE(set_.global_scopes.empty());
  EXPECT_FALSE(set_.app_commands_checked);
  std::map<std::string, int> per_module;
  for (const auto& [name, grants] : set_.allowed) {
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].context, GrantContext::local);
    ASSERT_EQ(grants[0].windows.size(), 1u);
    EXPECT_EQ(grants[0].windows[0].text(), "main");
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].has_scope);
    // Every granted name has the form "plugin:<module>|<command>".
    ASSERT_EQ(name.rfind("plugin:", 0), 0u) << name;
    // The module is the text between the seven-character prefix and the bar. For
    // "plugin:window|show" the bar is at index 13, so substr(7, 6) gives "window".
    ++per_module[name.substr(7, name.find('|') - 7)];
  }
  // The counts add up to 102, spread over eleven modules.
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8},
                                                    {"autostart", 3},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 32}}));
  // The framework's version command is part of the allowed set.
  EXPECT_TRUE(set_.allowed.count(std::string(framework_version_command)));
}

TEST_F(PermissionsTest, GrantedCommandsRunForTheMainPage) {
  for (const char* name :
       {"plugin:window|show", "plugin:window|hide", "plugin:window|set_focus", "plugin:window|unminimize",
        "plugin:window|internal_toggle_maximize", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:event|emit", "plugin:app|name", "plugin:app|version", "plugin:app|identifier",
        "plugin:autostart|is_enabled", "plugin:dialog|open"})
    EXPECT_TRUE(check_command_access(set_, name, kMainPage).ok()) << name;
}

TEST_F(PermissionsTest, RefusesCommandsOutsideTheSetWithTheAclMessage) {
  // Matching is exact. A change of case, a hyphen for an underscore, a trailing space, an empty
  // command, an unknown module, or a module with no such command is each refused.
  for (const char* name :
       {"plugin:window|start_dragging", "plugin:window|close", "plugin:window|toggle_maximize",
        "plugin:window|set_title", "plugin:clipboard-manager|write_text", "plugin:opener|open_url",
        "plugin:updater|check", "plugin:updater|download_and_install", "plugin:webview|create_webview",
        "plugin:app|app_hide", "plugin:Window|show", "plugin:window|SHOW", "plugin:window|set-focus",
        "plugin:window|show ", "plugin:window|", "plugin:", "plugin:nosuch|thing"}) {
    Status s = check_command_access(set_, name, kMainPage);
    ASSERT_FALSE(s.ok()) << name;
    // The refusal text quotes the name exactly as it was asked for.
    EXPECT_EQ(s.error(), std::string("Command ") + name + " not allowed by ACL");
  }
}

TEST_F(PermissionsTest, GrantsNeedWindowMainAndTheAppsOwnFrontEnd) {
  // A grant needs the window label to be exactly "main" and the page to come from the local
  // origin. A webview labelled "main" in another window does not count.
  const IpcCaller callers[] = {
      {"settings", "main", true},  // another window, even with a webview called main
      {"Main", "Main", true},     {"main2", "main2", true}, {"", "", true},
      {"main", "main", false},  // remote or foreign page in window main
  };
  for (const auto& caller : callers) {
    Status s = check_command_access(set_, "plugin:window|show", caller);
    ASSERT_FALSE(s.ok()) << caller.window_label << " local=" << caller.local_origin;
    EXPECT_EQ(s.error(), "Command plugin:window|show not allowed by ACL");
  }
}

TEST_F(PermissionsTest, TheProgramsOwnCommandsAlwaysPass) {
  // The caller is a foreign window with a remote page, and it still passes.
  const IpcCaller anyone{"other", "other", false};
  // Only names that start exactly with "plugin:" go through the ACL. The prefix check is case- and
  // space-sensitive, so "Plugin:" and " plugin:" count as the program's own commands.
  for (const char* name : {"get_app_version", "remote_revoke_device", "open_external_url", "no_such_command",
                           "Plugin:window|close", " plugin:window|close"})
    EXPECT_TRUE(check_command_access(set_, name, anyone).ok()) << name;
}

TEST(LabelPattern, MatchesGlobs) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {{"main", "main", true},     {"main", "mai", false},    {"main", "main ", false},
               {"m*", "main", true},       {"*", "", true},           {"ma?n", "main", true},
               {"*-view", "a-view", true}, {"*-view", "view", false}, {"a*b*c", "axxbyyc", true},
               {"a*b*c", "axxbyy", false}};
  for (const auto& c : cases) {
    // Compiling returns a result that is checked before matching.
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
}

}  // namespace
}  // namespace velmora::app_context
