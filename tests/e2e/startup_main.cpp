// velmora for the end-to-end test: the same start-up over the same Linux
// layers, with the window system wrapped so every window gets one more page
// script that reports what the page sees to the local agent server
// (POST /probe), and the window's label and title written to
// $FRAME_E2E_WINDOW_REPORT once it exists.
#include <cstdlib>
#include <fstream>

#include "forwarding_gui.hpp"
#include "velmora/app/allocator_policy.hpp"
#include "velmora/app/linux_platform.hpp"
#include "velmora/shell/setup.hpp"

namespace {

constexpr const char* kProbeScript = R"JS((function () {
  function report(data) {
    fetch(window.__FENWHIST_HTTP__ + "/probe", { method: "POST", body: JSON.stringify(data) });
  }
  window.addEventListener("load", function () {
    var seen = {
      href: location.href,
      globals: {
        http: window.__FENWHIST_HTTP__, ws: window.__FENWHIST_WS__,
        token: window.__FENWHIST_API_TOKEN__, platform: window.__VXQ_PLATFORM__
      }
    };
    var core = window.__VELMORA__ && window.__VELMORA__.core;
    if (!core) { seen.error = "no IPC object"; report(seen); return; }
    core.invoke("get_app_version")
      .then(function (version) { seen.version = version; })
      .then(function () { return core.invoke("no_such_command", {}); })
      .catch(function (error) { seen.unknown = error; })
      .then(function () { return core.invoke("remote_get_state"); })
      .then(function (view) { seen.remote = view.status; }, function (error) { seen.remote_error = error; })
      .then(function () { report(seen); });
  });
})();)JS";

// Also writes the window's label and title to $FRAME_E2E_WINDOW_REPORT.
class ProbeGui final : public velmora::testing::ForwardingGui {
 public:
  explicit ProbeGui(std::unique_ptr<velmora::platform::GuiBackend> inner)
      : ForwardingGui(std::move(inner), {kProbeScript}) {}
  velmora::Result<std::shared_ptr<velmora::platform::Window>> create_window(
      const velmora::platform::WindowOptions& options) override {
    auto window = ForwardingGui::create_window(options);
    if (window.ok())
      if (const char* path = std::getenv("FRAME_E2E_WINDOW_REPORT"))
        std::ofstream(path) << (*window)->label() << '\t' << (*window)->title() << '\n';
    return window;
  }
};

}  // namespace

int main(int argc, char** argv) {
  (void)velmora::app::keep_large_blocks_mapped();  // as velmora does
  velmora::shell::DesktopPlatform platform = velmora::app::linux_desktop_platform();
  velmora::testing::wrap_gui(platform, [](std::unique_ptr<velmora::platform::GuiBackend> gui) {
    return std::unique_ptr<velmora::platform::GuiBackend>(new ProbeGui(std::move(gui)));
  });
  velmora::shell::desktop_main(argc, argv, platform);
}
