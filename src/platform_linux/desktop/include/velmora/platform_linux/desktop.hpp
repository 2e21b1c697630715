// Linux implementations of the desktop hand-offs. Create and use them on the
// GTK main thread, after GTK is initialised.
#pragma once

#include <memory>

#include "velmora/platform/folder_picker.hpp"
#include "velmora/platform/tray.hpp"
#include "velmora/platform/url_opener.hpp"

namespace velmora::linux_desktop {

// g_app_info_launch_default_for_uri with the display's launch context.
std::unique_ptr<platform::UrlOpener> create_gio_url_opener();

// GtkFileChooserNative in folder mode: the desktop portal where one runs,
// else GTK's own dialog.
std::unique_ptr<platform::FolderPicker> create_gtk_folder_picker();

// Save dialogs (GtkFileChooserNative, so portals where they run) and
// message dialogs (GtkMessageDialog).
std::unique_ptr<platform::Dialogs> create_gtk_dialogs();

// An AppIndicator (StatusNotifierItem). Without a tray host (a bare X server,
// GNOME without the extension) the icon is simply not shown. create_tray
// returns the menu at once; the indicator follows once the main loop has run
// what was queued before it (the window's page load), and a failure there
// is logged: the shell runs on without its icon.
std::unique_ptr<platform::TrayHost> create_appindicator_tray_host();

}  // namespace velmora::linux_desktop
