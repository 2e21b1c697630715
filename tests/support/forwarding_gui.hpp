// A window system that hands every call to the real one and adds page
// scripts to each window it creates. Test builds and benchmarks of velmora
// observe the page through it; the shipped binary has no such hook.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velmora/platform/gui.hpp"
#include "velmora/shell/setup.hpp"

namespace velmora::testing {

class ForwardingGui : public platform::GuiBackend {
 public:
  explicit ForwardingGui(std::unique_ptr<platform::GuiBackend> inner,
                         std::vector<std::string> page_scripts = {})
      : inner_(std::move(inner)), page_scripts_(std::move(page_scripts)) {}

  void register_scheme(const std::string& scheme, std::string app_origin,
                       platform::SchemeHandler handler) override {
    inner_->register_scheme(scheme, std::move(app_origin), std::move(handler));
  }
  void set_ipc_handler(const std::string& name, platform::IpcHandler handler) override {
    inner_->set_ipc_handler(name, std::move(handler));
  }
  void set_external_link_handler(platform::ExternalLinkHandler handler) override {
    inner_->set_external_link_handler(std::move(handler));
  }
  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowOptions& options) override {
    auto with_scripts = options;
    for (const auto& script : page_scripts_) with_scripts.page_scripts.push_back(script);
    return inner_->create_window(with_scripts);
  }
  void run(std::function<void()> on_ready) override { inner_->run(std::move(on_ready)); }
  void quit() override { inner_->quit(); }
  void dispatch(std::function<void()> work) override { inner_->dispatch(std::move(work)); }
  Status set_clipboard_text(const std::string& text) override { return inner_->set_clipboard_text(text); }
  void on_termination_signal(std::function<void()> handler) override {
    inner_->on_termination_signal(std::move(handler));
  }
  std::string toolkit_version() const override { return inner_->toolkit_version(); }

 private:
  std::unique_ptr<platform::GuiBackend> inner_;
  std::vector<std::string> page_scripts_;
};

// Replaces the desktop's window system by `wrap(real one)`.
inline void wrap_gui(
    shell::DesktopPlatform& desktop,
    std::function<std::unique_ptr<platform::GuiBackend>(std::unique_ptr<platform::GuiBackend>)> wrap) {
  desktop.make_gui = [make = desktop.make_gui,
                      wrap = std::move(wrap)]() -> Result<std::unique_ptr<platform::GuiBackend>> {
    auto gui = make();
    if (!gui) return std::move(gui).take_error();
    return wrap(std::move(*gui));
  };
}

}  // namespace velmora::testing
