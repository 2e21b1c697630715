/*
 * Shows GTK's native file choosers and message dialogs without blocking, each reporting its result
 * once through a callback. The folder picker and the save dialog share one path: a heap
 * PendingPick holds the dialog's reference and the callback, and on_response releases both before
 * calling back. Message dialogs use a separate PendingMessage and an inline handler that destroys
 * the widget before reporting whether OK was chosen.
 */
#include <gtk/gtk.h>

#include <utility>

#include "velmora/platform_linux/desktop.hpp"

namespace velmora::linux_desktop {
namespace {

// One per open chooser: it holds the reference returned by gtk_file_chooser_native_new and the
// caller's callback until on_response frees it.
struct PendingPick {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::string>)> done;
};

// Any response other than accept, such as cancel or closing the chooser, reports an empty
// optional.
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
  // The callback is moved out first so it survives delete pick; it then runs only after the dialog
  // reference and the pick are released.
  auto done = std::move(pick->done);
  g_object_unref(pick->dialog);
  delete pick;
  done(std::move(folder));
}

class GtkFolderPicker final : public platform::FolderPicker {
 public:
  void pick_folder(std::function<void(std::optional<std::string>)> done) override {
    // No title, start folder, filters, proposed name or owner window.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    auto* pick = new PendingPick{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pick);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }
};

struct PendingMessage {
  std::function<void(bool)> done;
};

class GtkDialogs final : public platform::Dialogs {
 public:
  void save_file(const platform::SaveDialogOptions& options,
                 std::function<void(std::optional<std::string>)> done) override {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(), nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Example: "/home/u/report.txt" sets /home/u as the folder and proposes report.txt; a relative
    // "report.txt" only proposes the name; an existing directory becomes the current folder with
    // no name proposed.
    if (!options.default_path.empty()) {
      gchar* folder = g_path_get_dirname(options.default_path.c_str());
      gchar* name = g_path_get_basename(options.default_path.c_str());
      if (g_path_is_absolute(options.default_path.c_str()))
        gtk_file_chooser_set_current_folder(chooser, folder);
      if (g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
      else gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    }
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions are given without the dot, so "png" becomes the pattern "*.png".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    auto* pick = new PendingPick{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pick);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void message(const platform::MessageDialogOptions& options, std::function<void(bool)> done) override {
    // Any kind other than error or warning is shown as information.
    const GtkMessageType type = options.kind == platform::MessageKind::error     ? GTK_MESSAGE_ERROR
                                : options.kind == platform::MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                                 : GTK_MESSAGE_INFO;
    // Passing the text through "%s" keeps any percent signs in it from being read as format
    // directives.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_NONE, "%s", options.message.c_str());
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    if (options.with_cancel)
      gtk_dialog_add_button(GTK_DIALOG(dialog),
                            options.cancel_label.empty() ? "_Cancel" : options.cancel_label.c_str(),
                            GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.empty() ? "_OK" : options.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    // OK is the default response, so Enter accepts the dialog.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
    // The handler frees its PendingMessage and destroys the dialog before calling back; only OK
    // reports true, and Cancel or closing the window reports false.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* pending = static_cast<PendingMessage*>(data);
                       auto finish = std::move(pending->done);
                       delete pending;
                       gtk_widget_destroy(GTK_WIDGET(d));
                       finish(response == GTK_RESPONSE_OK);
                     }),
                     new PendingMessage{std::move(done)});
    gtk_widget_show(dialog);
  }
};

}  // namespace

std::unique_ptr<platform::Dialogs> create_gtk_dialogs() { return std::make_unique<GtkDialogs>(); }

std::unique_ptr<platform::FolderPicker> create_gtk_folder_picker() {
  return std::make_unique<GtkFolderPicker>();
}

}  // namespace velmora::linux_desktop
