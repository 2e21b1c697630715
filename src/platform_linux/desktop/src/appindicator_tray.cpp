#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "appindicator_library.hpp"
#include "velmora/common/log.hpp"
#include "velmora/platform_linux/desktop.hpp"

namespace velmora::linux_desktop {
namespace {

class GtkTrayItem final : public platform::TrayMenuItem {
 public:
  explicit GtkTrayItem(GtkWidget* item) : item_(GTK_MENU_ITEM(g_object_ref_sink(item))) {}
  ~GtkTrayItem() override { g_object_unref(item_); }
  Status set_text(const std::string& text) override {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
      return fail("the label is not UTF-8");
    gtk_menu_item_set_label(item_, text.c_str());
    return success();
  }

 private:
  GtkMenuItem* item_;
};

struct MenuHandler {
  std::string id;
  std::function<void(const std::string&)>* on_event;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* handler = static_cast<MenuHandler*>(data);
  if (*handler->on_event) (*handler->on_event)(handler->id);
}

void free_handler(gpointer data, GClosure*) { delete static_cast<MenuHandler*>(data); }

// A template icon is a shape in black that macOS recolours for its menu bar.
// Linux panels are dark or light and most hosts recolour nothing, so the
// shape is drawn in the light grey of symbolic icons inside a dark outline:
// one edge shows on any panel.
std::vector<std::uint8_t> panel_ready_pixels(std::span<const std::uint8_t> rgba, int width, int height) {
  std::vector<std::uint8_t> out(rgba.size(), 0);
  auto alpha = [&](int x, int y) -> std::uint8_t {
    return x < 0 || y < 0 || x >= width || y >= height
               ? 0
               : rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3];
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * width + x) * 4];
      if (const std::uint8_t a = alpha(x, y); a > 0) {
        p[0] = p[1] = p[2] = 0xBE;
        p[3] = a;
        continue;
      }
      bool edge = false;
      for (int dy = -1; dy <= 1 && !edge; ++dy)
        for (int dx = -1; dx <= 1 && !edge; ++dx) edge = alpha(x + dx, y + dy) > 0;
      if (edge) {
        p[0] = p[1] = p[2] = 0x24;
        p[3] = 0xD0;
      }
    }
  }
  return out;
}

class AppIndicatorTrayHost final : public platform::TrayHost {
 public:
  ~AppIndicatorTrayHost() override {
    if (pending_) g_source_remove(pending_);
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
  }

  Result<std::vector<std::shared_ptr<platform::TrayMenuItem>>> create_tray(
      const platform::TrayIconSpec& spec) override {
    if (menu_) return fail("the tray icon exists already");
    if (spec.icon_width <= 0 || spec.icon_height <= 0 ||
        spec.icon_rgba.size() != static_cast<std::size_t>(spec.icon_width) * spec.icon_height * 4)
      return fail("the tray icon image has the wrong size");
    on_event_ = spec.on_menu_event;

    // StatusNotifier hosts load icons by name or path, and may reload them at
    // any time, so the compiled-in image goes to a file that outlives us. One
    // fixed per-user folder (the runtime folder, else the cache folder) keeps
    // a process that ends without unwinding from leaving a folder behind.
    icon_dir_ = std::string(g_get_user_runtime_dir()) + "/velmora-tray";
    if (g_mkdir_with_parents(icon_dir_.c_str(), 0700) != 0)
      return fail("could not prepare the tray icon: " + std::string(g_strerror(errno)));
    const std::string icon_path = icon_dir_ + "/velmora-tray.png";
    std::vector<std::uint8_t> pixels(spec.icon_rgba.begin(), spec.icon_rgba.end());
    if (spec.icon_as_template) pixels = panel_ready_pixels(spec.icon_rgba, spec.icon_width, spec.icon_height);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_width,
                                                 spec.icon_height, spec.icon_width * 4, nullptr, nullptr);
    // Written beside the icon and renamed over it, so a host never reads a
    // half-written file while another instance (a test) writes the same one.
    const std::string staged_path = icon_path + "." + std::to_string(getpid()) + ".part";
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, staged_path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved || g_rename(staged_path.c_str(), icon_path.c_str()) != 0) {
      std::string message =
          "could not write the tray icon: " + std::string(error ? error->message : g_strerror(errno));
      if (error) g_error_free(error);
      g_remove(staged_path.c_str());
      return fail(message);
    }

    menu_ = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    std::vector<std::shared_ptr<platform::TrayMenuItem>> items;
    for (const auto& entry : spec.items) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new MenuHandler{entry.id, &on_event_},
                            free_handler, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      items.push_back(std::make_shared<GtkTrayItem>(item));
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));

    // The indicator itself comes once the loop has run the window's own
    // start (its page load is an earlier idle): opening AppIndicator and
    // registering on the session bus hold the main thread for tens of
    // milliseconds, which the web process's start-up now overlaps.
    id_ = spec.id;
    tooltip_ = spec.tooltip;
    pending_ = g_idle_add_full(G_PRIORITY_LOW, &AppIndicatorTrayHost::show_indicator, this, nullptr);
    return items;
  }

 private:
  static gboolean show_indicator(gpointer data) {
    auto* self = static_cast<AppIndicatorTrayHost*>(data);
    self->pending_ = 0;
    self->indicator_ =
        app_indicator_new_with_path(self->id_.c_str(), "velmora-tray",
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, self->icon_dir_.c_str());
    if (!self->indicator_) {
      log_line(appindicator_library().failure("[velmora] could not create the tray icon"));
      return G_SOURCE_REMOVE;
    }
    // StatusNotifierItem has no tooltip of its own here; hosts show the title.
    app_indicator_set_title(self->indicator_, self->tooltip_.c_str());
    app_indicator_set_icon_full(self->indicator_, "velmora-tray", self->tooltip_.c_str());
    app_indicator_set_menu(self->indicator_, self->menu_);
    app_indicator_set_status(self->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return G_SOURCE_REMOVE;
  }

  guint pending_ = 0;
  std::string id_, tooltip_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::string icon_dir_;
  std::function<void(const std::string&)> on_event_;
};

}  // namespace

std::unique_ptr<platform::TrayHost> create_appindicator_tray_host() {
  return std::make_unique<AppIndicatorTrayHost>();
}

}  // namespace velmora::linux_desktop
