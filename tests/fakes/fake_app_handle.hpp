// The running application as commands and background tasks see it: page
// events are recorded (from any thread), the clipboard is a field, and work
// for the main thread runs at once or, when asked, waits until the test
// pumps it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/common/app_handle.hpp"
#include "work_queue.hpp"

namespace velmora::fakes {

class FakeAppHandle final : public AppHandle {
 public:
  using Event = std::pair<std::string, json::Value>;

  Status emit(std::string_view event, const json::Value& payload) override {
    std::function<Status(std::string_view, const json::Value&)> hook;
    {
      std::lock_guard lock(mutex_);
      events.emplace_back(std::string(event), payload);
      hook = on_emit;
    }
    return hook ? hook(event, payload) : success();
  }
  Status write_clipboard_text(const std::string& text) override {
    if (clipboard_fails) return fail("no clipboard");
    clipboard = text;
    return success();
  }
  void dispatch_to_main(std::function<void()> work) override {
    if (!queue_dispatches) return work();
    main_.push(std::move(work));
  }
  std::string version() const override { return "0.1.15"; }

  // A copy taken under the lock: workers emit from their own threads.
  std::vector<Event> recorded() const {
    std::lock_guard lock(mutex_);
    return events;
  }
  // Runs the queued main-thread work, and what that queues. Test thread.
  void pump() { main_.pump(); }

  std::vector<Event> events;  // read through recorded() while anything may still emit
  std::optional<std::string> clipboard;
  bool clipboard_fails = false;
  bool queue_dispatches = false;
  // Runs after each event is recorded (outside the lock); its status is emit's.
  std::function<Status(std::string_view, const json::Value&)> on_emit;

 private:
  mutable std::mutex mutex_;
  WorkQueue main_;
};

}  // namespace velmora::fakes
