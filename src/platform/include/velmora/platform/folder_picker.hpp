// The system's folder chooser (portal-backed where a portal exists), and the
// save and message dialogs the page's dialog module asks for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;  // a folder, a file name, or both; may be empty
  std::vector<FileFilter> filters;
};

enum class MessageKind { info, warning, error };

struct MessageDialogOptions {
  std::string title, message;
  MessageKind kind = MessageKind::info;
  bool with_cancel = false;            // OK and Cancel instead of OK alone
  std::string ok_label, cancel_label;  // empty: the toolkit's own
};

// Main thread only. Each shows its dialog and returns at once; `done` runs
// once on the main thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path as display text, or nullopt on cancel.
  virtual void save_file(const SaveDialogOptions& options,
                         std::function<void(std::optional<std::string>)> done) = 0;
  // True when the user pressed OK.
  virtual void message(const MessageDialogOptions& options, std::function<void(bool)> done) = 0;
};

}  // namespace velmora::platform
