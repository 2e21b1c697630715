#include <gdk/gdk.h>
#include <gio/gio.h>

#include "velmora/platform_linux/desktop.hpp"

namespace velmora::linux_desktop {
namespace {

class GioUrlOpener final : public platform::UrlOpener {
 public:
  Status open_uri(const std::string& uri) override {
    // The display's launch context carries the startup-notification id, so
    // the browser's window may take the focus.
    GdkDisplay* display = gdk_display_get_default();
    GAppLaunchContext* context =
        display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    if (context) g_object_unref(context);
    if (ok) return success();
    std::string message = error ? error->message : "could not open the link";
    if (error) g_error_free(error);
    return fail(message);
  }
};

}  // namespace

std::unique_ptr<platform::UrlOpener> create_gio_url_opener() { return std::make_unique<GioUrlOpener>(); }

}  // namespace velmora::linux_desktop
