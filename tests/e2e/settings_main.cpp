// velmora for the settings end-to-end test: the same start-up over the same
// Linux layers, with two test-only wrappers.
// - The window system adds one page script that follows the page (start
//   screen gone, settings view shown after the tray's settings event), clicks
//   the page's own keep-awake switch once the settings view is up, and
//   reports each stage to the local agent server (POST /probe/<stage>).
// - The tray host, once the real tray exists, answers SIGUSR1 on the main
//   loop by activating the real menu's settings item (the second of open,
//   settings, quit), so the event takes the indicator's own activate path.
//   It then writes $E2E_SETTINGS_TRAY_READY.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "forwarding_gui.hpp"
#include "velmora/app/allocator_policy.hpp"
#include "velmora/app/linux_platform.hpp"
#include "velmora/common/log.hpp"
#include "velmora/shell/setup.hpp"

namespace {

namespace platform = velmora::platform;

constexpr const char* kProbeScript = R"JS((function () {
  function report(stage, data) {
    fetch(window.__FENWHIST_HTTP__ + "/probe/" + stage, { method: "POST", body: JSON.stringify(data) });
  }
  function q(selector) { return document.querySelector(selector); }
  function text(selector) { var e = q(selector); return e ? e.textContent : null; }
  function snapshot() {
    var box = q('[data-testid="keep-awake"]');
    var nav = q(".nav-item.active");
    var tab = q(".tab.active");
    return {
      title: text('[data-testid="topbar-title"]'),
      startScreen: Boolean(q('[data-testid="start-screen"]')),
      badge: text('[data-testid="server-badge"]'),
      heroNote: text('[data-testid="hero-note"]'),
      nav: nav ? nav.dataset.nav : null,
      tab: tab ? tab.dataset.tab : null,
      keepAwake: box ? { checked: box.checked, disabled: box.disabled } : null,
      openSettingsEvents: openSettingsEvents
    };
  }
  var openSettingsEvents = 0;
  window.addEventListener("fenwhist:open-settings", function () { openSettingsEvents += 1; });
  var stage = "ready";
  function step() {
    var seen = snapshot();
    if (stage === "ready" && !seen.startScreen && seen.title && seen.badge === "Agent server connected") {
      report("ready", seen);
      stage = "settings";
    } else if (stage === "settings" && openSettingsEvents > 0 && seen.title === "Settings" &&
               seen.keepAwake && !seen.keepAwake.disabled) {
      report("settings", seen);
      q('[data-testid="keep-awake"]').click();
      stage = "toggled";
    } else if (stage === "toggled" && seen.keepAwake && !seen.keepAwake.disabled) {
      report("toggled", seen);
      stage = "done";
    }
    if (stage !== "done") setTimeout(step, 50);
  }
  window.addEventListener("load", step);
})();)JS";

// The tray menu is a GtkMenu inside its own popup toplevel; finds the menu
// with three items and activates the second.
gboolean activate_settings_item(gpointer) {
  bool activated = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w && !activated; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (!child || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    if (g_list_length(items) == 3 && GTK_IS_MENU_ITEM(g_list_nth_data(items, 1))) {
      gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 1)));
      activated = true;
    }
    g_list_free(items);
  }
  g_list_free(toplevels);
  if (!activated) velmora::log_line("e2e: no tray menu with a settings item");
  return G_SOURCE_CONTINUE;
}

class TriggerableTray final : public platform::TrayHost {
 public:
  explicit TriggerableTray(std::unique_ptr<platform::TrayHost> inner) : inner_(std::move(inner)) {}
  ~TriggerableTray() override {
    if (source_) g_source_remove(source_);
  }
  velmora::Result<std::vector<std::shared_ptr<platform::TrayMenuItem>>> create_tray(
      const platform::TrayIconSpec& spec) override {
    auto items = inner_->create_tray(spec);
    if (items.ok() && !source_) {
      source_ = g_unix_signal_add(SIGUSR1, activate_settings_item, nullptr);
      if (const char* path = std::getenv("E2E_SETTINGS_TRAY_READY")) std::ofstream(path) << "ready\n";
    }
    return items;
  }

 private:
  std::unique_ptr<platform::TrayHost> inner_;
  guint source_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  (void)velmora::app::keep_large_blocks_mapped();  // as velmora does
  velmora::shell::DesktopPlatform platform = velmora::app::linux_desktop_platform();
  velmora::testing::wrap_gui(platform, [](std::unique_ptr<platform::GuiBackend> gui) {
    return std::make_unique<velmora::testing::ForwardingGui>(std::move(gui),
                                                             std::vector<std::string>{kProbeScript});
  });
  platform.make_tray_host = [make = platform.make_tray_host]() -> std::unique_ptr<platform::TrayHost> {
    return std::make_unique<TriggerableTray>(make());
  };
  velmora::shell::desktop_main(argc, argv, platform);
}
