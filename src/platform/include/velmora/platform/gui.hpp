// The window system the application shell runs on: windows with a webview,
// a custom URI scheme, the page's IPC bridge, the clipboard and the event
// loop. Std types only; the Linux layer (src/platform_linux/gui) implements it
// over GTK 3 and WebKitGTK, tests use a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmora/common/result.hpp"

namespace velmora::platform {

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;  // absolute, usually on the custom scheme
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  // Run at document start in the top frame only, before the page's scripts:
  // first `init_script`, then `page_scripts` in order.
  std::string init_script;
  std::vector<std::string> page_scripts;
  // Off: files dragged over the page reach it as web drag-and-drop events.
  bool native_drag_drop = false;
  // Straight-alpha RGBA icon; empty for none.
  std::span<const std::uint8_t> icon_rgba;
  int icon_width = 0, icon_height = 0;
};

// A rectangle in physical pixels.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct MonitorInfo {
  std::string name;  // the connector or model; may be empty
  PixelRect bounds, work_area;
  double scale_factor = 1;
};

// What the window system can tell about a window; fields it cannot know
// stay unset (a Wayland compositor never tells a window its position).
struct WindowInfo {
  PixelRect inner, outer;  // sizes always; x and y only with `positioned`
  bool positioned = false;
  double scale_factor = 1;
  bool maximized = false, minimized = false, fullscreen = false, focused = false, decorated = true,
       resizable = true, closable = true, enabled = true, always_on_top = false;
  bool dark_theme = false;
  std::optional<MonitorInfo> current_monitor, primary_monitor;
  std::vector<MonitorInfo> monitors;
  // The pointer in screen pixels; unset where the window system hides it.
  std::optional<std::pair<int, int>> cursor;
  // The webview inside the window, relative to the window's client area.
  PixelRect webview;
  // Why positions are unknown here ("Wayland does not tell windows where they are").
  std::string no_position_reason;
};

// One window with its webview. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::string title() const = 0;
  virtual bool is_visible() const = 0;
  // Shows, de-iconifies and raises the window.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  // Raises and focuses the window with a launcher's startup-notification id
  // (X11) or xdg-activation token (Wayland).
  virtual void activate(const std::string& /*token*/) { set_focus(); }
  virtual void unminimize() = 0;
  // Starts a system window move with the current pointer; false when refused.
  virtual bool begin_move_drag() = 0;
  // Maximizes the window, or restores it when it is maximized; false when
  // the window system cannot.
  virtual bool toggle_maximize() { return false; }
  // What the window system reports now; nullopt when it reports nothing.
  virtual std::optional<WindowInfo> info() const { return std::nullopt; }
  // Runs script in the top frame; results are ignored.
  virtual void evaluate_script(const std::string& script) = 0;
  // Called on every close request; returning true cancels the close.
  virtual void set_close_request_handler(std::function<bool()> handler) = 0;
};

struct SchemeResponse {
  std::vector<std::uint8_t> body;
  std::string content_type;
};
// Answers one request of the custom scheme with the URL's path (still
// percent-encoded). Main thread.
using SchemeHandler = std::function<Result<SchemeResponse>(const std::string& path)>;

// Takes the reply text of one IPC request, exactly once. Any thread.
using IpcReply = std::function<void(std::string reply_text)>;
// One IPC request from a page: the window's label, whether the top document
// is the application's own front end, the message text. Main thread.
using IpcHandler = std::function<void(const std::string& window_label, bool app_origin, std::string message,
                                      IpcReply reply)>;

// A link the user followed that leaves the embedded page or asks for a new
// window; the webview itself goes nowhere. Main thread.
using ExternalLinkHandler = std::function<void(const std::string& uri)>;

// The event loop and what hangs off it. Apart from `dispatch`, main thread only.
class GuiBackend {
 public:
  virtual ~GuiBackend() = default;
  // Serves `scheme` (secure, CORS-enabled) to every webview; before windows exist.
  virtual void register_scheme(const std::string& scheme, std::string app_origin, SchemeHandler handler) = 0;
  // The page's IPC requests to every webview: POSTs of the message text to
  // <app origin>/<name> on the scheme of `register_scheme`, answered with
  // the reply text.
  virtual void set_ipc_handler(const std::string& name, IpcHandler handler) = 0;
  // Where followed links that leave the page go; before windows exist.
  virtual void set_external_link_handler(ExternalLinkHandler handler) { (void)handler; }
  virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;
  // Runs the event loop until `quit`; `on_ready` runs once from the loop
  // before anything else.
  virtual void run(std::function<void()> on_ready) = 0;
  virtual void quit() = 0;
  // Runs work on the main thread soon, never waiting for it. Any thread.
  virtual void dispatch(std::function<void()> work) = 0;
  virtual Status set_clipboard_text(const std::string& text) = 0;
  // Called on the main thread when SIGTERM, SIGINT or SIGHUP arrives.
  virtual void on_termination_signal(std::function<void()> handler) = 0;
  // The webview engine's version ("2.50.4"); empty when unknown.
  virtual std::string toolkit_version() const { return {}; }
};

}  // namespace velmora::platform
