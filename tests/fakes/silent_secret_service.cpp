// Owns org.freedesktop.secrets on the bus named by argv[1] and swallows every
// method call sent to it: the caller waits as it would for a keyring whose
// unlock prompt nobody answers. Prints "ready" once the name is owned.
//
// With "--prompt" it plays a keyring whose item is locked instead: it answers
// the calls up to an unlock prompt, then never reports the prompt's end and
// never answers its dismissal, the way a hung prompt looks to the caller.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool g_play_prompt = false;

constexpr const char* kLockedItem = "/org/freedesktop/secrets/collection/login/1";

// The reply body to `member` on `path` when playing a locked keyring;
// nullptr: no reply.
GVariant* prompt_reply(const char* member, const char* path) {
  const std::string m = member ? member : "";
  if (m == "GetAll" && g_strcmp0(path, kLockedItem) == 0) {
    // The item exists and is locked: callers that load it before unlocking see so.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "Locked", g_variant_new_boolean(TRUE));
    return g_variant_new("(a{sv})", &props);
  }
  if (m == "GetAll")
    return g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  if (m == "OpenSession")
    return g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1");
  if (m == "SearchItems") {
    const gchar* locked[] = {kLockedItem};
    return g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0), g_variant_new_objv(locked, 1));
  }
  if (m == "Unlock")
    return g_variant_new("(@aoo)", g_variant_new_objv(nullptr, 0), "/org/freedesktop/secrets/prompt/p1");
  if (m == "Prompt") return g_variant_new("()");
  return nullptr;  // Dismiss and the rest: silence
}

// Runs on GDBus's worker thread; sending a message from here is thread-safe.
GDBusMessage* swallow_calls(GDBusConnection* conn, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  if (g_play_prompt) {
    // Only the plain session, so the caller needs no key exchange.
    const char* algorithm = nullptr;
    GVariant* args = g_dbus_message_get_body(message);
    if (g_strcmp0(g_dbus_message_get_member(message), "OpenSession") == 0 && args &&
        g_variant_is_of_type(args, G_VARIANT_TYPE("(sv)")))
      g_variant_get_child(args, 0, "&s", &algorithm);
    if (algorithm && std::strcmp(algorithm, "plain") != 0) {
      GDBusMessage* reply = g_dbus_message_new_method_error_literal(
          message, "org.freedesktop.DBus.Error.NotSupported", "only plain sessions");
      g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
    } else if (GVariant* body =
                   prompt_reply(g_dbus_message_get_member(message), g_dbus_message_get_path(message))) {
      GDBusMessage* reply = g_dbus_message_new_method_reply(message);
      g_dbus_message_set_body(reply, body);
      g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
    }
  }
  g_object_unref(message);
  return nullptr;  // handled here: GDBus sends no error of its own
}

void on_acquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar* name, gpointer loop) {
  std::fprintf(stderr, "secrets_silent_service: could not own %s\n", name);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  g_play_prompt = argc == 3 && std::strcmp(argv[2], "--prompt") == 0;
  if (argc != 2 && !g_play_prompt) {
    std::fprintf(stderr, "usage: secrets_silent_service BUS-ADDRESS [--prompt]\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn) {
    std::fprintf(stderr, "secrets_silent_service: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  g_dbus_connection_add_filter(conn, swallow_calls, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  guint owner =
      g_bus_own_name_on_connection(conn, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   on_acquired, on_lost, loop, nullptr);
  g_main_loop_run(loop);  // until killed, or the name is lost
  g_bus_unown_name(owner);
  g_main_loop_unref(loop);
  g_object_unref(conn);
  return 1;
}
