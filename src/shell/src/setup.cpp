#include "velmora/shell/setup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "velmora/app_context/config.hpp"
#include "velmora/artifacts/artifact_publisher.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/utf8.hpp"
#include "velmora/dictation/speech_engine.hpp"
#include "velmora/pairing/remote_commands.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/relay/relay_https.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/shell/command_table.hpp"
#include "velmora/shell/desktop_settings.hpp"
#include "velmora/shell/keep_awake.hpp"
#include "velmora/shell/sidecar.hpp"
#include "velmora/shell/updates.hpp"
#include "velmora/task_bridge/remote_task_bridge.hpp"

namespace velmora::shell {
namespace {

constexpr std::string_view kDefaultDeviceName = "Velmora Desktop";
constexpr std::size_t kMaxDeviceNameBytes = 128;

}  // namespace

std::string local_device_name(const std::optional<std::string>& computer_name,
                              const std::optional<std::string>& host_name) {
  const std::optional<std::string>& chosen = computer_name ? computer_name : host_name;
  if (!chosen) return std::string(kDefaultDeviceName);
  const std::string_view trimmed = utf8::trim(*chosen);
  std::string name;
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t next = i;
    const char32_t c = utf8::decode_next(trimmed, next);
    const std::size_t len = next - i;
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (!control) {
      if (name.size() + len > kMaxDeviceNameBytes) break;
      name.append(trimmed.substr(i, len));
    }
    i += len;
  }
  return name.empty() ? std::string(kDefaultDeviceName) : name;
}

std::optional<std::string> system_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  std::string text(name);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

platform::WindowOptions main_window_options(const std::string& init_script) {
  platform::WindowOptions options;
  options.label = std::string(kMainWindowLabel);
  options.title = "Velmora";
  options.url = app_url("index.html");
  options.width = 1360;
  options.height = 900;
  options.min_width = 980;
  options.min_height = 640;
  options.init_script = init_script;
  options.native_drag_drop = false;
  return options;
}

// ---- window actions ----

bool AppWindowActions::main_window_exists() { return app_.window(std::string(kMainWindowLabel)) != nullptr; }

Status AppWindowActions::unminimize_main() {
  auto w = app_.window(std::string(kMainWindowLabel));
  if (!w) return fail("window main does not exist");
  w->unminimize();
  return success();
}

Status AppWindowActions::show_main() {
  auto w = app_.window(std::string(kMainWindowLabel));
  if (!w) return fail("window main does not exist");
  w->show();
  return success();
}

Status AppWindowActions::focus_main() {
  auto w = app_.window(std::string(kMainWindowLabel));
  if (!w) return fail("window main does not exist");
  w->set_focus();
  return success();
}

Status AppWindowActions::activate_main(const std::string& token) {
  auto w = app_.window(std::string(kMainWindowLabel));
  if (!w) return fail("window main does not exist");
  w->activate(token);
  return success();
}

Status AppWindowActions::eval_in_main(const std::string& script) {
  auto w = app_.window(std::string(kMainWindowLabel));
  if (!w) return fail("window main does not exist");
  w->evaluate_script(script);
  return success();
}

bool AppWindowActions::request_exit() {
  app_.request_exit(0);
  return true;
}

void AppWindowActions::exit_now(int code) {
  handle_run_event(app_, RunEvent{RunEventKind::exit, std::nullopt});
  std::fflush(nullptr);
  ::_exit(code);
}

// ---- setup hook ----

Status setup_app(App& app, LaunchContext launch, const SetupServices& services) {
  auto& states = app.states();

  // Window `main` first, so it maps while the rest is set up (its page
  // loads only once setup is done); closing it only hides it.
  auto window = app.create_window(main_window_options(launch.init_script));
  if (!window) return std::move(window).take_error();
  std::weak_ptr<platform::Window> weak = *window;
  (*window)->set_close_request_handler([weak] {
    if (auto w = weak.lock()) w->hide();
    return true;
  });

  // The local agent server; a failed start has been reported and leaves
  // the state empty.
  const auto& make_launcher = services.system.make_process_launcher;
  auto launcher = make_launcher ? make_launcher() : nullptr;
  states.manage(std::make_shared<SidecarProcess>(
      launcher ? start_sidecar(launch.port, launch.api_token, *launcher) : nullptr));

  // Keep-awake as desktop.json asks.
  const platform::SleepInhibitorFactory& make_inhibitor = services.system.make_sleep_inhibitor;
  std::optional<KeepAwakeHandle> keep_awake;
  if (read_keep_awake_setting()) keep_awake.emplace(start_keep_awake(make_inhibitor));
  states.manage(std::make_shared<KeepAwakeState>(std::move(keep_awake), make_inhibitor));

  // No downloaded update yet.
  states.manage(std::make_shared<PendingUpdate>());

  // The desktop hand-offs of the link and folder-picker commands.
  if (services.url_opener) states.manage(services.url_opener);
  if (services.folder_picker) states.manage(services.folder_picker);
  if (services.dialogs) states.manage(services.dialogs);

  // The speech engine with its audio worker.
  auto audio_host = services.system.make_audio_host ? services.system.make_audio_host() : nullptr;
  auto engine = dictation::create_speech_engine(resolve_state_dir(), std::move(audio_host));
  if (!engine) return std::move(engine).take_error();
  states.manage(std::move(*engine));

  // The tray; its menu acts on window `main` through the actions, which
  // live as long as the application.
  auto actions = std::make_shared<AppWindowActions>(app);
  states.manage(actions);
  if (services.tray_host) {
    auto items = create_tray(*services.tray_host, *actions);
    if (!items) return std::move(items).take_error();
    states.manage(std::make_shared<TrayMenuItems>(std::move(*items)));
  }

  // Remote, once the window is up: loading reads the Secret Service, and
  // a locked keyring may hold each call for its prompt. The page sees the
  // loading view until the state-changed event brings the real one.
  load_remote_in_background(app, launch.ws_base, launch.api_token, services.pretty_host_name,
                            services.system.make_secret_store);
  return success();
}

void load_remote_in_background(App& app, std::string ws_base, std::string api_token,
                               std::function<std::optional<std::string>()> pretty_host_name,
                               platform::SecretStoreFactory make_secret_store) {
  app.states().manage(std::make_shared<RemoteLoading>());
  app.runtime().spawn_blocking([&app, ws_base = std::move(ws_base), api_token = std::move(api_token),
                                pretty_host_name = std::move(pretty_host_name),
                                make_secret_store = std::move(make_secret_store)] {
    // The host name may come over the system bus, so it is read here too.
    const remote::LocalDeviceMetadata metadata{
        ws_base, api_token,
        local_device_name(pretty_host_name ? pretty_host_name() : std::nullopt, system_host_name()),
        "windows", app.version()};
    const auto remote_file = resolve_state_dir() / "remote.json";
    std::shared_ptr<remote::RemoteService> service;
    remote::RemoteServiceParts parts;
    if (make_secret_store) parts.secret_store = make_secret_store();
    if (auto loaded = remote::load_remote_service(metadata, remote_file, std::move(parts))) {
      service = std::move(*loaded);
    } else {
      log_line("[velmora-remote] Remote state unavailable: ", loaded.error());
      service = remote::new_ephemeral_remote_service(remote_file, loaded.error(), metadata);
    }
    // The route workers carry a phone's tasks to the local agent server; the
    // artifacts go to the relay the workers connect to (the production one).
    relay::RelayWorkerConfig relay_config;
    task_bridge::TaskBridgeParts bridge_parts;
    bridge_parts.artifacts = artifacts::make_artifact_publisher(
        service, std::make_shared<const relay::RelayHttpsClient>(relay_config.endpoint));
    auto bridge =
        task_bridge::make_remote_task_bridge(service->inner(), app, app.runtime(), std::move(bridge_parts));
    auto remote_runtime =
        std::make_shared<pairing::RemoteRuntime>(service, std::move(bridge), std::move(relay_config));
    app.states().manage(remote_runtime);
    if (auto synced = remote_runtime->sync_workers(app, app.runtime()); !synced)
      log_line("[velmora-remote] Remote transport unavailable: ", synced.error());
    // A stand-by service has no view to send: the page asks again and gets its reason.
    auto view = pairing::remote_state_snapshot(service);
    remote::emit_remote_state_changed(app, view ? *view : json::Value::object({{"status", "unavailable"}}));
  });
}

void handle_run_event(App& app, const RunEvent& event) {
  if (event.kind != RunEventKind::exit_requested && event.kind != RunEventKind::exit) return;
  if (auto sidecar = app.states().get<SidecarProcess>()) stop_sidecar_at_exit(*sidecar);
  if (auto keep_awake = app.states().get<KeepAwakeState>()) stop_keep_awake_at_exit(*keep_awake);
}

CommandHandler command_handler() {
  return [](Invocation& call, App& app) {
    CommandEnv env{app, app.runtime(), app.states(),
                   [&app](const std::string& label) { return app.window(label); }};
    return handle_invoke(call, env);
  };
}

}  // namespace velmora::shell
