// Run with the AppIndicator library shadowed by an empty file of its name
// (MISSING_LIBRARY_DIR first on LD_LIBRARY_PATH): the tray still comes up
// without its icon, and the log names the library the loader refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/platform_linux/desktop.hpp"

namespace {

TEST(MissingLibrary, TrayIconLogNamesTheAppIndicatorLibrary) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  auto host = velmora::linux_desktop::create_appindicator_tray_host();
  const std::vector<std::uint8_t> rgba(4 * 4 * 4, 0xFF);
  velmora::platform::TrayIconSpec spec;
  spec.id = "velmora-missing-library-test";
  spec.tooltip = "Velmora";
  spec.icon_rgba = rgba;
  spec.icon_width = 4;
  spec.icon_height = 4;
  testing::internal::CaptureStderr();
  const auto items = host->create_tray(spec);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_THAT(logged,
              testing::HasSubstr("[velmora] could not create the tray icon: "
                                 "libayatana-appindicator3.so.1 could not be loaded: " MISSING_LIBRARY_DIR
                                 "/libayatana-appindicator3.so.1: file too short\n"));
}

}  // namespace
