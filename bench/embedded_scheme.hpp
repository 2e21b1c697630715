// The bare windows' velmora: scheme, served from the same embedded table as
// the shell's, with no shell in between. Header-only: each bench links
// velmora_app_context and WebKitGTK itself.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdint>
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

}  // namespace velmora::bench
