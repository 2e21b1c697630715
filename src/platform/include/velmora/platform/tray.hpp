// The notification-area icon with its menu.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmora/common/result.hpp"

namespace velmora::platform {

// One live menu item of the tray menu. Main thread only.
class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual Status set_text(const std::string& text) = 0;
};

struct TrayMenuEntry {
  std::string id;  // carried by menu events
  std::string label;
};

struct TrayIconSpec {
  std::string id;  // stable name for the desktop's tray host
  std::string tooltip;
  std::span<const std::uint8_t> icon_rgba;  // straight RGBA, rows top to bottom; must outlive the call
  int icon_width = 0;
  int icon_height = 0;
  bool icon_as_template = false;                             // monochrome glyph the host may recolour
  std::vector<TrayMenuEntry> items;                          // enabled, no accelerators, in this order
  std::function<void(const std::string& id)> on_menu_event;  // main thread
};

// Main thread only.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Creates the icon and its menu; the icon stays until the host is destroyed.
  // Returns the live items in the order given. A desktop without a tray host
  // is no error: the icon then simply is not shown.
  virtual Result<std::vector<std::shared_ptr<TrayMenuItem>>> create_tray(const TrayIconSpec& spec) = 0;
};

}  // namespace velmora::platform
