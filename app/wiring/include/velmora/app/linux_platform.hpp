// The one place that chooses the Linux implementations of the platform
// services: the executable, the end-to-end tests and the benchmarks start the
// shell through it.
#pragma once

#include "velmora/shell/setup.hpp"

namespace velmora::app {

// GTK/WebKitGTK window system, AppIndicator tray, GIO link launcher, GTK
// folder chooser and dialogs, systemd-hostnamed's pretty name, fork/exec
// launcher, logind sleep inhibitor, PulseAudio, Secret Service and the
// Unix-socket single-instance guard. A caller may wrap or replace any factory
// before handing it to `desktop_main`.
shell::DesktopPlatform linux_desktop_platform();

}  // namespace velmora::app
