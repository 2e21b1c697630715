// The system's folder chooser (portal-backed where a portal exists).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velmora::platform {

// Main thread only.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows a folder chooser without a title, start folder or owner window and
  // returns at once. `done` runs once on the main thread with the chosen
  // folder as display text (invalid bytes as U+FFFD), or nullopt on cancel.
  virtual void pick_folder(std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace velmora::platform
