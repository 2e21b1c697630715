#include "velmora/platform_linux/gui_backend.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "velmora/common/json.hpp"

namespace velmora::linux_gui {
namespace {

// Owns one GObject reference.
template <class T>
struct GObjectRef {
  T* ptr = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* p) : ptr(p) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (ptr) g_object_unref(ptr);
  }
  T* get() const { return ptr; }
};

// Runs `work` on the main thread. The one way other threads reach GTK.
void invoke_on_main(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The GtkWindowImpl of a webview, kept on the view for its IPC requests.
constexpr const char* kWindowKey = "velmora-window";

bool has_app_origin(const char* uri, const std::string& app_origin) {
  if (!uri) return false;
  const std::string_view u(uri);
  return u.size() > app_origin.size() && u.substr(0, app_origin.size()) == app_origin &&
         u[app_origin.size()] == '/';
}

// Answers a request of the page with `text` (JSON).
void respond(WebKitURISchemeRequest* request, const std::string& text, const std::string& allow_origin) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectRef<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(text.size())));
  webkit_uri_scheme_response_set_content_type(reply.get(), "application/json");
  webkit_uri_scheme_response_set_status(reply.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!allow_origin.empty())
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes it
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

class GtkBackend;

class GtkWindowImpl final : public platform::Window {
 public:
  GtkWindowImpl(GtkBackend& backend, const platform::WindowOptions& options);
  ~GtkWindowImpl() override {
    // The view may outlive the window (a pending load holds it): its IPC
    // requests then find no window and are refused.
    if (view_) g_object_set_data(G_OBJECT(view_), kWindowKey, nullptr);
    if (waiting_) answer_scripts({});
    if (window_) gtk_widget_destroy(window_);
  }

  const std::string& label() const override { return label_; }
  std::string title() const override {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return t ? t : "";
  }
  bool is_visible() const override { return gtk_widget_get_visible(window_); }
  void show() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void hide() override { gtk_widget_hide(window_); }
  void set_focus() override { gtk_window_present(GTK_WINDOW(window_)); }
  void activate(const std::string& token) override {
    // GTK hands the token to the window manager (xdg-activation on Wayland,
    // the startup id's timestamp on X11) and presents the window with it.
    gtk_window_set_startup_id(GTK_WINDOW(window_), token.c_str());
    gtk_window_present(GTK_WINDOW(window_));
  }
  void unminimize() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
  bool toggle_maximize() override {
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
    else gtk_window_maximize(GTK_WINDOW(window_));
    return true;
  }
  bool begin_move_drag() override {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gdk_window || !pointer) return false;
    gint root_x = 0, root_y = 0;
    gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, root_x, root_y, GDK_CURRENT_TIME);
    return true;
  }
  std::optional<platform::WindowInfo> info() const override;
  // Into the page's standing request once its bridge has made one:
  // evaluating from here would make WebKit build a JavaScriptCore value for
  // the result in this process, and with it a heap that keeps waking it.
  void evaluate_script(const std::string& script) override {
    if (waiting_) answer_scripts({script});
    else if (bridge_seen_) queued_.push_back(script);
    else
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  }
  // The page's bridge waits for scripts; a newer request replaces an older one.
  void wait_for_scripts(WebKitURISchemeRequest* request) {
    if (waiting_) answer_scripts({});
    waiting_ = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    bridge_seen_ = true;
    if (!queued_.empty()) answer_scripts(std::exchange(queued_, {}));
  }
  void set_close_request_handler(std::function<bool()> handler) override {
    close_handler_ = std::move(handler);
  }

  WebKitWebView* view() const { return view_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    return w->close_handler_ && w->close_handler_() ? TRUE : FALSE;
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  // A new document has its own bridge (or none): what waited was the old one's.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (w->waiting_) w->answer_scripts({});
    w->queued_.clear();
    w->bridge_seen_ = false;
  }
  void answer_scripts(const std::vector<std::string>& scripts) {
    json::Array texts(scripts.begin(), scripts.end());
    respond(waiting_, json::write(json::Value(std::move(texts))), "");
    g_object_unref(std::exchange(waiting_, nullptr));
  }

  GtkBackend& backend_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<bool()> close_handler_;
  WebKitURISchemeRequest* waiting_ = nullptr;  // the bridge's standing request
  std::vector<std::string> queued_;            // scripts while none waits
  bool bridge_seen_ = false;                   // in the current document
};

class GtkBackend final : public platform::GuiBackend {
 public:
  explicit GtkBackend(const GtkBackendOptions& options) {
    const std::filesystem::path data = g_get_user_data_dir(), cache = g_get_user_cache_dir();
    const std::string id = options.identifier.empty() ? "velmora" : options.identifier;
    manager_.ptr = webkit_website_data_manager_new("base-data-directory", (data / id).c_str(),
                                                   "base-cache-directory", (cache / id).c_str(), nullptr);
    context_.ptr = webkit_web_context_new_with_website_data_manager(manager_.get());
  }

  void register_scheme(const std::string& scheme, std::string app_origin,
                       platform::SchemeHandler handler) override {
    app_origin_ = std::move(app_origin);
    scheme_handler_ = std::move(handler);
    webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &GtkBackend::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  void set_ipc_handler(const std::string& name, platform::IpcHandler handler) override {
    ipc_name_ = name;
    ipc_handler_ = std::move(handler);
  }

  void set_external_link_handler(platform::ExternalLinkHandler handler) override {
    link_handler_ = std::move(handler);
  }
  const platform::ExternalLinkHandler& link_handler() const { return link_handler_; }

  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowOptions& options) override {
    return std::shared_ptr<platform::Window>(std::make_shared<GtkWindowImpl>(*this, options));
  }

  void run(std::function<void()> on_ready) override {
    auto* heap = new std::function<void()>(std::move(on_ready));
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    gtk_main();
  }

  void quit() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void dispatch(std::function<void()> work) override { invoke_on_main(std::move(work)); }

  Status set_clipboard_text(const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("no clipboard is available");
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return success();
  }

  void on_termination_signal(std::function<void()> handler) override {
    signal_handler_ = std::move(handler);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
      g_unix_signal_add(
          sig,
          [](gpointer self) -> gboolean {
            auto* b = static_cast<GtkBackend*>(self);
            if (b->signal_handler_) b->signal_handler_();
            return G_SOURCE_CONTINUE;
          },
          this);
  }

  std::string toolkit_version() const override {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
           "." + std::to_string(webkit_get_micro_version());
  }

  WebKitWebContext* web_context() const { return context_.get(); }
  const std::string& app_origin() const { return app_origin_; }
  // <app origin>/<IPC name>, where the page posts its calls.
  bool is_ipc_url(std::string_view uri) const {
    return !ipc_name_.empty() && uri.size() == app_origin_.size() + 1 + ipc_name_.size() &&
           uri.starts_with(app_origin_) && uri[app_origin_.size()] == '/' && uri.ends_with(ipc_name_);
  }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    if (backend->is_ipc_request(request)) {
      backend->on_ipc_request(request);
      return;
    }
    if (backend->is_scripts_request(request)) {
      backend->on_scripts_request(request);
      return;
    }
    // The path as written in the URL (still percent-encoded), without query
    // or fragment; the asset protocol decodes it.
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string path;
    if (uri.starts_with(backend->app_origin_)) {
      path = std::string(uri.substr(backend->app_origin_.size()));
      path = path.substr(0, path.find_first_of("?#"));
    }
    auto response = backend->scheme_handler_ ? backend->scheme_handler_(path)
                                             : Result<platform::SchemeResponse>(fail("no scheme handler"));
    if (!response) {
      GError* error =
          g_error_new_literal(g_quark_from_static_string("velmora-scheme"), 404, response.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(response->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
        body);
    GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    const gsize size = g_bytes_get_size(bytes);
    g_bytes_unref(bytes);
    GObjectRef<WebKitURISchemeResponse> reply(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_content_type(reply.get(), response->content_type.c_str());
    webkit_uri_scheme_response_set_status(reply.get(), 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
  }

  // The page's calls come as POSTs to our own scheme, not as script
  // messages: a script message makes WebKit build a JavaScriptCore value in
  // this process, and with it a heap whose collector and scavenger then wake
  // the process for as long as it runs.
  bool is_ipc_request(WebKitURISchemeRequest* request) const {
    return g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "POST") == 0 &&
           is_ipc_url(webkit_uri_scheme_request_get_uri(request));
  }

  // <IPC URL>/events: the bridge's standing request for what the shell
  // runs in the page.
  bool is_scripts_request(WebKitURISchemeRequest* request) const {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    return g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "POST") == 0 &&
           uri.ends_with("/events") && is_ipc_url(uri.substr(0, uri.size() - 7));
  }

  // The front end's own top document only; any other caller is refused, and
  // its scripts keep coming the old way.
  void on_scripts_request(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto* window =
        view ? static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(view), kWindowKey)) : nullptr;
    if (!window || !from_app_origin(request, view)) {
      finish_with_error(request, 403, "only the application's page receives its scripts");
      return;
    }
    window->wait_for_scripts(request);
  }

  // WebKit sends no Origin with a same-origin request; a request from
  // any other origin (a sandboxed or data: frame: "null") carries it.
  bool from_app_origin(WebKitURISchemeRequest* request, WebKitWebView* view) const {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return (!origin || origin == app_origin_) && has_app_origin(webkit_web_view_get_uri(view), app_origin_);
  }

  // The page's side is the core page script (`invoke`); the body is the
  // message text, the response body the reply text. Only a call from the
  // application's own origin under a top document of that origin counts as
  // the front end's; the command checks refuse every other caller, with the
  // same replies as ever.
  void on_ipc_request(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto* window =
        view ? static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(view), kWindowKey)) : nullptr;
    if (!window) {
      finish_with_error(request, 403, "no window of this application sent the request");
      return;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const bool app_origin = from_app_origin(request, view);
    std::string message;
    if (GObjectRef<GInputStream> body(webkit_uri_scheme_request_get_http_body(request)); body.get()) {
      char chunk[16384];
      gssize got = 0;
      while ((got = g_input_stream_read(body.get(), chunk, sizeof chunk, nullptr, nullptr)) > 0)
        message.append(chunk, static_cast<std::size_t>(got));
      if (got < 0) message.clear();  // answered as an invalid message
    }
    g_object_ref(request);
    // A caller of another origin may read its (refusing) reply, as it could
    // read a script message's.
    auto answer = [request, allow = std::string(origin ? origin : "")](std::string reply_text) {
      invoke_on_main([request, allow, reply_text = std::move(reply_text)] {
        respond(request, reply_text, allow);
        g_object_unref(request);
      });
    };
    if (!ipc_handler_) {
      answer("{\"ok\":false,\"error\":\"IPC bridge is unavailable\"}");
      return;
    }
    ipc_handler_(window->label(), app_origin, std::move(message), std::move(answer));
  }

  static void finish_with_error(WebKitURISchemeRequest* request, int code, const char* text) {
    GError* error = g_error_new_literal(g_quark_from_static_string("velmora-scheme"), code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  GObjectRef<WebKitWebsiteDataManager> manager_;
  GObjectRef<WebKitWebContext> context_;
  std::string app_origin_;
  platform::SchemeHandler scheme_handler_;
  std::string ipc_name_;
  platform::IpcHandler ipc_handler_;
  platform::ExternalLinkHandler link_handler_;
  std::function<void()> signal_handler_;
};

GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, const platform::WindowOptions& options)
    : backend_(backend), label_(options.label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [content](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  if (!options.init_script.empty()) add_script(options.init_script);
  for (const auto& s : options.page_scripts) add_script(s);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.web_context(),
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  g_object_set_data(G_OBJECT(view_), kWindowKey, this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!options.icon_rgba.empty() &&
      options.icon_rgba.size() == static_cast<std::size_t>(options.icon_width) * options.icon_height * 4) {
    GBytes* pixels = g_bytes_new(options.icon_rgba.data(), options.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, options.icon_width,
                                                options.icon_height, options.icon_width * 4);
    g_bytes_unref(pixels);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Shown first, loaded after: starting the page (web and network processes)
  // before the map request is flushed kept the window from appearing for a
  // noticeable while. The idle runs after the first frame's layout and paint.
  gtk_widget_show_all(window_);
  gdk_display_flush(gtk_widget_get_display(window_));
  struct Load {
    WebKitWebView* view;
    std::string url;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* load = static_cast<Load*>(data);
        // A window destroyed before this ran has taken its view out.
        if (gtk_widget_get_parent(GTK_WIDGET(load->view)))
          webkit_web_view_load_uri(load->view, load->url.c_str());
        return G_SOURCE_REMOVE;
      },
      new Load{WEBKIT_WEB_VIEW(g_object_ref(view_)), options.url},
      [](gpointer data) {
        auto* load = static_cast<Load*>(data);
        g_object_unref(load->view);
        delete load;
      });
}

namespace {

platform::MonitorInfo monitor_info(GdkMonitor* monitor) {
  platform::MonitorInfo m;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  m.bounds = {geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale};
  m.work_area = {work.x * scale, work.y * scale, work.width * scale, work.height * scale};
  m.scale_factor = scale;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  return m;
}

bool theme_is_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
               nullptr);
  bool dark = prefer_dark;
  if (theme) {
    gchar* lower = g_ascii_strdown(theme, -1);
    dark = dark || std::strstr(lower, "dark") != nullptr;
    g_free(lower);
    g_free(theme);
  }
  return dark;
}

}  // namespace

std::optional<platform::WindowInfo> GtkWindowImpl::info() const {
  platform::WindowInfo i;
  GtkWindow* win = GTK_WINDOW(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // Wayland keeps every window's place to the compositor.
  const bool wayland = display && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
  const int scale = gtk_widget_get_scale_factor(window_);
  i.scale_factor = scale;
  int width = 0, height = 0;
  gtk_window_get_size(win, &width, &height);
  i.inner = {0, 0, width * scale, height * scale};
  i.outer = i.inner;
  if (gdk) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    i.outer = {frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
    i.inner.x = x * scale;
    i.inner.y = y * scale;
    i.positioned = !wayland;
    const GdkWindowState state = gdk_window_get_state(gdk);
    i.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    i.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    i.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    i.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
  }
  if (wayland) i.no_position_reason = "Wayland does not tell windows where they are on screen";
  else if (!gdk) i.no_position_reason = "the window has not been shown yet";
  i.focused = gtk_window_is_active(win);
  i.decorated = gtk_window_get_decorated(win);
  i.resizable = gtk_window_get_resizable(win);
  i.closable = gtk_window_get_deletable(win);
  i.enabled = gtk_widget_get_sensitive(window_);
  i.dark_theme = theme_is_dark();
  if (display) {
    for (int n = 0; n < gdk_display_get_n_monitors(display); ++n)
      if (GdkMonitor* m = gdk_display_get_monitor(display, n)) i.monitors.push_back(monitor_info(m));
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
      i.primary_monitor = monitor_info(primary);
    if (gdk)
      if (GdkMonitor* current = gdk_display_get_monitor_at_window(display, gdk))
        i.current_monitor = monitor_info(current);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer && !wayland) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      i.cursor = std::make_pair(x * scale, y * scale);
    }
  }
  GtkAllocation view{};
  gtk_widget_get_allocation(GTK_WIDGET(view_), &view);
  i.webview = {view.x * scale, view.y * scale, view.width * scale, view.height * scale};
  return i;
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Documents stay the embedded front end (or its own about:, data: and
    // blob: documents): a page of another origin would reach the shell's
    // commands, and a dropped file would replace the page.
    // The IPC URL is no document: a form posted there would reach the
    // commands without the page's bridge.
    const bool own = (has_app_origin(uri, w->backend_.app_origin()) && !w->backend_.is_ipc_url(target)) ||
                     target.starts_with("about:") || target.starts_with("data:") ||
                     target.starts_with("blob:");
    if (own) return FALSE;
  }
  // The shell opens no second webview and never leaves the page: a link the
  // user followed goes to the system browser through the shell's check; one
  // no user asked for (a script or a frame) goes nowhere.
  if (webkit_navigation_action_is_user_gesture(action) && !target.empty() && w->backend_.link_handler())
    w->backend_.link_handler()(std::string(target));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<platform::GuiBackend>> create_gtk_gui_backend(const GtkBackendOptions& options) {
  // WebKitGTK's DMA-BUF renderer shows a blank window on NVIDIA's driver and
  // some Mesa stacks. The shell shows one local page, so giving up that path
  // costs little; a user who wants it sets the variable (to 0) themselves.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  return std::unique_ptr<platform::GuiBackend>(new GtkBackend(options));
}

}  // namespace velmora::linux_gui
