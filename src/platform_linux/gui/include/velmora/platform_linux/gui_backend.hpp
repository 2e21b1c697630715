// The GTK 3 / WebKitGTK implementation of platform::GuiBackend. Create it on
// the thread that will run the event loop (the main thread).
#pragma once

#include <memory>
#include <string>

#include "velmora/common/result.hpp"
#include "velmora/platform/gui.hpp"

namespace velmora::linux_gui {

struct GtkBackendOptions {
  // Names the webviews' data and cache folders under $XDG_DATA_HOME and
  // $XDG_CACHE_HOME (local storage, cookies, cache).
  std::string identifier;
};

// Initialises GTK; fails when no display can be opened. Before that it sets
// WEBKIT_DISABLE_DMABUF_RENDERER=1 unless the user set it (see the .cpp).
Result<std::unique_ptr<platform::GuiBackend>> create_gtk_gui_backend(const GtkBackendOptions& options);

}  // namespace velmora::linux_gui
