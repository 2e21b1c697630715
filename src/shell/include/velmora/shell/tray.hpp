// The tray icon's menu (open, settings, quit) in ten languages, the routine
// that brings window `main` forward, and the single-instance callback.
// Everything here runs on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/result.hpp"
#include "velmora/platform/tray.hpp"

namespace velmora::shell {

// The three labels of one language; static texts, owned by nobody.
struct TrayLabels {
  std::string_view open;
  std::string_view settings;
  std::string_view quit;
};

// Picks the label row for a page language tag. Pure; any thread.
TrayLabels tray_labels_for_locale(std::string_view locale);

// The ten rows, English first (for tests and tools).
const std::array<TrayLabels, 10>& all_tray_labels();

inline constexpr int tray_icon_size_px = 44;
// 44 x 44 straight RGBA, black glyph on a transparent ground (7,744 bytes).
const std::array<std::uint8_t, tray_icon_size_px * tray_icon_size_px * 4>& tray_icon_rgba();

// What the tray and the single-instance callback ask of window `main` and of
// the application. The shell's window layer implements it. Main thread.
class MainWindowActions {
 public:
  virtual ~MainWindowActions() = default;
  virtual bool main_window_exists() = 0;
  virtual Status unminimize_main() = 0;
  virtual Status show_main() = 0;
  virtual Status focus_main() = 0;
  // Brings window `main` forward with a launcher's activation token, which
  // window managers require before raising a window of another process.
  virtual Status activate_main(const std::string& /*token*/) { return success(); }
  virtual Status eval_in_main(const std::string& script) = 0;
  // Asks the event loop to end with exit code 0; false when it cannot.
  virtual bool request_exit() = 0;
  // Runs the exit clean-up and ends the process with `code` at once.
  [[noreturn]] virtual void exit_now(int code) = 0;
};

// Managed state: the three live items, in the order open, settings, quit.
struct TrayMenuItems {
  std::shared_ptr<platform::TrayMenuItem> open;
  std::shared_ptr<platform::TrayMenuItem> settings;
  std::shared_ptr<platform::TrayMenuItem> quit;
};

inline constexpr std::string_view open_settings_script =
    "window.dispatchEvent(new CustomEvent('fenwhist:open-settings'))";

// Creates the icon (English labels, tooltip "Velmora") whose menu events go to
// handle_tray_menu_event with `window`, which must outlive the tray.
Result<TrayMenuItems> create_tray(platform::TrayHost& host, MainWindowActions& window);

// The command set_tray_locale: relabels in place, stopping at the first
// failing item with "could not localize tray <Item> item: <cause>".
Status set_tray_locale(TrayMenuItems& items, std::string_view locale);

void handle_tray_menu_event(MainWindowActions& window, std::string_view id);

// Unminimizes, shows and focuses window `main`; errors are ignored.
void show_main_window(MainWindowActions& window);

// A second start only brings the window forward (with its activation token
// when it brought one); its arguments are unread.
void on_second_instance(MainWindowActions& window, const std::vector<std::string>& args,
                        const std::string& working_dir, const std::string& activation_token = {});

}  // namespace velmora::shell
