/*
 * Fills a shell::DesktopPlatform with the Linux factories and callbacks and returns it by value.
 * Nothing is constructed here: each member assigned is a callable that runs only when the shell
 * invokes it.
 */
#include "velmora/app/linux_platform.hpp"

#include <string>

#include "velmora/app_context/config.hpp"
#include "velmora/platform_linux/audio.hpp"
#include "velmora/platform_linux/desktop.hpp"
#include "velmora/platform_linux/gui_backend.hpp"
#include "velmora/platform_linux/hostnamed.hpp"
#include "velmora/platform_linux/logind_sleep_inhibitor.hpp"
#include "velmora/platform_linux/posix_process.hpp"
#include "velmora/platform_linux/secret_service_store.hpp"
#include "velmora/platform_linux/single_instance.hpp"

namespace velmora::app {

shell::DesktopPlatform linux_desktop_platform() {
  shell::DesktopPlatform platform;
  // The GTK backend takes the application identifier as an argument, so this lambda binds it,
  // copied into a std::string.
  platform.make_gui = [] {
    return linux_gui::create_gtk_gui_backend({std::string(app_context::kIdentifier)});
  };
  platform.make_tray_host = linux_desktop::create_appindicator_tray_host;
  platform.make_url_opener = linux_desktop::create_gio_url_opener;
  platform.make_folder_picker = linux_desktop::create_gtk_folder_picker;
  platform.make_dialogs = linux_desktop::create_gtk_dialogs;
  // The hostnamed lookup runs each time this callback is called, not while the platform is built.
  platform.pretty_host_name = [] { return platform_linux::hostnamed_pretty_name(); };
  platform.system.make_process_launcher = platform_linux::make_posix_process_launcher;
  platform.system.make_sleep_inhibitor = platform_linux::make_logind_sleep_inhibitor;
  platform.system.make_audio_host = platform_linux::make_pulse_audio_host;
  // Reached lazily by libsecret: making it needs no running Secret Service.
  platform.system.make_secret_store = [] { return platform_linux::make_secret_service_store(); };
  platform.system.claim_instance = platform_linux::claim_single_instance;
  return platform;
}

}  // namespace velmora::app
