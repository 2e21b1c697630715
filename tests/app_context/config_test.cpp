/*
 * Checks that the generated application context carries the fixed product values, the updater
 * plugin settings, the window icon and the page scripts. It also checks that a malformed package
 * version stops the context from being built, and that an event script embeds its event name as a
 * quoted string.
 */
#include <gtest/gtest.h>

#include "velmora/app_context/config.hpp"

namespace velmora::app_context {
namespace {

TEST(ApplicationConfiguration, CarriesTheFixedValues) {
  // With no version argument the package version is the fixed one; the result is checked with ok()
  // before any field is read.
  auto ctx = build_generated_context(embedded_frontend_assets());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const auto& cfg = ctx->configuration;
  EXPECT_EQ(cfg.product_name, "Velmora");
  EXPECT_EQ(cfg.identifier, "org.quintarox.velmora");
  EXPECT_EQ(to_string(ctx->package.version), "0.1.15");
  EXPECT_EQ(ctx->package.package_name, "velmora-desktop");
  EXPECT_EQ(cfg.dev_server_url.text, "http://localhost:1420/");
  ASSERT_EQ(cfg.plugin_settings.size(), 1u);
  EXPECT_EQ(cfg.plugin_settings[0].first, "updater");
  const auto& updater = cfg.plugin_settings[0].second;
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.as_object().size(), 3u);
  ASSERT_EQ(cfg.updater.endpoints.size(), 1u);
  EXPECT_TRUE(cfg.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(cfg.updater.endpoints[0].ends_with("/latest.json"));
  // Only the key's length is pinned here, not its contents.
  EXPECT_EQ(cfg.updater.pubkey.size(), 152u);
  EXPECT_EQ(json::write(*updater.find("windows")), R"({"installMode":"passive"})");
  // A 32 by 32 icon at four bytes per pixel gives 4096 bytes of RGBA.
  EXPECT_EQ(ctx->window_icon.rgba.size(), 32u * 32u * 4u);
  // The scripts' order matters: index 0 holds the bridge that defines the global object, and index
  // 6 holds the drag-region handling.
  ASSERT_EQ(ctx->page_scripts.size(), 7u);
  EXPECT_NE(ctx->page_scripts[6].find("data-velmora-drag-region"), std::string_view::npos);
  EXPECT_NE(ctx->page_scripts[0].find("window.__VELMORA__"), std::string_view::npos);
  // The bridge posts its calls where the shell serves them.
  EXPECT_NE(ctx->page_scripts[0].find(kIpcUrl), std::string_view::npos);
  // The IPC address is the app origin, a slash and the handler name joined with nothing else.
  EXPECT_EQ(kIpcUrl, std::string(kAppOrigin) + "/" + std::string(kIpcHandlerName));
  ASSERT_NE(ctx->permissions, nullptr);
}

TEST(ApplicationConfiguration, MalformedVersionStopsTheAssembly) {
  // Each value breaks the three-number form: a missing patch number, a leading zero, an empty
  // pre-release after the hyphen, a letter prefix, and the empty string.
  for (const char* version : {"0.1", "0.01.15", "1.2.3-", "v1.2.3", ""}) {
    auto ctx = build_generated_context(embedded_frontend_assets(), version);
    EXPECT_FALSE(ctx.ok()) << version;
  }
  // Pre-release and build parts are accepted and written back exactly as given.
  auto ok = build_generated_context(embedded_frontend_assets(), "1.2.3-rc.1+build.5");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(to_string(ok->package.version), "1.2.3-rc.1+build.5");
}

TEST(PageScripts, EventScriptQuotesTheEventName) {
  EXPECT_EQ(
      page_event_script("velmora-remote-state-changed", json::Value::object({{"a", 1}})),
      "window.__VELMORA_INTERNALS__&&window.__VELMORA_INTERNALS__.dispatch(\"velmora-remote-state-changed\","
      "{\"a\":1});");
  // The quote inside the name comes back escaped with a backslash. The whole name therefore stays
  // one string literal, and the text after it is never run as script.
  EXPECT_NE(page_event_script("x\");alert(1);//", nullptr).find("\"x\\\");alert(1);//\""), std::string::npos);
}

}  // namespace
}  // namespace velmora::app_context
