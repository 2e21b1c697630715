// The Linux desktop layer: links reach the user's default handler exactly as
// checked, and the tray comes up (and relabels) even with no tray host or no
// session bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "file_text.hpp"
#include "velmora/platform_linux/desktop.hpp"
#include "velmora/shell/external_url.hpp"
#include "velmora/shell/tray.hpp"

namespace {

using velmora::test::read_file;

namespace fs = std::filesystem;

// A private XDG environment whose only https and mailto handler records the
// link it was started with.
class LinkHandlerEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-links-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    fs::create_directories(dir_ / "data/applications");
    fs::create_directories(dir_ / "config");
    const fs::path script = dir_ / "handler.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir_ / "out.tmp").string() << "' && mv '"
                          << (dir_ / "out.tmp").string() << "' '" << out().string() << "'\n";
    chmod(script.c_str(), 0700);
    std::ofstream(dir_ / "data/applications/velmora-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(dir_ / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=velmora-test-handler.desktop\n"
           "x-scheme-handler/mailto=velmora-test-handler.desktop\n";
    // Only this folder: no real browser may start from a test.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path out() const { return dir_ / "out"; }
  std::string wait_for_link() {
    for (int i = 0; i < 200 && !fs::exists(out()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string link = read_file(out());
    fs::remove(out());
    return link;
  }
  fs::path dir_;
};

TEST_F(LinkHandlerEnv, TheDefaultHandlerGetsTheLinkAsChecked) {
  auto opener = velmora::linux_desktop::create_gio_url_opener();
  struct Case {
    const char* sent;
    const char* handed;
  } cases[] = {
      {"HTTPS://Example.COM/Path?q=A%20B#Frag", "HTTPS://Example.COM/Path?q=A%20B#Frag"},
      {"  https://example.com/padded  ", "https://example.com/padded"},
      {"mailto:someone@example.com?subject=Hi", "mailto:someone@example.com?subject=Hi"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(velmora::shell::open_external_url(*opener, c.sent).ok()) << c.sent;
    EXPECT_EQ(wait_for_link(), c.handed);
  }
  EXPECT_FALSE(velmora::shell::open_external_url(*opener, "http://example.com").ok());
  // A link sent after the refused one is the first the handler sees.
  ASSERT_TRUE(velmora::shell::open_external_url(*opener, "https://example.com/after").ok());
  EXPECT_EQ(wait_for_link(), "https://example.com/after") << "a refused link starts nothing";
}

TEST_F(LinkHandlerEnv, ASchemeWithoutHandlerReportsTheSystemsError) {
  auto opener = velmora::linux_desktop::create_gio_url_opener();
  fs::remove(dir_ / "config/mimeapps.list");
  fs::remove(dir_ / "data/applications/velmora-test-handler.desktop");
  velmora::Status s = opener->open_uri("https://example.com");
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().empty());
}

class NoWindow : public velmora::shell::MainWindowActions {
 public:
  bool main_window_exists() override { return false; }
  velmora::Status unminimize_main() override { return velmora::success(); }
  velmora::Status show_main() override { return velmora::success(); }
  velmora::Status focus_main() override { return velmora::success(); }
  velmora::Status eval_in_main(const std::string&) override { return velmora::success(); }
  bool request_exit() override { return true; }
  [[noreturn]] void exit_now(int code) override { std::exit(code); }
};

void expect_tray_comes_up() {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  auto host = velmora::linux_desktop::create_appindicator_tray_host();
  NoWindow window;
  auto items = velmora::shell::create_tray(*host, window);
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_TRUE(velmora::shell::set_tray_locale(*items, "hi").ok());
  EXPECT_TRUE(velmora::shell::set_tray_locale(*items, "zh-Hant").ok());
  while (gtk_events_pending()) gtk_main_iteration();
}

// The message dialog is a real GTK dialog with the asked buttons; its
// answer comes back once, on the main loop.
TEST(GtkDialogs, MessageDialogAnswersWhichButtonWasPressed) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  auto dialogs = velmora::linux_desktop::create_gtk_dialogs();
  for (const gint response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
    velmora::platform::MessageDialogOptions options;
    options.title = "Export";
    options.message = "Replace the file?";
    options.with_cancel = true;
    int answers = 0;
    bool ok = false;
    dialogs->message(options, [&](bool pressed_ok) { ++answers, ok = pressed_ok; });
    GtkWidget* shown = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        shown = GTK_WIDGET(l->data);
    g_list_free(toplevels);
    ASSERT_NE(shown, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(shown)), "Export");
    gtk_dialog_response(GTK_DIALOG(shown), response);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(ok, response == GTK_RESPONSE_OK);
  }
}

TEST(AppIndicatorTray, ComesUpWithoutATrayHost) { expect_tray_comes_up(); }

bool appindicator_mapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libayatana-appindicator3") != std::string::npos;
}

// The AppIndicator library is no part of the start-up: it opens once the
// loop has run what was queued before the tray, not in create_tray.
TEST(AppIndicatorTray, OpensItsLibraryOnlyOnceTheLoopRuns) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  if (appindicator_mapped()) GTEST_SKIP() << "an earlier test in this process opened it";
  bool page_load_ran = false;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer ran) {
        *static_cast<bool*>(ran) = !appindicator_mapped();
        return G_SOURCE_REMOVE;
      },
      &page_load_ran, nullptr);
  auto host = velmora::linux_desktop::create_appindicator_tray_host();
  NoWindow window;
  ASSERT_TRUE(velmora::shell::create_tray(*host, window).ok());
  EXPECT_FALSE(appindicator_mapped());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(page_load_ran) << "the idle queued before the tray ran after the indicator";
  EXPECT_TRUE(appindicator_mapped());
}

// A process that ends without unwinding (the app leaves through _exit) must
// not leave a folder per run behind: the icon has one fixed per-user place.
TEST(AppIndicatorTray, IconHasOneFixedPlaceThatOutlivesTheHost) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  const fs::path icon_dir = fs::path(g_get_user_runtime_dir()) / "velmora-tray";
  for (int run = 0; run < 2; ++run) {
    auto host = velmora::linux_desktop::create_appindicator_tray_host();
    NoWindow window;
    ASSERT_TRUE(velmora::shell::create_tray(*host, window).ok());
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(icon_dir))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"velmora-tray.png"});
  EXPECT_EQ(read_file(icon_dir / "velmora-tray.png").substr(1, 3), "PNG");

  // The icon stands out from a dark panel and from a light one: composited
  // over black and over white, many pixels differ clearly from the panel.
  // cairo's own PNG reader: premultiplied ARGB in native order.
  cairo_surface_t* icon = cairo_image_surface_create_from_png((icon_dir / "velmora-tray.png").c_str());
  ASSERT_EQ(cairo_surface_status(icon), CAIRO_STATUS_SUCCESS);
  const int w = cairo_image_surface_get_width(icon), h = cairo_image_surface_get_height(icon);
  const int stride = cairo_image_surface_get_stride(icon);
  const unsigned char* data = cairo_image_surface_get_data(icon);
  for (const int panel : {0, 255}) {
    int visible = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint32_t argb = 0;
        std::memcpy(&argb, data + y * stride + x * 4, 4);
        const int a = static_cast<int>(argb >> 24), green = static_cast<int>((argb >> 8) & 0xFF);
        const int shown = green + panel * (255 - a) / 255;  // already premultiplied
        if (std::abs(shown - panel) >= 96) ++visible;
      }
    EXPECT_GT(visible, w * h / 10) << "panel level " << panel;
  }
  cairo_surface_destroy(icon);
  EXPECT_EQ(fs::status(icon_dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(AppIndicatorTray, ComesUpWithoutASessionBus) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
  expect_tray_comes_up();
}

}  // namespace
