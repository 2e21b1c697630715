// A window system without a display: windows record what is asked of them,
// work dispatched to the main thread waits in a queue until the test pumps
// it, and run() calls the ready callback, pumps, and returns as a loop that
// ends at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/platform/gui.hpp"
#include "work_queue.hpp"

namespace velmora::fakes {

class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(platform::WindowOptions opts) : options(std::move(opts)) {}
  const std::string& label() const override { return options.label; }
  std::string title() const override { return options.title; }
  bool is_visible() const override { return visible; }
  void show() override { calls.push_back("show"), visible = true; }
  void hide() override { calls.push_back("hide"), visible = false; }
  void set_focus() override { calls.push_back("set_focus"); }
  void unminimize() override { calls.push_back("unminimize"); }
  bool begin_move_drag() override { return ++drags > 0; }
  bool toggle_maximize() override {
    calls.push_back("toggle_maximize");
    return true;
  }
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  void set_close_request_handler(std::function<bool()> handler) override { on_close = std::move(handler); }
  std::optional<platform::WindowInfo> info() const override { return window_info; }

  platform::WindowOptions options;
  bool visible = true;
  int drags = 0;
  std::vector<std::string> calls;    // show, hide, set_focus, unminimize, toggle_maximize
  std::vector<std::string> scripts;  // evaluated, in order
  std::function<bool()> on_close;
  // What the window system reports; tests set the fields they look at.
  std::optional<platform::WindowInfo> window_info;
};

class FakeGui final : public platform::GuiBackend {
 public:
  void register_scheme(const std::string& scheme, std::string, platform::SchemeHandler handler) override {
    schemes[scheme] = std::move(handler);
  }
  void set_ipc_handler(const std::string& name, platform::IpcHandler handler) override {
    ipc_name = name;
    ipc = std::move(handler);
  }
  void set_external_link_handler(platform::ExternalLinkHandler handler) override {
    on_link = std::move(handler);
  }
  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowOptions& options) override {
    if (fail_windows) return fail("window creation refused");
    auto w = std::make_shared<FakeWindow>(options);
    windows.push_back(w);
    return std::shared_ptr<platform::Window>(w);
  }
  void run(std::function<void()> on_ready) override {
    on_ready();
    pump();
  }
  void quit() override { ++quits; }
  void dispatch(std::function<void()> work) override { main_.push(std::move(work)); }
  Status set_clipboard_text(const std::string& text) override {
    clipboard = text;
    return success();
  }
  void on_termination_signal(std::function<void()> handler) override { on_signal = std::move(handler); }
  std::string toolkit_version() const override { return "2.99.1"; }

  // Runs queued main-thread work, and what that queues. Test thread.
  void pump() { main_.pump(); }

  // The last window made with `label`, or null.
  std::shared_ptr<FakeWindow> window(const std::string& label) const {
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
      if ((*it)->label() == label) return *it;
    return nullptr;
  }

  // Runs main-thread work as it is dispatched until `done` holds after a
  // pump; false when `limit` passes first.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump();
      if (done()) return true;
      if (!main_.wait_until(deadline)) return false;
    }
  }

  std::map<std::string, platform::SchemeHandler> schemes;
  std::string ipc_name;
  platform::IpcHandler ipc;
  platform::ExternalLinkHandler on_link;
  std::vector<std::shared_ptr<FakeWindow>> windows;
  bool fail_windows = false;
  int quits = 0;
  std::string clipboard;
  std::function<void()> on_signal;

 private:
  WorkQueue main_;
};

}  // namespace velmora::fakes
