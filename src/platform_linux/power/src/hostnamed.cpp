/*
 * Reads hostnamed's pretty host name over a private system-bus connection, driven on a private
 * main context that this thread pushes for the duration. An async connect hands over to
 * on_connected, which issues the property Get; on_reply or a failure sets the shared Query's done
 * flag. A timer cancels the one shared cancellable, so whichever step is pending then fails and
 * ends the wait.
 */
#include "velmora/platform_linux/hostnamed.hpp"

#include <gio/gio.h>

namespace velmora::platform_linux {
namespace {

// Shared by both callbacks and the waiting loop; done is set once, by whichever step ends the
// chain.
struct Query {
  GCancellable* cancel = nullptr;
  GDBusConnection* bus = nullptr;
  std::optional<std::string> name;
  bool done = false;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* q = static_cast<Query*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A value that is not a string, or an empty one, leaves name unset, so the caller gets
    // nullopt.
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      const char* text = g_variant_get_string(value, nullptr);
      if (text && text[0]) q->name = text;
    }
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }
  q->done = true;
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* q = static_cast<Query*>(data);
  q->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (!q->bus) {
    q->done = true;
    return;
  }
  // The -1 timeout leaves the bound to the shared cancellable, which the timer cancels.
  g_dbus_connection_call(q->bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.hostname1", "PrettyHostname"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, q->cancel, on_reply, q);
}

}  // namespace

std::optional<std::string> hostnamed_pretty_name(int timeout_ms) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return std::nullopt;
  // A private context and connection: GIO's shared system-bus singleton ends
  // the process when the bus goes away, and the one deadline covers
  // connecting, authenticating and the call, which the sync calls cannot.
  GMainContext* context = g_main_context_new();
  // Pushed before the async calls so their callbacks dispatch on this context, which only the loop
  // below iterates.
  g_main_context_push_thread_default(context);
  Query q;
  q.cancel = g_cancellable_new();
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
  g_source_set_callback(
      timer,
      [](gpointer c) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      q.cancel, nullptr);
  g_source_attach(timer, context);
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, q.cancel, on_connected, &q);
  g_free(address);
  // Cancelling makes the pending step finish with an error, so this ends.
  while (!q.done) g_main_context_iteration(context, TRUE);
  // Removed before the cancellable it points to is released, so it cannot fire afterwards.
  g_source_destroy(timer);
  g_source_unref(timer);
  if (q.bus) {
    g_dbus_connection_close_sync(q.bus, nullptr, nullptr);
    g_object_unref(q.bus);
  }
  g_object_unref(q.cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return q.name;
}

}  // namespace velmora::platform_linux
