// The floor of frame_gui_bench's start-up figures: a bare WebKitGTK window
// loading the same page from the same embedded table, no shell. A program of
// its own, so that its exec maps only what such a window links, not the
// shell's libraries.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "embedded_scheme.hpp"

int main() {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  velmora::bench::register_embedded_scheme(context);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(
      content, "script-message-received::bench",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { ::_exit(0); }), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  WebKitUserScript* script = webkit_user_script_new(
      "window.addEventListener('load',function(){window.webkit.messageHandlers.bench.postMessage('loaded');});",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  velmora::bench::run_bare_window(context, content, "Velmora");
}
