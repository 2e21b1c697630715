// The application-shell layer without a display: the IPC bridge with its own
// errors and the permission check, events to the page, the custom scheme, the
// setup hook's fatal error, run events and the device-name rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "fake_gui.hpp"
#include "velmora/app_context/config.hpp"
#include "velmora/dictation/speech_engine.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/platform/url_opener.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/shell/app_shell.hpp"
#include "velmora/shell/keep_awake.hpp"
#include "velmora/shell/setup.hpp"
#include "velmora/shell/sidecar.hpp"
#include "velmora/shell/updates.hpp"

namespace velmora::shell {
namespace {

using fakes::FakeGui;

// Builds the app from the embedded front-end assets, adding a command handler or setup hook only
// when given. It uses EXPECT, not ASSERT, because it returns a value, so it dereferences the
// results even after a failed check.
std::unique_ptr<App> build_app(FakeGui& gui, CommandHandler handler = {}, SetupHook setup = {}) {
  auto context = app_context::build_generated_context(app_context::embedded_frontend_assets());
  EXPECT_TRUE(context.ok());
  AppBuilder builder;
  if (handler) builder.invoke_handler(std::move(handler));
  if (setup) builder.setup(std::move(setup));
  auto app = builder.build(std::move(*context), gui);
  EXPECT_TRUE(app.ok());
  return std::move(*app);
}

// Sends one message through the bridge as the page would and returns the
// decoded reply {"ok", "value"|"error"}.
json::Value ipc(FakeGui& gui, const std::string& message, bool app_origin = true,
                const std::string& window = "main") {
  // The bridge replies through the callback, and only once pump has run the queued work. If the
  // reply does not parse, a default value comes back, so later field lookups fail rather than
  // crash.
  std::string reply;
  gui.ipc(window, app_origin, message, [&reply](std::string text) { reply = std::move(text); });
  gui.pump();
  auto parsed = json::parse(reply);
  EXPECT_TRUE(parsed.ok()) << reply;
  return parsed.ok() ? *parsed : json::Value();
}

// Also checks that the reply is a failure. It returns an empty string when there is no error text,
// which makes the caller's comparison fail visibly.
std::string error_of(const json::Value& reply) {
  const auto* ok = reply.find("ok");
  const auto* error = reply.find("error");
  EXPECT_TRUE(ok && ok->is_bool() && !ok->as_bool());
  return error && error->is_string() ? error->as_string() : "";
}

TEST(IpcBridge, AnswersThroughTheCommandTableWithTheShellsOwnErrors) {
  FakeGui gui;
  auto app = build_app(gui, command_handler());
  // The bridge is registered under the handler name the context defines.
  ASSERT_EQ(gui.ipc_name, std::string(app_context::kIpcHandlerName));
  auto version = ipc(gui, R"({"cmd":"get_app_version","args":{}})");
  EXPECT_EQ(json::write(version), R"({"ok":true,"value":"0.1.15"})");

  struct Case {
    std::string message;
    std::string error;
  };
  // The command name is matched exactly: the trailing space is kept in the error. A message with
  // no "args" gets past parsing and fails only when the command looks up state, because build_app
  // registers none.
  const Case cases[] = {
      {R"({"cmd":"nope","args":{}})", "Command nope not found"},
      {R"({"cmd":"get_app_version ","args":{}})", "Command get_app_version  not found"},
      {R"({"cmd":"set_autostart","args":{"enabled":"yes"}})",
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected a boolean"},
      {R"({"cmd":"get_keep_awake"})", "state not managed for field `state` on command `get_keep_awake`"},
      {R"({"cmd":5,"args":{}})", "invalid IPC message"},
      {R"({"cmd":"get_app_version","args":[]})", "invalid IPC message"},
      {R"(not json)", "invalid IPC message"},
      // Plugin commands pass the permission set of window `main` first.
      {R"({"cmd":"plugin:window|start_dragging","args":{}})",
       "Command plugin:window|start_dragging not allowed by ACL"},
      {R"({"cmd":"plugin:clipboard-manager|write_text","args":{"text":"x"}})",
       "Command plugin:clipboard-manager|write_text not allowed by ACL"},
      {R"({"cmd":"plugin:window|set-focus","args":{}})",
       "Command plugin:window|set-focus not allowed by ACL"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(ipc(gui, c.message)), c.error) << c.message;
}

TEST(IpcBridge, RefusesPagesThatAreNotTheEmbeddedFrontEnd) {
  FakeGui gui;
  auto app = build_app(gui, command_handler());
  // A page from outside the app origin is refused even an ordinary command that main accepts.
  EXPECT_EQ(error_of(ipc(gui, R"({"cmd":"get_app_version","args":{}})", /*app_origin=*/false)),
            "Command get_app_version not allowed by ACL");
  EXPECT_EQ(error_of(ipc(gui, R"({"cmd":"plugin:event|listen","args":{"event":"e","handler":1}})", false)),
            "Command plugin:event|listen not allowed by ACL");
  // The right origin in a window other than main is still refused the listen command.
  EXPECT_EQ(
      error_of(ipc(gui, R"({"cmd":"plugin:event|listen","args":{"event":"e","handler":1}})", true, "other")),
      "Command plugin:event|listen not allowed by ACL");
}

TEST(IpcBridge, EventsReachThePageOfEveryWindow) {
  FakeGui gui;
  auto app = build_app(gui, command_handler());
  // The window must exist before the event is emitted; it is the only one that receives the
  // script.
  auto window = app->create_window(main_window_options("init();"));
  ASSERT_TRUE(window.ok());
  auto listened = ipc(
      gui, R"({"cmd":"plugin:event|listen","args":{"event":"velmora-remote-state-changed","handler":3}})");
  // The listen call answers with the page's handler number.
  EXPECT_EQ(json::write(listened), R"({"ok":true,"value":3})");
  // From another thread, as the Remote workers do.
  std::thread([&] {
    // The emit comes from another thread. The script reaches the window only once the GUI thread
    // pumps.
    ASSERT_TRUE(app->emit("velmora-remote-state-changed", json::Value::object({{"enabled", true}})));
  }).join();
  gui.pump();
  ASSERT_EQ(gui.windows.size(), 1u);
  // Exactly one script: the event is delivered once, not once per listener or per window.
  ASSERT_EQ(gui.windows[0]->scripts.size(), 1u);
  EXPECT_EQ(gui.windows[0]->scripts[0],
            app_context::page_event_script("velmora-remote-state-changed",
                                           json::Value::object({{"enabled", true}})));
}

TEST(AppShell, WindowMainGetsItsOptionsScriptsAndHidesOnClose) {
  FakeGui gui;
  auto app = build_app(gui);
  auto window = app->create_window(main_window_options("window.__X__=1;"));
  ASSERT_TRUE(window.ok());
  const auto& options = gui.windows.at(0)->options;
  EXPECT_EQ(options.label, "main");
  EXPECT_EQ(options.title, "Velmora");
  EXPECT_EQ(options.url, "velmora://localhost/index.html");
  // Width, height, minimum width and minimum height are compared together as one tuple.
  EXPECT_EQ(std::tie(options.width, options.height, options.min_width, options.min_height),
            std::make_tuple(1360, 900, 980, 640));
  EXPECT_FALSE(options.native_drag_drop);
  EXPECT_EQ(options.init_script, "window.__X__=1;");
  // Seven page scripts, the first of which defines the page-side global object.
  ASSERT_EQ(options.page_scripts.size(), 7u);
  EXPECT_NE(options.page_scripts[0].find("window.__VELMORA__"), std::string::npos);
  // 4096 bytes, which is 1024 pixels at four bytes each.
  EXPECT_EQ(options.icon_rgba.size(), 4096u);
  // A second window with label main is refused.
  EXPECT_FALSE(app->create_window(main_window_options("")).ok());  // one window per label
}

// A followed link that leaves the page goes to the system browser only
// through open_external_url's check; a refused one is reported.
TEST(AppShell, LinksLeavingThePageGoThroughTheExternalLinkCheck) {
  // Records each URI instead of opening it, and always reports success.
  struct Opener final : platform::UrlOpener {
    Status open_uri(const std::string& uri) override {
      opened.push_back(uri);
      return success();
    }
    std::vector<std::string> opened;
  };
  FakeGui gui;
  auto app = build_app(gui);
  auto opener = std::make_shared<Opener>();
  // Registered as the UrlOpener interface, so that the link handler finds it through the app's
  // states.
  app->states().manage(std::shared_ptr<platform::UrlOpener>(opener));
  ASSERT_TRUE(gui.on_link);
  // Only https and mailto links go out; plain http, file and script URIs are refused.
  const struct {
    const char* uri;
    bool opened;
  } cases[] = {{"https://example.com/docs", true},
               {"mailto:ada@example.com", true},
               {"http://example.com/", false},
               {"file:///etc/passwd", false},
               {"javascript:alert(1)", false}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Cleared before each case, so the count reflects this link alone.
    opener->opened.clear();
    gui.on_link(c.uri);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opener->opened.size(), c.opened ? 1u : 0u) << c.uri;
    // Each refused link leaves the message on stderr; each opened link leaves none.
    EXPECT_EQ(err.find("[velmora] link not opened: ") != std::string::npos, !c.opened)
        << c.uri << ": " << err;
  }
}

TEST(AppShell, CustomSchemeServesTheEmbeddedEntryPage) {
  FakeGui gui;
  auto app = build_app(gui);
  // The app scheme's handler, keyed by the scheme name the context defines.
  auto& serve = gui.schemes.at(std::string(app_context::kAppScheme));
  auto page = serve("/index.html");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->content_type, "text/html");
  // A path with no file behind it gets the entry page's body, so in-page routes load the same
  // document.
  auto fallback = serve("/settings/general");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->body, page->body);
}

TEST(AppShellDeathTest, SetupErrorEndsTheProcessWith101) {
  // The threadsafe style runs the death test in a fresh run of the test binary, which this needs
  // because the app may start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A setup hook's failure ends the process with code 101 and prints the hook's message after a
  // fixed prefix.
  EXPECT_EXIT(
      {
        FakeGui gui;
        auto app = build_app(gui, {}, [](App&) -> Status { return fail("window main cannot be built"); });
        app->run([](App&, const RunEvent&) {});
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: window main cannot be built");
}

TEST(AppShellDeathTest, LoopEndEndsTheProcessWith0AfterTheExitEvent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeGui gui;
        auto app = build_app(gui, {}, [](App&) { return success(); });
        app->run([](App&, const RunEvent& event) {
          // The message can appear only if the exit event is delivered before the process exits
          // with code 0.
          if (event.kind == RunEventKind::exit) std::fputs("exit event\n", stderr);
        });
      },
      ::testing::ExitedWithCode(0), "exit event");
}

// A child process that only counts terminate calls in a counter owned by the test.
class CountingChild final : public platform::ChildProcess {
 public:
  explicit CountingChild(std::atomic<int>& terminated) : terminated_(terminated) {}
  int pid() const override { return 4242; }
  Status terminate() override {
    ++terminated_;
    return success();
  }

 private:
  std::atomic<int>& terminated_;
};

TEST(RunEvents, ExitStopsTheSidecarOnceAndOtherEventsTouchNothing) {
  FakeGui gui;
  auto app = build_app(gui);
  // Sent before any sidecar is registered; it must neither fail nor touch anything.
  handle_run_event(*app, RunEvent{RunEventKind::exit_requested, 0});  // before setup: no states, no effect
  std::atomic<int> terminated = 0;
  app->states().manage(std::make_shared<SidecarProcess>(std::make_unique<CountingChild>(terminated)));
  // ready leaves the sidecar running.
  handle_run_event(*app, RunEvent{RunEventKind::ready, std::nullopt});
  EXPECT_EQ(terminated, 0);
  handle_run_event(*app, RunEvent{RunEventKind::exit_requested, 3});
  handle_run_event(*app, RunEvent{RunEventKind::exit, std::nullopt});
  // Across the exit request with code 3 and the exit event, terminate runs exactly once, and
  // afterwards the sidecar holds no child.
  EXPECT_EQ(terminated, 1);
  EXPECT_FALSE(app->states().get<SidecarProcess>()->holds_child());
}

TEST(RunEventsDeathTest, ExitRequestRaisesTheEventOnceAndEndsTheLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeGui gui;
  auto app = build_app(gui);
  // Incremented inside the run callback; the pattern below checks the stderr output rather than
  // this variable.
  int requested = 0;
  // The handler is installed by run(); drive request_exit through a signal.
  EXPECT_EXIT(
      {
        app->run([&](App& a, const RunEvent& event) {
          if (event.kind == RunEventKind::ready) {
            // The signal handler installed by run requests the exit, and the extra request_exit
            // right after must not raise a second event.
            gui.on_signal();
            a.request_exit(0);  // a second request changes nothing
          }
          // The pattern "requested 1\n$" fails if a second request line is ever printed.
          if (event.kind == RunEventKind::exit_requested) std::fprintf(stderr, "requested %d\n", ++requested);
        });
      },
      ::testing::ExitedWithCode(0), "requested 1\n$");
}

TEST(LocalDeviceName, FollowsTheNamingRule) {
  using O = std::optional<std::string>;
  struct Case {
    O computer, host;
    std::string name;
  };
  const std::string a127(127, 'a'), a200(200, 'b');
  // Surrounding whitespace is trimmed. A blank computer name gives the default even when a host
  // name exists, and the host name is used only when there is no computer name at all.
  const Case cases[] = {
      {"  DESK-01\t", O{}, "DESK-01"},
      {"   ", "box", "Velmora Desktop"},
      {O{}, "box", "box"},
      {O{}, O{}, "Velmora Desktop"},
      {a127 + "\xC3\xA9", O{}, a127},
      {a200, O{}, a200.substr(0, 128)},
      {"a\tb\xC2\x85"
       "c\xC2\x9F"
       "d",
       O{}, "abcd"},
      {"\xE2\x80\x83name\xE3\x80\x80", O{}, "name"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_device_name(c.computer, c.host), c.name);
}

}  // namespace
}  // namespace velmora::shell

namespace velmora::shell {
namespace {

// The setup hook over a window system without a display and without the
// platform's services: no process launcher, no microphone and no secret store
// (so the Remote service falls back to its stand-by form at once).
class SetupHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process ID, so concurrent test processes do not share state.
    dir_ = std::filesystem::temp_directory_path() / ("frame-setup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("FENWHIST_STATE_DIR", dir_.c_str(), 1);
    // Built only after the state-directory variable is set, so the launch context is made with the
    // temp directory in place.
    auto launch = make_launch_context();
    ASSERT_TRUE(launch.ok());
    launch_ = *launch;
  }
  // Removes the whole directory, including anything setup wrote into it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  LaunchContext launch_;
};

TEST_F(SetupHookTest, RegistersTheStatesOpensWindowMainAndReportsTheStandByRemote) {
  FakeGui gui;
  auto app = build_app(gui);
  ::testing::internal::CaptureStderr();
  // Empty services: nothing is supplied, and setup must still succeed.
  auto status = setup_app(*app, launch_, SetupServices{});
  ASSERT_TRUE(status.ok()) << status.error();

  auto& states = app->states();
  EXPECT_NE(states.get<SidecarProcess>(), nullptr);
  EXPECT_NE(states.get<KeepAwakeState>(), nullptr);
  EXPECT_FALSE(states.get<KeepAwakeState>()->running());  // no desktop.json
  EXPECT_NE(states.get<PendingUpdate>(), nullptr);
  EXPECT_NE(states.get<dictation::SpeechEngine>(), nullptr);
  ASSERT_EQ(gui.windows.size(), 1u);
  auto& window = *gui.windows[0];

  // Remote arrives after the window: the page hears of it through the event.
  const auto event_seen = [&] {
    for (const auto& script : window.scripts)
      if (script.find(remote::REMOTE_STATE_CHANGED_EVENT) != std::string::npos) return true;
    return false;
  };
  // Fails if pumping ends before the event script appears.
  ASSERT_TRUE(gui.pump_until(event_seen));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(states.get<pairing::RemoteRuntime>(), nullptr);

  const std::string unavailable = "[velmora-remote] Remote state unavailable: ";
  const std::string transport = "[velmora-remote] Remote transport unavailable: ";
  const auto at = err.find(unavailable);
  ASSERT_NE(at, std::string::npos) << err;
  // Takes the text between the state prefix and the end of that line. The transport line below and
  // the service's unavailable reason must both carry the same text.
  const std::string reason =
      err.substr(at + unavailable.size(), err.find('\n', at) - at - unavailable.size());
  EXPECT_NE(err.find(transport + reason + "\n"), std::string::npos) << err;
  EXPECT_EQ(remote::unavailable_reason(*states.get<pairing::RemoteRuntime>()->service()), reason);

  EXPECT_EQ(window.options.init_script, launch_.init_script);
  // Closing only hides: the close is cancelled.
  ASSERT_TRUE(window.on_close);
  // A true return cancels the close: the window is hidden but still registered as main.
  EXPECT_TRUE(window.on_close());
  EXPECT_FALSE(window.visible);
  EXPECT_NE(app->window("main"), nullptr);
}

TEST_F(SetupHookTest, WindowThatCannotBeBuiltIsFatal) {
  FakeGui gui;
  // The GUI refuses every window, and setup returns that refusal as its own error.
  gui.fail_windows = true;
  auto app = build_app(gui);
  ::testing::internal::CaptureStderr();
  auto status = setup_app(*app, launch_, SetupServices{});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "window creation refused");
}

}  // namespace
}  // namespace velmora::shell

namespace velmora::shell {
namespace {

// Logs its tag when initialised and returns the outcome it was given. It handles only "ping",
// answering with its tag, and returns false for any other command so the bridge reports it as not
// found.
class NamedPlugin final : public Plugin {
 public:
  NamedPlugin(std::string name, std::string tag, std::vector<std::string>& log, Status outcome = success())
      : name_(std::move(name)), tag_(std::move(tag)), log_(log), outcome_(std::move(outcome)) {}
  std::string name() const override { return name_; }
  Status initialize(App&) override {
    log_.push_back(tag_);
    return outcome_;
  }
  bool handle(std::string_view command, Invocation& call, App&) override {
    if (command != "ping") return false;
    call.resolve(tag_);
    return true;
  }

 private:
  std::string name_, tag_;
  std::vector<std::string>& log_;
  Status outcome_;
};

TEST(AppBuilder, PluginsInitialiseInOrderAndALaterNameReplacesTheEarlier) {
  std::vector<std::string> log;
  AppBuilder builder;
  // Two plugins share the name first. The later one replaces the earlier, and its log entry shows
  // it taking the first plugin's place ahead of second, while first-1 is never initialised.
  builder.plugin(std::make_unique<NamedPlugin>("first", "first-1", log))
      .plugin(std::make_unique<NamedPlugin>("second", "second", log))
      .plugin(std::make_unique<NamedPlugin>("first", "first-2", log))
      .command_authority([](std::string_view, std::string_view, bool) { return true; });
  FakeGui gui;
  auto app =
      builder.build(*app_context::build_generated_context(app_context::embedded_frontend_assets()), gui);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(log, (std::vector<std::string>{"first-2", "second"}));
  EXPECT_EQ(json::write(ipc(gui, R"({"cmd":"plugin:first|ping","args":{}})")),
            R"({"ok":true,"value":"first-2"})");
  // The plugin declines pong, so the bridge reports the command as not found.
  EXPECT_EQ(error_of(ipc(gui, R"({"cmd":"plugin:first|pong","args":{}})")),
            "Command plugin:first|pong not found");
}

TEST(AppBuilder, AFailingPluginFailsTheBuild) {
  std::vector<std::string> log;
  AppBuilder builder;
  // guard fails in initialize, so the build stops: later is never initialised, and the error is
  // prefixed with the plugin's name.
  builder.plugin(std::make_unique<NamedPlugin>("guard", "guard", log, fail("lock refused")))
      .plugin(std::make_unique<NamedPlugin>("later", "later", log));
  FakeGui gui;
  auto app =
      builder.build(*app_context::build_generated_context(app_context::embedded_frontend_assets()), gui);
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "plugin guard: lock refused");
  EXPECT_EQ(log, std::vector<std::string>{"guard"});
}

}  // namespace
}  // namespace velmora::shell
