// The velmora executable: wires the Linux layers (GTK/WebKitGTK window system,
// tray, link launcher, folder chooser) into the desktop shell's start-up.
#include "velmora/app_context/config.hpp"
#include "velmora/platform_linux/desktop.hpp"
#include "velmora/platform_linux/gui_backend.hpp"
#include "velmora/platform_linux/hostnamed.hpp"
#include "velmora/shell/setup.hpp"

int main(int argc, char** argv) {
  velmora::shell::DesktopPlatform platform;
  platform.make_gui = [] {
    return velmora::linux_gui::create_gtk_gui_backend({std::string(velmora::app_context::kIdentifier)});
  };
  platform.make_tray_host = velmora::linux_desktop::create_appindicator_tray_host;
  platform.make_url_opener = velmora::linux_desktop::create_gio_url_opener;
  platform.make_folder_picker = velmora::linux_desktop::create_gtk_folder_picker;
  platform.make_dialogs = velmora::linux_desktop::create_gtk_dialogs;
  platform.pretty_host_name = [] { return velmora::platform_linux::hostnamed_pretty_name(); };
  velmora::shell::desktop_main(argc, argv, platform);
}
