#include "fake_logind.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::test {
namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

}  // namespace

struct FakeLogind::Impl {
  pid_t daemon = -1;
  std::string address;
  std::thread thread;
  GMainLoop* loop = nullptr;

  mutable std::mutex lock;
  std::condition_variable ready_cv;
  bool ready = false;
  std::string failure;
  int calls = 0;
  std::vector<std::string> args;
  int lock_read_end = -1;

  // Runs on the serve thread. The &s strings borrow from params and are copied into args before
  // the call returns; any method but Inhibit gets UnknownMethod.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "Inhibit") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "no");
      return;
    }
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    // O_CLOEXEC keeps both ends out of any program exec'd later, so no stray copy of the write end
    // holds the pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    {
      std::lock_guard l(self->lock);
      ++self->calls;
      self->args = {what, who, why, mode};
      // Only the newest lock is watched: the previous read end is closed and replaced.
      if (self->lock_read_end >= 0) close(self->lock_read_end);
      self->lock_read_end = fds[0];
    }
    GUnixFDList* list = g_unix_fd_list_new();
    const int index = g_unix_fd_list_append(list, fds[1], nullptr);  // appends a duplicate
    // The fd list holds its own duplicate, so once the reply is sent and the list released, the
    // caller's copy is the only open write end.
    close(fds[1]);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
    g_object_unref(list);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // Making the new context thread-default ties the connection's dispatch to the loop this thread
    // runs.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Static so the table outlives the object registration.
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    if (conn) {
      g_dbus_connection_register_object(conn, "/org/freedesktop/login1", node->interfaces[0], &vtable, this,
                                        nullptr, &error);
    }
    if (conn && !error) {
      GVariant* owned = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &error);
      if (owned) g_variant_unref(owned);
    }
    // The loop exists before ready is set, so once start has returned successfully ~Impl has a
    // loop to quit.
    loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard l(lock);
      if (error) failure = error->message;
      else if (!conn) failure = "no connection";
      // ready is set on failure too, so start learns of it at once instead of waiting out its
      // timeout.
      ready = true;
    }
    ready_cv.notify_all();
    if (failure.empty()) g_main_loop_run(loop);
    g_clear_error(&error);
    if (conn) g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_clear_object(&conn);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // The loop is quit and the thread joined first, so on_call cannot run during teardown; then the
  // daemon is killed and reaped.
  ~Impl() {
    if (thread.joinable()) {
      g_main_loop_quit(loop);
      thread.join();
    }
    if (daemon > 0) {
      kill(daemon, SIGKILL);
      waitpid(daemon, nullptr, 0);
    }
    if (lock_read_end >= 0) close(lock_read_end);
  }
};

std::unique_ptr<FakeLogind> FakeLogind::start(std::string& why) {
  auto impl = std::make_unique<Impl>();
  int out[2];
  if (pipe(out) != 0) {
    why = "pipe failed";
    return nullptr;
  }
  impl->daemon = fork();
  if (impl->daemon == 0) {
    // The child's write end becomes descriptor 3, the one --print-address=3 names. If exec fails,
    // _exit closes it unwritten and the parent reads an empty address.
    dup2(out[1], 3);
    close(out[0]);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 once the child exits.
  close(out[1]);
  // The daemon prints its address and a line feed once it listens.
  std::string address;
  char c;
  // Each byte may take up to 5000 ms; a timeout, end of file or error stops the loop early, and
  // the line feed is not kept.
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, 5000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') address += c;
  close(out[0]);
  // Returning here destroys impl, whose destructor kills and reaps the daemon.
  if (address.empty()) {
    why = "dbus-daemon did not start";
    return nullptr;
  }
  impl->address = address;
  // The raw pointer stays valid because Impl is owned until its destructor has joined this thread.
  impl->thread = std::thread([raw = impl.get()] { raw->serve(); });
  std::unique_lock l(impl->lock);
  // Waits at most 10 seconds for serve to set ready.
  impl->ready_cv.wait_for(l, std::chrono::seconds(10), [&] { return impl->ready; });
  if (!impl->ready || !impl->failure.empty()) {
    why = impl->ready ? impl->failure : "fake logind did not come up";
    l.unlock();
    return nullptr;
  }
  l.unlock();
  return std::unique_ptr<FakeLogind>(new FakeLogind(std::move(impl)));
}

FakeLogind::FakeLogind(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeLogind::~FakeLogind() = default;

const std::string& FakeLogind::address() const { return impl_->address; }

int FakeLogind::inhibit_calls() const {
  std::lock_guard l(impl_->lock);
  return impl_->calls;
}

std::vector<std::string> FakeLogind::last_arguments() const {
  std::lock_guard l(impl_->lock);
  return impl_->args;
}

bool FakeLogind::last_lock_held() const {
  std::lock_guard l(impl_->lock);
  if (impl_->lock_read_end < 0) return false;
  // Every write end closed: the pipe reports end of file (POLLHUP).
  pollfd p{impl_->lock_read_end, POLLIN, 0};
  // A timeout of 0 makes this a check, not a wait: 0 means no event, so some write end is still
  // open; POLLHUP or an error both read as released.
  return poll(&p, 1, 0) == 0;
}

}  // namespace velmora::test
