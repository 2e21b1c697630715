// What commands and background tasks may ask of the running application.
// The shell implements it over the real window; tests use a recording fake.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"

namespace velmora {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a page event with a JSON payload to window `main`. Any thread: the
  // implementation hands the work to the main thread and does not wait.
  virtual Status emit(std::string_view event, const json::Value& payload) = 0;

  // Writes text to the system clipboard. Main thread only.
  virtual Status write_clipboard_text(const std::string& text) = 0;

  // Runs `work` on the main thread soon; never waits for it. Any thread.
  virtual void dispatch_to_main(std::function<void()> work) = 0;

  // The application version text ("0.1.15"). Any thread.
  virtual std::string version() const = 0;
};

}  // namespace velmora
