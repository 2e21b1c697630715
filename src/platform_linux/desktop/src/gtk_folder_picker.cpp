#include <gtk/gtk.h>

#include <utility>

#include "velmora/platform_linux/desktop.hpp"

namespace velmora::linux_desktop {
namespace {

struct PendingPick {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pick = static_cast<PendingPick*>(data);
  std::optional<std::string> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      // The path as the desktop displays it: bytes that are not UTF-8 in the
      // file-name encoding become U+FFFD.
      gchar* display = g_filename_display_name(name);
      folder = display;
      g_free(display);
      g_free(name);
    }
  }
  auto done = std::move(pick->done);
  g_object_unref(pick->dialog);
  delete pick;
  done(std::move(folder));
}

class GtkFolderPicker final : public platform::FolderPicker {
 public:
  void pick_folder(std::function<void(std::optional<std::string>)> done) override {
    // No title, start folder, filters, proposed name or owner window.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    auto* pick = new PendingPick{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pick);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }
};

}  // namespace

std::unique_ptr<platform::FolderPicker> create_gtk_folder_picker() { return std::make_unique<GtkFolderPicker>(); }

}  // namespace velmora::linux_desktop
