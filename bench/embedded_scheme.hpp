// The benches' bare windows: the velmora: scheme served from the same
// embedded table as the shell's, and a window of the shell's size loading
// the page, with no shell in between. Header-only: each bench links
// velmora_app_context and WebKitGTK itself.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "velmora/app_context/asset_protocol.hpp"

namespace velmora::bench {

inline void register_embedded_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(
      context, "velmora",
      [](WebKitURISchemeRequest* request, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(request);
        auto served = app_context::serve_asset(app_context::embedded_frontend_assets(), path);
        if (!served) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        auto* body = new std::vector<std::uint8_t>(std::move(served->body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
            body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                         served->content_type.c_str());
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "velmora");
}

// Shows the page in a window (titled `title` unless null) and runs the loop;
// the page's scripts end the process.
[[noreturn]] inline void run_bare_window(WebKitWebContext* context, WebKitUserContentManager* content,
                                         const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (title) gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 900);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "velmora://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  std::_Exit(1);
}

}  // namespace velmora::bench
