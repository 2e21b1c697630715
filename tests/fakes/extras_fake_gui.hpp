// A window system without a display for driving the application shell in
// tests: windows record what is asked of them, and work dispatched to the
// main thread waits in a queue until the test pumps it.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmora/platform/gui.hpp"

namespace velmora::testing {

class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(platform::WindowOptions options) : options_(std::move(options)) {}
  const std::string& label() const override { return options_.label; }
  std::string title() const override { return options_.title; }
  bool is_visible() const override { return visible; }
  void show() override { calls.push_back("show"), visible = true; }
  void hide() override { calls.push_back("hide"), visible = false; }
  void set_focus() override { calls.push_back("set_focus"); }
  void unminimize() override { calls.push_back("unminimize"); }
  bool begin_move_drag() override { return true; }
  bool toggle_maximize() override {
    calls.push_back("toggle_maximize");
    return true;
  }
  void evaluate_script(const std::string& script) override { calls.push_back("eval " + script); }
  void set_close_request_handler(std::function<bool()>) override {}
  std::optional<platform::WindowInfo> info() const override { return window_info; }

  std::vector<std::string> calls;
  bool visible = true;
  // What the window system reports; tests set the fields they look at.
  std::optional<platform::WindowInfo> window_info;

 private:
  platform::WindowOptions options_;
};

class FakeGui final : public platform::GuiBackend {
 public:
  void register_scheme(const std::string&, std::string, platform::SchemeHandler) override {}
  void set_ipc_handler(const std::string&, platform::IpcHandler) override {}
  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowOptions& options) override {
    auto w = std::make_shared<FakeWindow>(options);
    windows[options.label] = w;
    return std::shared_ptr<platform::Window>(w);
  }
  void run(std::function<void()>) override {}
  void quit() override {}
  void dispatch(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  Status set_clipboard_text(const std::string&) override { return success(); }
  std::string toolkit_version() const override { return "2.99.1"; }
  void on_termination_signal(std::function<void()>) override {}

  // Runs what was dispatched so far, and what that dispatches. Test thread.
  void pump() {
    while (true) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::map<std::string, std::shared_ptr<FakeWindow>> windows;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace velmora::testing
