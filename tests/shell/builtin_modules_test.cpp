// The shell's modules and the command rows of launch at login, links, the
// folder picker, the tray and updates, driven through the IPC bridge of a
// real App over a window system without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "download_site.hpp"
#include "fake_gui.hpp"
#include "velmora/app_context/config.hpp"
#include "velmora/shell/builtin_modules.hpp"
#include "velmora/shell/setup.hpp"
#include "velmora/shell/tray.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using velmora::fakes::FakeGui;

// Records every URI it is asked to open and always succeeds, so a test can check exactly which
// links reached the desktop and that refused ones never did.
class RecordingOpener : public platform::UrlOpener {
 public:
  Status open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return success();
  }
  std::vector<std::string> opened;
};

// Stores each completion callback instead of calling it, so a test decides when and how the folder
// dialog closes and can observe the command waiting in between.
class ScriptedPicker : public platform::FolderPicker {
 public:
  void pick_folder(std::function<void(std::optional<std::string>)> done) override {
    pending.push_back(std::move(done));
  }
  std::vector<std::function<void(std::optional<std::string>)>> pending;
};

// Answers at once: the save dialog with a fixed path, the message dialog
// with OK; records what was asked.
class AnsweringDialogs : public platform::Dialogs {
 public:
  void save_file(const platform::SaveDialogOptions& options,
                 std::function<void(std::optional<std::string>)> done) override {
    // Both dialogs record the options first and then answer synchronously inside the call, so the
    // IPC reply is ready by the time call() starts pumping.
    saves.push_back(options);
    done("/home/ada/report.txt");
  }
  void message(const platform::MessageDialogOptions& options, std::function<void(bool)> done) override {
    messages.push_back(options);
    done(true);
  }
  std::vector<platform::SaveDialogOptions> saves;
  std::vector<platform::MessageDialogOptions> messages;
};

// The updater plugin needs an installer; this one fails every install, so no test can install a
// package.
class NullInstaller : public PackageInstaller {
 public:
  Status install(const DownloadedUpdate&) override { return fail("not in tests"); }
};

// Builds a real App with the shell's modules, permission authority and command handler over
// FakeGui, then drives it only through handle_ipc_message, the way the page does.
class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-wiring-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    home_ = tmpl;
    // The configuration home points at the temporary folder, so autostart entries written through
    // the App land in home_/autostart.
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);

    // The permission set is passed by reference to each unsupported module and then moved into the
    // authority, so the moves come after every use of *permissions in the chain.
    auto permissions = app_context::build_command_permissions();
    ASSERT_TRUE(permissions.ok());
    AppBuilder builder;
    builder.plugin(app_module())
        .plugin(window_module())
        .plugin(autostart_plugin())
        .plugin(dialog_plugin())
        .plugin(updater_plugin(std::make_shared<NullInstaller>()))
        .plugin(webview_module())
        .plugin(path_module("org.example.app"))
        .plugin(unsupported_module("image", *permissions, "no images here"))
        .plugin(unsupported_module("menu", *permissions, "no menus here"))
        .plugin(unsupported_module("resources", *permissions, "no resources here"))
        .plugin(unsupported_module("tray", *permissions, "no tray here"))
        .command_authority(permission_authority(
            std::make_shared<const app_context::CommandPermissions>(std::move(*permissions))))
        .invoke_handler(command_handler());
    // The generated context supplies the name, version and identifier that the app commands return
    // in the first test.
    auto context = app_context::build_generated_context(app_context::embedded_frontend_assets());
    ASSERT_TRUE(context.ok()) << context.error();
    // The App keeps gui_ by reference; gui_ is declared before app_, so members are destroyed in
    // reverse order and the App goes first.
    auto app = builder.build(std::move(*context), gui_);
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = std::move(*app);
    // What the setup hook registers for the link and folder commands.
    app_->states().manage(std::shared_ptr<platform::FolderPicker>(std::make_shared<Forward>(picker_)));
    app_->states().manage(std::shared_ptr<platform::UrlOpener>(std::make_shared<ForwardOpener>(opener_)));
    // dialogs_ is shared with the App so the test keeps a handle for reading the recorded options
    // afterwards.
    app_->states().manage(std::shared_ptr<platform::Dialogs>(dialogs_));
    // Creates the window labelled "main" through FakeGui; its fake window records the calls made
    // on it.
    ASSERT_TRUE(app_->create_window(main_window_options("")).ok());
    window_ = gui_.window("main");
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home_);
  }

  // Sends one IPC message from `window` and returns the reply text once it
  // has come (pumping the main thread meanwhile), or "" after 10 s.
  std::string call(const std::string& message, const std::string& window = "main", bool app_origin = true) {
    // The reply slot is shared with the callback, so a reply arriving after a 10 s timeout writes
    // into live memory instead of a dead stack frame.
    auto reply = std::make_shared<std::optional<std::string>>();
    app_->handle_ipc_message(window, app_origin, message,
                             [reply](std::string text) { *reply = std::move(text); });
    // Up to 1000 rounds of pump plus a 10 ms sleep, about 10 s; pumping runs work the App posted
    // to the main thread, which is where many replies are produced.
    for (int i = 0; i < 1000 && !*reply; ++i) {
      gui_.pump();
      if (!*reply) usleep(10'000);
    }
    return reply->value_or("");
  }

  // Adapts a managed FolderPicker to the fixture's ScriptedPicker so requests land in
  // picker_.pending.
  struct Forward : platform::FolderPicker {
    explicit Forward(ScriptedPicker& picker) : p(picker) {}
    void pick_folder(std::function<void(std::optional<std::string>)> done) override {
      p.pick_folder(std::move(done));
    }
    ScriptedPicker& p;
  };
  // Same forwarding for links: the App's opener records into opener_.
  struct ForwardOpener : platform::UrlOpener {
    explicit ForwardOpener(RecordingOpener& opener) : o(opener) {}
    Status open_uri(const std::string& uri) override { return o.open_uri(uri); }
    RecordingOpener& o;
  };

  fs::path home_;
  FakeGui gui_;
  ScriptedPicker picker_;
  RecordingOpener opener_;
  std::shared_ptr<AnsweringDialogs> dialogs_ = std::make_shared<AnsweringDialogs>();
  std::unique_ptr<App> app_;
  std::shared_ptr<velmora::fakes::FakeWindow> window_;
};

TEST_F(WiringTest, ModuleCommandsPassThePermissionSetAndRun) {
  // The version reply is pinned to the generated context and must change with it.
  EXPECT_EQ(call(R"({"cmd":"plugin:app|name","args":{}})"), R"({"ok":true,"value":"Velmora"})");
  EXPECT_EQ(call(R"({"cmd":"plugin:app|version","args":{}})"), R"({"ok":true,"value":"0.1.15"})");
  EXPECT_EQ(call(R"({"cmd":"plugin:app|identifier","args":{}})"),
            R"({"ok":true,"value":"org.quintarox.velmora"})");
  // The webview engine's version, not the application's.
  EXPECT_EQ(call(R"({"cmd":"plugin:app|toolkit_version","args":{}})"), R"({"ok":true,"value":"2.99.1"})");
  // Clearing first means the comparison below sees only the five commands of the loop, with
  // internal_toggle_maximize arriving as toggle_maximize.
  window_->calls.clear();
  for (const char* c : {"hide", "unminimize", "show", "set_focus", "internal_toggle_maximize"})
    EXPECT_EQ(call(std::string(R"({"cmd":"plugin:window|)") + c + R"(","args":{"label":"main"}})"),
              R"({"ok":true,"value":null})");
  EXPECT_EQ(window_->calls,
            (std::vector<std::string>{"hide", "unminimize", "show", "set_focus", "toggle_maximize"}));
  // No window info has been set on the fake window in this test, so the size query is refused with
  // the window system's reason rather than answering zeros.
  EXPECT_EQ(call(R"({"cmd":"plugin:window|inner_size","args":{}})"),
            R"({"ok":false,"error":"Command plugin:window|inner_size is not supported on this desktop: )"
            R"(the window system reports nothing about the window"})");
  EXPECT_EQ(call(R"({"cmd":"plugin:window|is_visible","args":{}})"), R"({"ok":true,"value":true})");
  EXPECT_EQ(
      call(R"({"cmd":"plugin:menu|new","args":{}})"),
      R"({"ok":false,"error":"Command plugin:menu|new is not supported on this desktop: no menus here"})");
  // listen replies with the handler number it was given.
  EXPECT_EQ(call(R"({"cmd":"plugin:event|listen","args":{"event":"x","handler":7}})"),
            R"({"ok":true,"value":7})");
}

TEST_F(WiringTest, RefusedModuleCommandsNameTheCommand) {
  // start_dragging and open_url are not granted; show is granted but only for the main window from
  // the app origin, so the "settings" label and a non-app origin are both refused.
  EXPECT_EQ(call(R"({"cmd":"plugin:window|start_dragging","args":{}})"),
            R"({"ok":false,"error":"Command plugin:window|start_dragging not allowed by ACL"})");
  EXPECT_EQ(call(R"({"cmd":"plugin:opener|open_url","args":{"url":"https://x.example"}})"),
            R"({"ok":false,"error":"Command plugin:opener|open_url not allowed by ACL"})");
  EXPECT_EQ(call(R"({"cmd":"plugin:window|show","args":{}})", "settings"),
            R"({"ok":false,"error":"Command plugin:window|show not allowed by ACL"})");
  EXPECT_EQ(call(R"({"cmd":"plugin:window|show","args":{}})", "main", false),
            R"({"ok":false,"error":"Command plugin:window|show not allowed by ACL"})");
  // The refused open_url never reached the opener.
  EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(WiringTest, AutostartRowsAndPluginShareTheEntry) {
  // The page rows and the autostart plugin read the same .desktop entry, so enabling through one
  // is seen as enabled by the other.
  EXPECT_EQ(call(R"({"cmd":"get_autostart","args":{}})"), R"({"ok":true,"value":false})");
  EXPECT_EQ(call(R"({"cmd":"set_autostart","args":{"enabled":true}})"), R"({"ok":true,"value":true})");
  EXPECT_TRUE(fs::exists(home_ / "autostart" / "org.quintarox.velmora.desktop"));
  EXPECT_EQ(call(R"({"cmd":"plugin:autostart|is_enabled","args":{}})"), R"({"ok":true,"value":true})");
  // A string "true" fails argument parsing before anything runs, and the next get_autostart shows
  // the entry is still on.
  EXPECT_EQ(
      call(R"({"cmd":"set_autostart","args":{"enabled":"true"}})"),
      R"({"ok":false,"error":"invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", expected a boolean"})");
  EXPECT_EQ(call(R"({"cmd":"get_autostart","args":{}})"), R"({"ok":true,"value":true})");
  EXPECT_EQ(call(R"({"cmd":"set_autostart","args":{"enabled":false}})"), R"({"ok":true,"value":false})");
}

TEST_F(WiringTest, LinksAndFoldersReachTheDesktop) {
  // The scheme is matched without regard to case and the URL is passed to the opener unchanged;
  // plain http is refused.
  EXPECT_EQ(call(R"({"cmd":"open_external_url","args":{"url":"HTTPS://Example.com/A"}})"),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(call(R"({"cmd":"open_external_url","args":{"url":"http://example.com"}})"),
            R"({"ok":false,"error":"only secure web and email links can be opened"})");
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{"HTTPS://Example.com/A"}));

  // pick_folder is driven by hand instead of through call(), because its reply must wait until the
  // test closes the dialog.
  auto reply = std::make_shared<std::optional<std::string>>();
  app_->handle_ipc_message("main", true, R"({"cmd":"pick_folder","args":{}})",
                           [reply](std::string t) { *reply = std::move(t); });
  // Pumps for up to about 5 s until the request reaches the picker.
  for (int i = 0; i < 500 && picker_.pending.empty(); ++i) {
    gui_.pump();
    usleep(10'000);
  }
  ASSERT_EQ(picker_.pending.size(), 1u);
  EXPECT_FALSE(*reply) << "no reply before the dialog closes";
  // The reply is checked right after the callback without pumping, so completing the pick produces
  // the reply directly.
  picker_.pending[0](std::string("/home/user/Projects"));
  EXPECT_EQ(reply->value_or(""), R"({"ok":true,"value":"/home/user/Projects"})");

  reply->reset();
  app_->handle_ipc_message("main", true,
                           R"({"cmd":"plugin:dialog|open","args":{"options":{"directory":true}}})",
                           [reply](std::string t) { *reply = std::move(t); });
  // A single pump is enough for dialog|open with directory set to reach the same picker; a
  // cancelled pick (nullopt) becomes a null value.
  gui_.pump();
  ASSERT_EQ(picker_.pending.size(), 2u);
  picker_.pending[1](std::nullopt);
  EXPECT_EQ(reply->value_or(""), R"({"ok":true,"value":null})");
}

TEST_F(WiringTest, UpdateRowsUseTheConfiguredUpdater) {
  velmora::testing::TestHttpServer site;
  // The served version equals the current 0.1.15 and lists no platforms, so the check finds
  // nothing to offer and download and install reply "no update available".
  site.route("/latest.json", {200, "OK", R"({"version":"0.1.15","platforms":{}})", "application/json"});
  auto updater = app_->states().get<UpdaterService>();
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->config.current_version, "0.1.15");
  // The endpoint is changed on the managed service after build; the commands read it from there,
  // so the local server is what they fetch.
  updater->config.endpoint = site.url("/latest.json");
  // A fresh PendingUpdate replaces whatever the App started with, so no earlier check can leave an
  // update behind.
  app_->states().manage(std::make_shared<PendingUpdate>());
  EXPECT_EQ(call(R"({"cmd":"check_for_update","args":{}})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(call(R"({"cmd":"download_update","args":{}})"), R"({"ok":false,"error":"no update available"})");
  EXPECT_EQ(call(R"({"cmd":"install_update","args":{}})"), R"({"ok":false,"error":"no update available"})");
  EXPECT_EQ(call(R"({"cmd":"clear_pending_update","args":{}})"), R"({"ok":true,"value":null})");
  // Three fetches across the four commands show the rows use this updater and its endpoint.
  EXPECT_EQ(site.hits("/latest.json"), 3);
}

TEST_F(WiringTest, SaveAndMessageDialogsGetThePagesOptionsAndAnswer) {
  EXPECT_EQ(
      call(
          R"({"cmd":"plugin:dialog|save","args":{"options":{"title":"Export","defaultPath":"/home/ada/r.txt",)"
          R"("filters":[{"name":"Text","extensions":["txt","md"]}]}}})"),
      R"({"ok":true,"value":"/home/ada/report.txt"})");
  ASSERT_EQ(dialogs_->saves.size(), 1u);
  const auto& save = dialogs_->saves[0];
  EXPECT_EQ(save.title, "Export");
  EXPECT_EQ(save.default_path, "/home/ada/r.txt");
  ASSERT_EQ(save.filters.size(), 1u);
  EXPECT_EQ(save.filters[0].name, "Text");
  EXPECT_EQ(save.filters[0].extensions, (std::vector<std::string>{"txt", "md"}));

  EXPECT_EQ(
      call(R"({"cmd":"plugin:dialog|message","args":{"message":"Saved.","title":"Export","kind":"warning",)"
           R"("buttons":{"ok":"Keep","cancel":"Undo"}}})"),
      R"({"ok":true,"value":true})");
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  const auto& m = dialogs_->messages[0];
  EXPECT_EQ(m.message, "Saved.");
  EXPECT_EQ(m.kind, platform::MessageKind::warning);
  EXPECT_TRUE(m.with_cancel);
  EXPECT_EQ(m.ok_label, "Keep");
  EXPECT_EQ(m.cancel_label, "Undo");
}

// Every granted module command either works or says why it cannot here;
// none falls through to "not found".
TEST_F(WiringTest, EveryGrantedModuleCommandWorksOrGivesItsReason) {
  platform::WindowInfo info;
  // Rectangles are x, y, width, height; the inner area sits at (100, 200) inside an outer frame at
  // (90, 160), with scale 2.
  info.inner = {100, 200, 2720, 1800};
  info.outer = {90, 160, 2740, 1850};
  info.positioned = true;
  info.scale_factor = 2;
  info.maximized = true;
  info.dark_theme = true;
  info.webview = {0, 0, 2720, 1800};
  // Monitor fields are name, bounds, work area and scale; the right monitor starts at x = 3840
  // where the left one ends.
  platform::MonitorInfo left{"DP-1", {0, 0, 3840, 2160}, {0, 64, 3840, 2096}, 2};
  platform::MonitorInfo right{"HDMI-1", {3840, 0, 1920, 1080}, {3840, 0, 1920, 1080}, 1};
  info.monitors = {left, right};
  info.current_monitor = info.primary_monitor = left;
  info.cursor = std::make_pair(640, 480);
  window_->window_info = info;
  // HOME points at the temporary folder too, so path commands resolve under home_, as the expected
  // resolve_directory answer shows.
  setenv("HOME", home_.c_str(), 1);

  // Arguments for the commands that need them; the rest get {}.
  const std::map<std::string, std::string> args = {
      {"plugin:path|basename", R"({"path":"/a/b/report.tar.gz","ext":".gz"})"},
      {"plugin:path|dirname", R"({"path":"/a/b/report.txt"})"},
      {"plugin:path|extname", R"({"path":"/a/b/report.txt"})"},
      {"plugin:path|is_absolute", R"({"path":"a/b"})"},
      {"plugin:path|join", R"({"paths":["/a","b/../c","d"]})"},
      {"plugin:path|normalize", R"({"path":"/a/./b//c/../d/"})"},
      {"plugin:path|resolve", R"({"paths":["/x","y","/a","b"]})"},
      {"plugin:path|resolve_directory", R"({"directory":13,"path":"cfg.json"})"},
      {"plugin:window|monitor_from_point", R"({"x":4000,"y":10})"},
      {"plugin:event|emit", R"({"event":"e","payload":1})"},
      {"plugin:event|emit_to",
       R"({"target":{"kind":"WebviewWindow","label":"main"},"event":"e","payload":2})"},
      {"plugin:event|listen", R"({"event":"e","handler":3})"},
      {"plugin:event|unlisten", R"({"event":"e","eventId":3})"},
      {"plugin:dialog|open", R"({"options":{"directory":false}})"},
  };
  // Exact answers where the value matters.
  const std::map<std::string, std::string> values = {
      {"plugin:window|inner_size", R"({"width":2720,"height":1800})"},
      {"plugin:window|outer_size", R"({"width":2740,"height":1850})"},
      {"plugin:window|inner_position", R"({"x":100,"y":200})"},
      {"plugin:window|outer_position", R"({"x":90,"y":160})"},
      {"plugin:window|scale_factor", "2.0"},
      {"plugin:window|is_maximized", "true"},
      {"plugin:window|is_minimized", "false"},
      {"plugin:window|theme", R"("dark")"},
      {"plugin:window|cursor_position", R"({"x":640,"y":480})"},
      {"plugin:window|monitor_from_point",
       R"({"name":"HDMI-1","size":{"width":1920,"height":1080},"position":{"x":3840,"y":0},)"
       R"("workArea":{"position":{"x":3840,"y":0},"size":{"width":1920,"height":1080}},"scaleFactor":1.0})"},
      {"plugin:webview|webview_size", R"({"width":2720,"height":1800})"},
      {"plugin:webview|get_all_webviews", R"([{"label":"main","windowLabel":"main"}])"},
      {"plugin:path|basename", R"("report.tar")"},
      {"plugin:path|dirname", R"("/a/b")"},
      {"plugin:path|extname", R"("txt")"},
      {"plugin:path|is_absolute", "false"},
      {"plugin:path|join", R"("/a/c/d")"},
      {"plugin:path|normalize", R"("/a/b/d")"},
      {"plugin:path|resolve", R"("/a/b")"},
      {"plugin:path|resolve_directory", "\"" + home_.string() + "/org.example.app/cfg.json\""},
      {"plugin:app|toolkit_version", R"("2.99.1")"},
  };
  // Rebuilt here to iterate the granted commands; the count of 102 pins the grant set so an added
  // or removed grant fails this test until it is accounted for.
  auto permissions = app_context::build_command_permissions();
  ASSERT_TRUE(permissions.ok());
  ASSERT_EQ(permissions->allowed.size(), 102u);
  int works = 0, refused = 0;
  // Every granted command is sent once; a reply must either succeed, matching its exact value
  // where one is listed, or be refused with the not-supported prefix and a non-empty reason.
  for (const auto& [command, grants] : permissions->allowed) {
    SCOPED_TRACE(command);
    // Commands that change this machine or wait on a person are covered elsewhere.
    if (command == "plugin:autostart|enable" || command == "plugin:autostart|disable") continue;
    // Commands without an entry in args get an empty object.
    const auto a = args.count(command) ? args.at(command) : std::string("{}");
    const std::string reply = call(R"({"cmd":")" + command + R"(","args":)" + a + "}");
    auto parsed = json::parse(reply);
    ASSERT_TRUE(parsed.ok()) << reply;
    if (parsed->find("ok")->as_bool()) {
      ++works;
      if (values.count(command)) {
        EXPECT_EQ(json::write(*parsed->find("value")), values.at(command));
      }
      continue;
    }
    ++refused;
    const std::string error = parsed->find("error")->as_string();
    const std::string prefix = "Command " + command + " is not supported on this desktop: ";
    // With directory false the open dialog is refused with its own message rather than the
    // not-supported prefix.
    if (command == "plugin:dialog|open") {
      EXPECT_EQ(error, "only folders can be chosen on this desktop");
      continue;
    }
    EXPECT_TRUE(error.starts_with(prefix) && error.size() > prefix.size()) << error;
    // A command listed with an expected value must not be refused.
    EXPECT_FALSE(values.count(command)) << error;
  }
  // The count of working commands is printed so a drop in coverage shows in the log even while it
  // stays above 50.
  EXPECT_GT(works, 50);
  std::printf("%d module commands work, %d refuse with their reason\n", works, refused);

  // On Wayland positions are unknown, and the answer says so.
  info.positioned = false;
  info.cursor.reset();
  info.no_position_reason = "Wayland does not tell windows where they are on screen";
  window_->window_info = info;
  EXPECT_EQ(call(R"({"cmd":"plugin:window|outer_position","args":{}})"),
            R"({"ok":false,"error":"Command plugin:window|outer_position is not supported on this desktop: )"
            R"(Wayland does not tell windows where they are on screen"})");
  // emit_to reached the named window only.
  EXPECT_NE(std::find_if(window_->scripts.begin(), window_->scripts.end(),
                         [](const std::string& s) { return s.find("\"e\",2") != std::string::npos; }),
            window_->scripts.end());
}

}  // namespace
}  // namespace velmora::shell
