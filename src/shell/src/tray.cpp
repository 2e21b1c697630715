/*
 * Builds the tray icon and its three-item menu and keeps the labels in the user's language. The
 * icon is computed at compile time. create_tray hands the icon, the English labels and a menu
 * callback to the platform host. set_tray_locale later relabels the three returned items through
 * tray_labels_for_locale. Menu clicks and a second launch both go through show_main_window, which
 * does nothing while no main window exists.
 */
#include "velmora/shell/tray.hpp"

#include "velmora/common/utf8.hpp"

namespace velmora::shell {
namespace {

// Each row holds the Open, Settings and Quit texts in that order; the Row enum indexes these rows,
// so both must keep the same order.
constexpr std::array<TrayLabels, 10> kLabels{{
    {"Open Velmora", "Settings", "Quit"},          // English
    {"Velmora を開く", "設定", "終了"},            // Japanese
    {"打开维墨兰", "设置", "退出"},                // Simplified Chinese
    {"開啟維墨蘭", "設定", "結束"},                // Traditional Chinese
    {"Velmora 열기", "설정", "종료"},              // Korean
    {"Ouvrir Velmora", "Paramètres", "Quitter"},   // French
    {"Abrir o Velmora", "Configurações", "Sair"},  // Portuguese
    {"Abrir Velmora", "Ajustes", "Salir"},         // Spanish
    {"Buka Velmora", "Pengaturan", "Keluar"},      // Indonesian
    {"Velmora खोलें", "सेटिंग्स", "बंद करें"},             // Hindi
}};
enum Row {
  english,
  japanese,
  simplified,
  traditional,
  korean,
  french,
  portuguese,
  spanish,
  indonesian,
  hindi
};

// True when t equals x or continues it with a '-' subtag: "zh-hant-tw" matches "zh-hant", while
// "jam" does not match "ja".
bool is_or_begins_with(std::string_view t, std::string_view x) {
  return t == x || (t.size() > x.size() && t.substr(0, x.size()) == x && t[x.size()] == '-');
}

// Only byte 3 of each RGBA pixel, the alpha, is set; the colour bytes stay 0, so the shape alone
// carries the image.
constexpr std::array<std::uint8_t, tray_icon_size_px * tray_icon_size_px * 4> make_icon() {
  std::array<std::uint8_t, tray_icon_size_px * tray_icon_size_px * 4> px{};
  constexpr int n = tray_icon_size_px;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // A ring (radius 19..22 around the centre) holding a "V" of two strokes.
      int dx2 = 2 * x + 1 - n, dy2 = 2 * y + 1 - n;  // doubled offsets from the centre
      int r2 = dx2 * dx2 + dy2 * dy2;                // 4 * squared distance
      bool ring = r2 >= 4 * 18 * 18 && r2 <= 4 * 21 * 21;
      bool v = false;
      if (y >= 11 && y <= 32) {
        int depth = y - 11;                // 0..21
        int left = 11 + depth * 11 / 21;   // left stroke runs from x=11 to x=22
        int right = 32 - depth * 11 / 21;  // right stroke from x=32 to x=21
        // Each stroke is four pixels wide around its centre line. At depth 10 the centres are 11 +
        // 110/21 = 16 and 32 - 5 = 27; at depth 21 they reach 22 and 21, where the strokes meet.
        v = (x >= left - 2 && x <= left + 1) || (x >= right - 1 && x <= right + 2);
      }
      px[(y * n + x) * 4 + 3] = (ring || v) ? 255 : 0;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

}  // namespace

const std::array<TrayLabels, 10>& all_tray_labels() { return kLabels; }

const std::array<std::uint8_t, tray_icon_size_px * tray_icon_size_px * 4>& tray_icon_rgba() { return kIcon; }

TrayLabels tray_labels_for_locale(std::string_view locale) {
  // Only ASCII letters are lowered and underscores become hyphens, so "ZH_Hant_TW" becomes
  // "zh-hant-tw"; every other byte is kept.
  locale = utf8::trim(locale);
  std::string t(locale);
  for (char& c : t) {
    if (c == '_') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (is_or_begins_with(t, "ja")) return kLabels[japanese];
  // Traditional forms are tested before the plain "zh" and the simplified forms, so "zh-hant-cn"
  // still gets traditional labels.
  if (is_or_begins_with(t, "zh-hant")) return kLabels[traditional];
  for (std::string_view x : {"zh-tw", "zh-hk", "zh-mo"})
    if (is_or_begins_with(t, x)) return kLabels[traditional];
  // A bare "zh" is simplified, but "zh" with a region not listed here, such as "zh-my", falls
  // through to English.
  if (t == "zh" || is_or_begins_with(t, "zh-hans")) return kLabels[simplified];
  for (std::string_view x : {"zh-cn", "zh-sg"})
    if (is_or_begins_with(t, x)) return kLabels[simplified];
  if (is_or_begins_with(t, "ko")) return kLabels[korean];
  if (is_or_begins_with(t, "fr")) return kLabels[french];
  if (is_or_begins_with(t, "pt")) return kLabels[portuguese];
  if (is_or_begins_with(t, "es")) return kLabels[spanish];
  if (is_or_begins_with(t, "hi")) return kLabels[hindi];
  if (is_or_begins_with(t, "id") || is_or_begins_with(t, "in")) return kLabels[indonesian];
  return kLabels[english];
}

Result<TrayMenuItems> create_tray(platform::TrayHost& host, MainWindowActions& window) {
  // The menu is always created with the English row; only set_tray_locale changes the texts
  // afterwards.
  TrayLabels labels = tray_labels_for_locale("en");
  platform::TrayIconSpec spec;
  spec.id = "velmora";
  spec.tooltip = "Velmora";
  spec.icon_rgba = tray_icon_rgba();
  spec.icon_width = tray_icon_size_px;
  spec.icon_height = tray_icon_size_px;
  spec.icon_as_template = true;
  spec.items = {{"open", std::string(labels.open)},
                {"settings", std::string(labels.settings)},
                {"quit", std::string(labels.quit)}};
  // The callback keeps a reference to window, which must outlive the tray for as long as menu
  // events can arrive.
  spec.on_menu_event = [&window](const std::string& id) { handle_tray_menu_event(window, id); };
  auto items = host.create_tray(spec);
  if (!items) return std::move(items).take_error();
  // TrayMenuItems takes the returned items by position as open, settings and quit, matching the
  // order of spec.items.
  if (items->size() != 3)
    return fail("the tray host returned " + std::to_string(items->size()) + " menu items");
  return TrayMenuItems{(*items)[0], (*items)[1], (*items)[2]};
}

Status set_tray_locale(TrayMenuItems& items, std::string_view locale) {
  TrayLabels labels = tray_labels_for_locale(locale);
  // Items are relabeled in order, and the first failure returns at once, leaving the items before
  // it already changed.
  if (auto s = items.open->set_text(std::string(labels.open)); !s)
    return fail("could not localize tray Open item: " + s.error());
  if (auto s = items.settings->set_text(std::string(labels.settings)); !s)
    return fail("could not localize tray Settings item: " + s.error());
  if (auto s = items.quit->set_text(std::string(labels.quit)); !s)
    return fail("could not localize tray Quit item: " + s.error());
  return success();
}

void show_main_window(MainWindowActions& window) {
  // Each step's result is ignored, so one failing step does not stop the next.
  if (!window.main_window_exists()) return;
  (void)window.unminimize_main();
  (void)window.show_main();
  (void)window.focus_main();
}

void handle_tray_menu_event(MainWindowActions& window, std::string_view id) {
  if (id == "open") {
    show_main_window(window);
  } else if (id == "settings") {
    show_main_window(window);
    if (window.main_window_exists()) (void)window.eval_in_main(std::string(open_settings_script));
  } else if (id == "quit") {
    // Quit asks for a normal exit first; only when request_exit returns false does the process end
    // at once with code 0.
    if (!window.request_exit()) window.exit_now(0);
  }
}

void on_second_instance(MainWindowActions& window, const std::vector<std::string>& /*args*/,
                        const std::string& /*working_dir*/, const std::string& activation_token) {
  show_main_window(window);
  // The token is forwarded only when one was given and the window exists; the arguments and
  // working directory are ignored.
  if (!activation_token.empty() && window.main_window_exists()) (void)window.activate_main(activation_token);
}

}  // namespace velmora::shell
