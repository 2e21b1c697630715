#include "velmora/platform_linux/logind_sleep_inhibitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <string>

#include "velmora/platform/process.hpp"

namespace velmora::platform_linux {
namespace {

// A blocked or absent logind must not hold the keep-awake thread (and with it
// the main thread joining it) for long.
constexpr int kCallTimeoutMs = 5000;

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() { g_clear_error(&error); }
  std::string text() const { return error ? error->message : "unknown error"; }
};

template <class T>
struct GObjectHolder {
  T* ptr = nullptr;
  ~GObjectHolder() { g_clear_object(&ptr); }
};

class LogindSleepInhibitor final : public platform::SleepInhibitor {
 public:
  ~LogindSleepInhibitor() override {
    lock_.reset();
    if (bus_) g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_clear_object(&bus_);
  }

  Status acquire() override {
    if (lock_.valid()) return success();
    if (bus_ && g_dbus_connection_is_closed(bus_)) g_clear_object(&bus_);  // the bus restarted
    if (!bus_) VELMORA_TRY(connect());
    GErrorHolder err;
    GObjectHolder<GUnixFDList> fds;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", "sleep", "Velmora", "Keep-awake is on", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds.ptr, nullptr,
        &err.error);
    if (!reply) return fail(err.text());
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (!fds.ptr) return fail("logind returned no inhibitor descriptor");
    GErrorHolder get_err;
    // g_unix_fd_list_get returns a duplicate we own; the list closes its own.
    int fd = g_unix_fd_list_get(fds.ptr, index, &get_err.error);
    if (fd < 0) return fail(get_err.text());
    lock_ = platform::OwnedFd(fd);
    return success();
  }

  void release() override { lock_.reset(); }

 private:
  // A private connection rather than GIO's shared system-bus singleton: the
  // singleton ends the whole process when the bus goes away, and a keep-awake
  // helper must not take the desktop down with a restarting bus.
  Status connect() {
    GErrorHolder err;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err.error);
    if (!address) return fail("system bus unavailable: " + err.text());
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.error);
    g_free(address);
    if (!bus_) return fail("system bus unavailable: " + err.text());
    return success();
  }

  GDBusConnection* bus_ = nullptr;
  platform::OwnedFd lock_;  // logind drops the inhibitor when this closes
};

}  // namespace

std::unique_ptr<platform::SleepInhibitor> make_logind_sleep_inhibitor() {
  return std::make_unique<LogindSleepInhibitor>();
}

}  // namespace velmora::platform_linux
