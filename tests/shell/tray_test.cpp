// Tray labels, the locale rule, relabelling, menu events and the
// single-instance callback, against a recording window and tray host.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "param_name.hpp"
#include "velmora/shell/tray.hpp"

namespace velmora::shell {
namespace {

// One row of the locale table: an input tag and the open label of the row it must select.
struct LocaleCase {
  std::string tag;
  std::string_view open;  // the expected row's open label
};

class LocaleRule : public ::testing::TestWithParam<LocaleCase> {};

// Only the open label is compared, because each row's open text differs from every other row's, so
// it identifies the row.
TEST_P(LocaleRule, PicksTheRow) {
  EXPECT_EQ(tray_labels_for_locale(GetParam().tag).open, GetParam().open) << "tag '" << GetParam().tag << "'";
}

constexpr std::string_view en = "Open Velmora", ja = "Velmora を開く", hans = "打开维墨兰",
                           hant = "開啟維墨蘭", ko = "Velmora 열기", fr = "Ouvrir Velmora",
                           pt = "Abrir o Velmora", es = "Abrir Velmora", id = "Buka Velmora",
                           hi = "Velmora खोलें";

// Taken together, the rows show the rule. Leading and trailing ASCII or Unicode spaces are
// trimmed. The first subtag is matched case-insensitively and must match whole, so "jap" and "kor"
// fall to English. "in" also selects Indonesian. For zh, Hant, TW, HK or MO pick the traditional
// row and a bare zh, Hans, CN or SG pick the simplified one. Any other zh subtag, an empty zh
// subtag, fullwidth letters or a space inside the tag fall back to English.
INSTANTIATE_TEST_SUITE_P(
    Table, LocaleRule,
    ::testing::Values(LocaleCase{"", en}, LocaleCase{"   ", en}, LocaleCase{"en-US", en},
                      LocaleCase{"de", en}, LocaleCase{"xx", en}, LocaleCase{"ja", ja}, LocaleCase{"JA", ja},
                      LocaleCase{"  ja_JP\t", ja}, LocaleCase{"ja-jp-x-custom", ja}, LocaleCase{"jap", en},
                      LocaleCase{"jav", en}, LocaleCase{"ja-", ja}, LocaleCase{"zh-Hant", hant},
                      LocaleCase{"zh_Hant_TW", hant}, LocaleCase{"zh-TW", hant}, LocaleCase{"zh-tw-x", hant},
                      LocaleCase{"zh-HK", hant}, LocaleCase{"zh-MO", hant}, LocaleCase{"zh", hans},
                      LocaleCase{"zh-Hans", hans}, LocaleCase{"zh-Hans-CN", hans}, LocaleCase{"zh_CN", hans},
                      LocaleCase{"zh-SG", hans}, LocaleCase{"zh-cn-x", hans}, LocaleCase{"zh-xx", en},
                      LocaleCase{"zh-hansx", en}, LocaleCase{"zh-cnx", en}, LocaleCase{"zh-", en},
                      LocaleCase{"pt-BR", pt}, LocaleCase{"es-419", es}, LocaleCase{"fr-CA", fr},
                      LocaleCase{"ko_KR", ko}, LocaleCase{"hi-IN", hi}, LocaleCase{"in", id},
                      LocaleCase{"in-ID", id}, LocaleCase{"id_ID", id}, LocaleCase{"kor", en},
                      LocaleCase{"french", en}, LocaleCase{"\u3000ja\u3000", ja},
                      LocaleCase{"\u00a0ko\u00a0", ko}, LocaleCase{"\u2003fr\u2029", fr},
                      LocaleCase{"\u0085es", es}, LocaleCase{"ＪＡ", en}, LocaleCase{"j\u00a0a", en}),
    [](const ::testing::TestParamInfo<LocaleCase>& row) {
      // gtest needs each generated name to be unique and made only of letters, digits and
      // underscores. Many tags here are empty, padded or non-ASCII, so the row index is passed
      // along with the tag.
      return test::param_name(row.index, row.param.tag);
    });

TEST(TrayLabels, TenRowsExactlyAsPublished) {
  const std::vector<std::array<std::string_view, 3>> expected = {
      {"Open Velmora", "Settings", "Quit"},
      {"Velmora を開く", "設定", "終了"},
      {"打开维墨兰", "设置", "退出"},
      {"開啟維墨蘭", "設定", "結束"},
      {"Velmora 열기", "설정", "종료"},
      {"Ouvrir Velmora", "Paramètres", "Quitter"},
      {"Abrir o Velmora", "Configurações", "Sair"},
      {"Abrir Velmora", "Ajustes", "Salir"},
      {"Buka Velmora", "Pengaturan", "Keluar"},
      {"Velmora खोलें", "सेटिंग्स", "बंद करें"},
  };
  // The tags are in the same order as the expected rows, so entry i of one matches entry i of the
  // other.
  const char* tags[] = {"en", "ja", "zh-Hans", "zh-Hant", "ko", "fr", "pt", "es", "id", "hi"};
  // Checking the count of all_tray_labels first means the table cannot hold a row that the loop
  // below never checks.
  ASSERT_EQ(all_tray_labels().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    TrayLabels l = tray_labels_for_locale(tags[i]);
    EXPECT_EQ(l.open, expected[i][0]) << tags[i];
    EXPECT_EQ(l.settings, expected[i][1]) << tags[i];
    EXPECT_EQ(l.quit, expected[i][2]) << tags[i];
  }
}

TEST(TrayIcon, IsABlackGlyphOnATransparentGround) {
  const auto& px = tray_icon_rgba();
  // 7744 bytes is 44 by 44 pixels at four RGBA bytes each.
  ASSERT_EQ(px.size(), 7744u);
  std::size_t opaque = 0;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    if (px[i + 3] == 0) continue;
    ++opaque;
    // Any pixel that is not fully transparent must have red, green and blue all zero; only its
    // alpha may vary.
    EXPECT_EQ(px[i] | px[i + 1] | px[i + 2], 0) << "pixel " << i / 4;
  }
  // The opaque count must exceed 100 but stay under half of the 44 by 44 pixels, so the glyph is
  // neither empty nor a filled square.
  EXPECT_GT(opaque, 100u);
  EXPECT_LT(opaque, 44u * 44u / 2);
}

// A menu item that keeps its current text. When refuse is set, set_text fails and leaves the old
// text in place.
class FakeItem : public platform::TrayMenuItem {
 public:
  explicit FakeItem(std::string initial) : text(std::move(initial)) {}
  Status set_text(const std::string& t) override {
    if (refuse) return fail("menu item is gone");
    text = t;
    return success();
  }
  std::string text;
  bool refuse = false;
};

// Keeps the spec it was given and makes one item per spec entry, starting from that entry's label.
// It returns the same shared items it keeps, so the test sees every change made through the
// returned handles.
class FakeTrayHost : public platform::TrayHost {
 public:
  Result<std::vector<std::shared_ptr<platform::TrayMenuItem>>> create_tray(
      const platform::TrayIconSpec& s) override {
    if (refuse) return fail("no menu");
    spec = s;
    std::vector<std::shared_ptr<platform::TrayMenuItem>> out;
    for (const auto& e : s.items) {
      items.push_back(std::make_shared<FakeItem>(e.label));
      out.push_back(items.back());
    }
    return out;
  }
  platform::TrayIconSpec spec;
  std::vector<std::shared_ptr<FakeItem>> items;
  bool refuse = false;
};

// exit_now must not return, so the recorder throws this to unwind into the test, where
// EXPECT_THROW catches it.
struct ExitCalled : std::runtime_error {
  ExitCalled() : std::runtime_error("exit") {}
};

class RecordingWindow : public MainWindowActions {
 public:
  bool main_window_exists() override { return exists; }
  Status unminimize_main() override { return record("unminimize"); }
  Status show_main() override { return record("show"); }
  Status focus_main() override { return record("focus"); }
  Status eval_in_main(const std::string& script) override { return record("eval " + script); }
  bool request_exit() override {
    calls.push_back("request_exit");
    return exit_deliverable;
  }
  [[noreturn]] void exit_now(int code) override {
    calls.push_back("exit_now " + std::to_string(code));
    throw ExitCalled();
  }
  // Logs the call before deciding the outcome, so calls that fail still appear in order in calls.
  Status record(std::string call) {
    calls.push_back(std::move(call));
    return failing ? Status(fail("window refused")) : success();
  }
  std::vector<std::string> calls;
  bool exists = true;
  bool failing = false;
  bool exit_deliverable = true;
};

TEST(Tray, CreatedInEnglishWithTheThreeItemsInOrder) {
  FakeTrayHost host;
  RecordingWindow window;
  auto items = create_tray(host, window);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(host.spec.tooltip, "Velmora");
  // The icon is handed to the host as a template image, which fits a black glyph on a transparent
  // ground.
  EXPECT_TRUE(host.spec.icon_as_template);
  // Width times height times four must equal the buffer length, so the host can read the RGBA data
  // without running past its end.
  EXPECT_EQ(host.spec.icon_width * host.spec.icon_height * 4, static_cast<int>(host.spec.icon_rgba.size()));
  ASSERT_EQ(host.spec.items.size(), 3u);
  EXPECT_EQ(host.spec.items[0].id, "open");
  EXPECT_EQ(host.spec.items[1].id, "settings");
  EXPECT_EQ(host.spec.items[2].id, "quit");
  EXPECT_EQ(host.items[0]->text, "Open Velmora");
  EXPECT_EQ(host.items[2]->text, "Quit");

  // The callback stored in the spec routes menu events; calling it directly shows that open brings
  // the window forward in the order unminimize, show, focus.
  host.spec.on_menu_event("open");
  EXPECT_EQ(window.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));

  FakeTrayHost broken;
  broken.refuse = true;
  auto failed = create_tray(broken, window);
  ASSERT_FALSE(failed.ok());
  // The host's error text is passed through with nothing added.
  EXPECT_EQ(failed.error(), "no menu");
}

TEST(Tray, RelabelStopsAtTheFirstFailingItem) {
  FakeTrayHost host;
  RecordingWindow window;
  auto items = create_tray(host, window);
  ASSERT_TRUE(items.ok());
  ASSERT_TRUE(set_tray_locale(*items, "fr").ok());
  EXPECT_EQ(host.items[0]->text, "Ouvrir Velmora");
  EXPECT_EQ(host.items[1]->text, "Paramètres");
  EXPECT_EQ(host.items[2]->text, "Quitter");

  host.items[1]->refuse = true;
  // Items are relabelled in the order open, settings, quit, stopping at the first refusal.
  Status s = set_tray_locale(*items, "ja");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "could not localize tray Settings item: menu item is gone");
  // The open item was already changed before the failure and is not rolled back, while quit was
  // never reached and keeps its French text.
  EXPECT_EQ(host.items[0]->text, "Velmora を開く");
  EXPECT_EQ(host.items[1]->text, "Paramètres");
  EXPECT_EQ(host.items[2]->text, "Quitter");
}

TEST(TrayMenuEvents, ActByExactIdentifier) {
  RecordingWindow window;
  // Even when every window step fails, the later steps are still attempted rather than abandoned.
  window.failing = true;  // every request is still made
  handle_tray_menu_event(window, "settings");
  // Settings first brings the window forward, then evaluates a script that dispatches the settings
  // event in the page.
  EXPECT_EQ(window.calls, (std::vector<std::string>{
                              "unminimize", "show", "focus",
                              "eval window.dispatchEvent(new CustomEvent('fenwhist:open-settings'))"}));
  window.calls.clear();
  // Identifiers match exactly: differing case, extra letters, an empty string or a trailing space
  // each do nothing.
  for (const char* item : {"Open", "opens", "", "QUIT", "settings "}) handle_tray_menu_event(window, item);
  EXPECT_TRUE(window.calls.empty());

  // With no main window, neither settings nor open calls any window method.
  window.exists = false;
  handle_tray_menu_event(window, "settings");
  handle_tray_menu_event(window, "open");
  EXPECT_TRUE(window.calls.empty()) << "no window main: nothing happens";
}

TEST(TrayMenuEvents, QuitRequestsExitAndFallsBackToEndingAtOnce) {
  RecordingWindow window;
  handle_tray_menu_event(window, "quit");
  // When the exit request is delivered, nothing more happens and exit_now is never called.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"request_exit"}));
  window.calls.clear();
  window.exit_deliverable = false;
  // When the request cannot be delivered, the handler falls back to exit_now with code 0.
  EXPECT_THROW(handle_tray_menu_event(window, "quit"), ExitCalled);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"request_exit", "exit_now 0"}));
}

TEST(SecondInstance, OnlyBringsTheWindowForward) {
  RecordingWindow window;
  // The second instance's arguments and working folder are ignored; only the bring-forward steps
  // run.
  on_second_instance(window, {"velmora", "--open", "https://evil.example"}, "/tmp");
  EXPECT_EQ(window.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

}  // namespace
}  // namespace velmora::shell
