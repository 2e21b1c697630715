// A window system without a display for the frame's tests: windows record
// what is asked of them; dispatched work queues until the test pumps it;
// run() calls the ready callback and returns, as a loop that ends at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmora/platform/gui.hpp"

namespace velmora::frame_testing {

class RecordingWindow final : public platform::Window {
 public:
  explicit RecordingWindow(platform::WindowOptions opts) : options(std::move(opts)) {}
  const std::string& label() const override { return options.label; }
  std::string title() const override { return options.title; }
  bool is_visible() const override { return visible; }
  void show() override { visible = true; }
  void hide() override { visible = false; }
  void set_focus() override {}
  void unminimize() override {}
  bool begin_move_drag() override { return ++drags > 0; }
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  void set_close_request_handler(std::function<bool()> handler) override { on_close = std::move(handler); }

  platform::WindowOptions options;
  bool visible = true;
  int drags = 0;
  std::vector<std::string> scripts;
  std::function<bool()> on_close;
};

class RecordingGui final : public platform::GuiBackend {
 public:
  void register_scheme(const std::string& scheme, std::string, platform::SchemeHandler handler) override {
    schemes[scheme] = std::move(handler);
  }
  void set_ipc_handler(const std::string& name, platform::IpcHandler handler) override {
    ipc_name = name;
    ipc = std::move(handler);
  }
  void set_external_link_handler(platform::ExternalLinkHandler handler) override { on_link = std::move(handler); }
  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowOptions& options) override {
    if (fail_windows) return fail("window creation refused");
    auto w = std::make_shared<RecordingWindow>(options);
    windows.push_back(w);
    return std::shared_ptr<platform::Window>(w);
  }
  void run(std::function<void()> on_ready) override {
    on_ready();
    pump();
  }
  void quit() override { ++quits; }
  void dispatch(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(work));
    }
    queued.notify_all();
  }
  Status set_clipboard_text(const std::string& text) override {
    clipboard = text;
    return success();
  }
  void on_termination_signal(std::function<void()> handler) override { on_signal = std::move(handler); }

  // Runs queued main-thread work until the queue is empty.
  void pump() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return;
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
    }
  }

  // Runs main-thread work as it is dispatched until `done` holds after a
  // pump; false when `limit` passes first.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump();
      if (done()) return true;
      std::unique_lock lock(mutex);
      if (!queued.wait_until(lock, deadline, [&] { return !queue.empty(); })) return false;
    }
  }

  std::map<std::string, platform::SchemeHandler> schemes;
  std::string ipc_name;
  platform::IpcHandler ipc;
  platform::ExternalLinkHandler on_link;
  std::vector<std::shared_ptr<RecordingWindow>> windows;
  bool fail_windows = false;
  int quits = 0;
  std::string clipboard;
  std::function<void()> on_signal;
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<std::function<void()>> queue;
};

}  // namespace velmora::frame_testing
