// The page's IPC in a real WebKitGTK window: calls travel as POSTs to the
// shell's own scheme, and only the application's own origin counts as the
// front end; a frame of another origin in the same page is answered as a
// stranger, the shell's scripts reach the page, and a GET never reaches the
// IPC handler.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "velmora/app_context/config.hpp"
#include "velmora/common/json.hpp"
#include "velmora/platform_linux/gui_backend.hpp"

namespace {

using namespace velmora;

// The top document calls through the page's bridge; a sandboxed frame (an
// opaque origin) posts to the same URL by hand and hands its reply up.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
var core = window.__VELMORA__.core, seen = {};
function done() {
  var keys = ["top", "frame", "get", "pushed"];
  if (keys.every(function (k) { return k in seen; })) core.invoke("report", seen);
}
window.pushed = function (text) { seen.pushed = text; done(); };
window.addEventListener("message", function (e) { seen.frame = e.data; done(); });
core.invoke("probe", { from: "top" }).then(function (v) { seen.top = v; }, function (e) { seen.top = "error: " + e; })
  .then(done);
fetch("velmora://localhost/velmoraIpc").then(function () { seen.get = "answered"; },
  function () { seen.get = "failed"; }).then(done);
</script><iframe sandbox="allow-scripts" srcdoc="<script>
fetch('velmora://localhost/velmoraIpc', { method: 'POST', body: JSON.stringify({ cmd: 'probe', args: { from: 'frame' } }) })
  .then(function (r) { return r.text(); }).then(function (t) { parent.postMessage(t, '*'); },
    function (e) { parent.postMessage('failed: ' + e, '*'); });
</script>"></iframe></body></html>)HTML";

TEST(GtkIpc, OnlyTheAppOriginCallsAsTheFrontEnd) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  test::TempDir home;
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  auto gui = linux_gui::create_gtk_gui_backend({"velmora-ipc-test"});
  ASSERT_TRUE(gui.ok()) << gui.error();
  platform::GuiBackend& backend = **gui;

  std::vector<std::string> asset_paths;
  backend.register_scheme(std::string(app_context::kAppScheme), std::string(app_context::kAppOrigin),
                          [&](const std::string& path) -> Result<platform::SchemeResponse> {
                            asset_paths.push_back(path);
                            if (path != "/index.html") return fail("no such asset");
                            const std::string page = kPage;
                            return platform::SchemeResponse{{page.begin(), page.end()}, "text/html"};
                          });
  std::map<std::string, bool> origin_of;  // probe's "from" -> whether it came as the front end
  std::vector<std::string> labels;
  std::optional<json::Value> report;
  std::shared_ptr<platform::Window> window;
  backend.set_ipc_handler(
      std::string(app_context::kIpcHandlerName),
      [&](const std::string& label, bool app_origin, std::string message, platform::IpcReply reply) {
        labels.push_back(label);
        auto parsed = json::parse(message);
        ASSERT_TRUE(parsed.ok()) << message;
        const std::string cmd = parsed->find("cmd")->as_string();
        const json::Value& args = *parsed->find("args");
        if (cmd == "report") {
          report = args;
          reply(R"({"ok":true,"value":null})");
          backend.quit();
          return;
        }
        origin_of[args.find("from")->as_string()] = app_origin;
        // The shell's way into the page: its bridge's standing request.
        if (app_origin) window->evaluate_script("window.pushed('pushed')");
        reply(app_origin ? R"({"ok":true,"value":"front end"})"
                         : R"({"ok":false,"error":"Command probe not allowed by ACL"})");
      });
  // The overall bound: a page that never reports ends the loop after a minute.
  struct Bound {
    platform::GuiBackend* backend;
    bool fired = false;
  } bound{&backend};
  const guint bound_id = g_timeout_add_seconds(
      60,
      [](gpointer data) {
        auto* b = static_cast<Bound*>(data);
        b->fired = true;
        b->backend->quit();
        return G_SOURCE_REMOVE;
      },
      &bound);
  backend.run([&] {
    platform::WindowOptions options;
    options.label = "main";
    options.url = std::string(app_context::kAppOrigin) + "/index.html";
    for (auto script : app_context::page_scripts()) options.page_scripts.emplace_back(script);
    auto created = backend.create_window(options);
    ASSERT_TRUE(created.ok()) << created.error();
    window = *created;
  });
  if (!bound.fired) g_source_remove(bound_id);
  ASSERT_TRUE(report.has_value()) << "the page never reported";

  EXPECT_EQ(origin_of, (std::map<std::string, bool>{{"top", true}, {"frame", false}}));
  EXPECT_EQ(labels, std::vector<std::string>(3, "main"));
  EXPECT_EQ(report->find("top")->as_string(), "front end");
  EXPECT_EQ(report->find("frame")->as_string(), R"({"ok":false,"error":"Command probe not allowed by ACL"})");
  EXPECT_EQ(report->find("get")->as_string(), "failed");
  EXPECT_EQ(report->find("pushed")->as_string(), "pushed");
  EXPECT_NE(std::find(asset_paths.begin(), asset_paths.end(), "/velmoraIpc"), asset_paths.end())
      << "a GET of the IPC URL is an asset request";
}

}  // namespace
