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
  ~LogindSleepInhibitor() override { g_clear_object(&bus_); }

  Status acquire() override {
    if (lock_.valid()) return success();
    if (!bus_) {
      GErrorHolder err;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err.error);
      if (!bus_) return fail("system bus unavailable: " + err.text());
    }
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
  GDBusConnection* bus_ = nullptr;
  platform::OwnedFd lock_;  // logind drops the inhibitor when this closes
};

}  // namespace

std::unique_ptr<platform::SleepInhibitor> make_logind_sleep_inhibitor() {
  return std::make_unique<LogindSleepInhibitor>();
}

}  // namespace velmora::platform_linux
