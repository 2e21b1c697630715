// libayatana-appindicator, opened when the tray icon is made rather than at
// exec: with it come dbusmenu and the indicator libraries, none of which
// the window's first frame needs. Without it app_indicator_new_with_path
// returns null and the tray host reports that it could not make the icon.
#include <libayatana-appindicator/app-indicator.h>

#include "appindicator_library.hpp"

namespace {

velmora::LazyLibrary& appindicator() {
  // Never destroyed (see LazyLibrary).
  static velmora::LazyLibrary& library = *new velmora::LazyLibrary(
      "libayatana-appindicator3.so.1",
      {"app_indicator_new_with_path", "app_indicator_set_title", "app_indicator_set_icon_full",
       "app_indicator_set_menu", "app_indicator_set_status"});
  return library;
}

}  // namespace

velmora::LazyLibrary& velmora::appindicator_library() { return appindicator(); }

// Hidden, so that only this executable's own calls bind to them (see LazyLibrary).
#pragma GCC visibility push(hidden)
extern "C" {

AppIndicator* app_indicator_new_with_path(const gchar* id, const gchar* icon_name,
                                          AppIndicatorCategory category, const gchar* icon_theme_path) {
  return appindicator().call<app_indicator_new_with_path>("app_indicator_new_with_path", id, icon_name,
                                                          category, icon_theme_path);
}

void app_indicator_set_title(AppIndicator* self, const gchar* title) {
  appindicator().call<app_indicator_set_title>("app_indicator_set_title", self, title);
}

void app_indicator_set_icon_full(AppIndicator* self, const gchar* icon_name, const gchar* icon_desc) {
  appindicator().call<app_indicator_set_icon_full>("app_indicator_set_icon_full", self, icon_name, icon_desc);
}

void app_indicator_set_menu(AppIndicator* self, GtkMenu* menu) {
  appindicator().call<app_indicator_set_menu>("app_indicator_set_menu", self, menu);
}

void app_indicator_set_status(AppIndicator* self, AppIndicatorStatus status) {
  appindicator().call<app_indicator_set_status>("app_indicator_set_status", self, status);
}

}  // extern "C"
#pragma GCC visibility pop
