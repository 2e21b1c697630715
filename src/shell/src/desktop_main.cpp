// The process entry: start-up values, the application context on its own
// thread, the application, and the event loop.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "velmora/app_context/config.hpp"
#include "velmora/common/log.hpp"
#include "velmora/shell/builtin_modules.hpp"
#include "velmora/shell/setup.hpp"

namespace velmora::shell {
namespace {

constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fatal(std::string_view text, std::string_view cause = {}) {
  log_line(text, cause);
  std::fflush(nullptr);
  ::_exit(101);
}

struct ContextJob {
  Result<app_context::ApplicationContext> result = fail("not run");
};

void* build_generated_context_shim(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = app_context::build_generated_context(app_context::embedded_frontend_assets());
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
app_context::ApplicationContext build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_generated_context_shim, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: ", std::strerror(rc));
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (!job.result) fatal("the generated application context failed during creation: ", job.result.error());
  return std::move(job.result).value();
}

}  // namespace

void desktop_main(int argc, char** argv, const DesktopPlatform& platform) {
  auto launch = make_launch_context();
  if (!launch) fatal("could not make the API token: ", launch.error());

  // Before GTK: a second start hands over and ends without touching the display.
  auto single_instance = claim_single_instance_or_exit(std::string(app_context::kIdentifier),
                                                       std::vector<std::string>(argv, argv + argc),
                                                       platform.system.claim_instance);
  if (!single_instance) fatal("error while building the Velmora desktop app: ", single_instance.error());

  auto gui = platform.make_gui();
  if (!gui) fatal("error while building the Velmora desktop app: ", gui.error());
  auto tray_host = platform.make_tray_host ? platform.make_tray_host() : nullptr;
  SetupServices services;
  services.tray_host = tray_host.get();
  services.system = platform.system;
  if (platform.make_url_opener) services.url_opener = platform.make_url_opener();
  if (platform.make_folder_picker) services.folder_picker = platform.make_folder_picker();
  if (platform.make_dialogs) services.dialogs = platform.make_dialogs();
  services.pretty_host_name = platform.pretty_host_name;

  AppBuilder builder;
  builder.plugin(std::move(*single_instance));
  builder.plugin(dialog_plugin());
  builder.plugin(updater_plugin(std::make_shared<DetachedInstaller>()));
  builder.plugin(autostart_plugin());
  builder.plugin(app_module());
  builder.plugin(window_module());
  // Module commands of the page pass only through the permission set.
  auto permissions = app_context::build_command_permissions();
  if (!permissions) fatal("the generated application context failed during creation: ", permissions.error());
  builder.plugin(webview_module());
  builder.plugin(path_module(std::string(app_context::kIdentifier)));
  // Menus, the tray and their images are the shell's own; the page holds none.
  builder.plugin(unsupported_module("image", *permissions, "the page holds no native images"));
  builder.plugin(unsupported_module("menu", *permissions,
                                    "the window has no native menu; the tray menu is the shell's"));
  builder.plugin(unsupported_module("resources", *permissions, "the page holds no native resources"));
  builder.plugin(unsupported_module("tray", *permissions, "the tray icon is the shell's own"));
  builder.command_authority(
      permission_authority(std::make_shared<const app_context::CommandPermissions>(std::move(*permissions))));
  if (platform.add_plugins) platform.add_plugins(builder);
  builder.invoke_handler(command_handler());
  builder.setup([launch = std::move(*launch), services](App& app) mutable {
    return setup_app(app, std::move(launch), services);
  });

  auto context = build_context_on_thread();
  auto app = builder.build(std::move(context), **gui);
  if (!app) fatal("error while building the Velmora desktop app: ", app.error());
  (*app)->run(&handle_run_event);
}

}  // namespace velmora::shell
