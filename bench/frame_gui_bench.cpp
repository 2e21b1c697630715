// Measuring program for the frame under an X server (run by hand; CI only
// builds it). Figures are ratios against a reference taken in the same run.
//
//   frame_gui_bench startup [runs=5]  process start -> page loaded: velmora's
//       start-up against a bare WebKitGTK window loading the same embedded
//       page from the same scheme; medians of alternating runs.
//   frame_gui_bench ipc [calls=1000]  page -> command -> page round trips of
//       invoke("get_app_version") against raw WebKit message round trips that
//       skip the shell's dispatch; median and p99 of each.
//
// Each measured process is a child started with a private state, runtime
// and data folder, no session bus and /bin/true as the local agent server.
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/app_context/asset_protocol.hpp"
#include "velmora/app_context/config.hpp"
#include "velmora/platform_linux/desktop.hpp"
#include "velmora/platform_linux/gui_backend.hpp"
#include "velmora/shell/setup.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoadedScript =
    "window.addEventListener('load',function(){window.__VELMORA__.core.invoke('bench_loaded',{});});";

// WebKit clamps performance.now() to whole milliseconds, so besides the
// per-call samples (median, p99) each kind also reports its mean from the
// whole loop's elapsed time.
std::string ipc_script(int calls) {
  const std::string n = std::to_string(calls);
  return "window.addEventListener('load',async function(){"
         "var core=window.__VELMORA__.core,raw=window.webkit.messageHandlers.velmoraIpc,shell=[],bare=[];"
         "var t0=performance.now();"
         "for(var i=0;i<" + n + ";i++){var t=performance.now();await core.invoke('get_app_version',{});"
         "shell.push(performance.now()-t);}"
         "var t1=performance.now();"
         "for(var j=0;j<" + n + ";j++){var u=performance.now();"
         "await raw.postMessage(JSON.stringify({cmd:'bench_echo',args:{}}));bare.push(performance.now()-u);}"
         "var t2=performance.now();"
         "core.invoke('bench_report',{shell:shell,raw:bare,shell_total:t1-t0,raw_total:t2-t1});});";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The real window system with one more page script, and the bench's own
// messages answered before the shell sees them.
class BenchGui final : public velmora::platform::GuiBackend {
 public:
  BenchGui(std::unique_ptr<velmora::platform::GuiBackend> inner, std::string script)
      : inner_(std::move(inner)), script_(std::move(script)) {}
  void register_scheme(const std::string& s, std::string o, velmora::platform::SchemeHandler h) override {
    inner_->register_scheme(s, std::move(o), std::move(h));
  }
  void set_ipc_handler(const std::string& name, velmora::platform::IpcHandler handler) override {
    inner_->set_ipc_handler(name, [handler](const std::string& label, bool origin, std::string message,
                                            velmora::platform::IpcReply reply) {
      if (message.find("\"bench_echo\"") != std::string::npos) return reply("{\"ok\":true,\"value\":null}");
      if (message.find("\"bench_loaded\"") != std::string::npos) {
        std::fflush(nullptr);
        ::_exit(0);
      }
      if (message.find("\"bench_report\"") != std::string::npos) {
        auto parsed = velmora::json::parse(message);
        const auto* args = parsed ? parsed->find("args") : nullptr;
        auto samples = [args](const char* key) {
          std::vector<double> out;
          if (const auto* a = args ? args->find(key) : nullptr; a && a->is_array())
            for (const auto& v : a->as_array()) out.push_back(v.as_double());
          return out;
        };
        const auto shell = samples("shell"), raw = samples("raw");
        auto total = [args](const char* key) {
          const auto* v = args ? args->find(key) : nullptr;
          return v && v->is_number() ? v->as_double() : 0.0;
        };
        const double n = shell.empty() ? 1.0 : static_cast<double>(shell.size());
        std::printf("ipc round trips: %zu\n", shell.size());
        std::printf("  mean   shell %.3f ms  raw %.3f ms  ratio x%.2f\n", total("shell_total") / n,
                    total("raw_total") / n, total("shell_total") / std::max(total("raw_total"), 1e-9));
        std::printf("  shell  median %.3f ms  p99 %.3f ms\n", percentile(shell, 0.5), percentile(shell, 0.99));
        std::printf("  raw    median %.3f ms  p99 %.3f ms\n", percentile(raw, 0.5), percentile(raw, 0.99));
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };  // 0: below the clock's step
        std::printf("  ratio  median x%.2f  p99 x%.2f\n", ratio(percentile(shell, 0.5), percentile(raw, 0.5)),
                    ratio(percentile(shell, 0.99), percentile(raw, 0.99)));
        std::fflush(nullptr);
        ::_exit(0);
      }
      handler(label, origin, std::move(message), std::move(reply));
    });
  }
  velmora::Result<std::shared_ptr<velmora::platform::Window>> create_window(
      const velmora::platform::WindowOptions& options) override {
    auto with_script = options;
    with_script.page_scripts.push_back(script_);
    return inner_->create_window(with_script);
  }
  void run(std::function<void()> on_ready) override { inner_->run(std::move(on_ready)); }
  void quit() override { inner_->quit(); }
  void dispatch(std::function<void()> work) override { inner_->dispatch(std::move(work)); }
  velmora::Status set_clipboard_text(const std::string& t) override { return inner_->set_clipboard_text(t); }
  void on_termination_signal(std::function<void()> h) override { inner_->on_termination_signal(std::move(h)); }

 private:
  std::unique_ptr<velmora::platform::GuiBackend> inner_;
  std::string script_;
};

[[noreturn]] void run_shell(std::string script, char** argv) {
  velmora::shell::DesktopPlatform platform;
  platform.make_gui = [script]() -> velmora::Result<std::unique_ptr<velmora::platform::GuiBackend>> {
    auto gui = velmora::linux_gui::create_gtk_gui_backend({std::string(velmora::app_context::kIdentifier)});
    if (!gui) return std::move(gui).take_error();
    return std::unique_ptr<velmora::platform::GuiBackend>(new BenchGui(std::move(*gui), script));
  };
  platform.make_tray_host = velmora::linux_desktop::create_appindicator_tray_host;
  velmora::shell::desktop_main(1, argv, platform);
}

// A bare WebKitGTK window: the same page from the same embedded table, no shell.
[[noreturn]] void run_bare() {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "velmora",
      [](WebKitURISchemeRequest* request, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(request);
        auto served = velmora::app_context::serve_asset(velmora::app_context::embedded_frontend_assets(), path);
        auto* body = new std::vector<std::uint8_t>(std::move(served->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                         served->content_type.c_str());
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "velmora");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { ::_exit(0); }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  WebKitUserScript* script = webkit_user_script_new(
      "window.addEventListener('load',function(){window.webkit.messageHandlers.bench.postMessage('loaded');});",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 900);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "velmora://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  std::_Exit(1);
}

// Runs this program with `args` in a private environment; wall time to exit.
double run_child(const std::vector<std::string>& args, int index) {
  const fs::path root = fs::temp_directory_path() / ("frame-bench-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(index));
  fs::remove_all(root);
  for (const char* sub : {"state", "run", "data", "cache", "config"}) fs::create_directories(root / sub);
  fs::permissions(root / "run", fs::perms::owner_all);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("XDG_") && !v.starts_with("FENWHIST_") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      env.emplace_back(v);
  }
  env.push_back("FENWHIST_STATE_DIR=" + (root / "state").string());
  env.push_back("FENWHIST_SERVER_BIN=/bin/true");
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
  for (auto [key, sub] : {std::pair{"XDG_RUNTIME_DIR=", "run"}, {"XDG_DATA_HOME=", "data"},
                          {"XDG_CACHE_HOME=", "cache"}, {"XDG_CONFIG_HOME=", "config"}})
    env.push_back(key + (root / sub).string());
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  argv.push_back(self.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  fs::remove_all(root);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--shell") run_shell(kLoadedScript, argv);
  if (mode == "--bare") run_bare();
  if (mode == "--shell-ipc") run_shell(ipc_script(argc > 2 ? std::atoi(argv[2]) : 1000), argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "frame_gui_bench needs an X server (DISPLAY)\n");
    return 2;
  }
  if (mode == "startup") {
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<double> shell, bare;
    for (int i = 0; i < runs; ++i) {
      bare.push_back(run_child({"--bare"}, 2 * i));
      shell.push_back(run_child({"--shell"}, 2 * i + 1));
    }
    if (std::count(shell.begin(), shell.end(), -1.0) || std::count(bare.begin(), bare.end(), -1.0)) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    std::printf("start-up to page loaded over %d runs\n", runs);
    std::printf("  velmora        median %.1f ms\n", percentile(shell, 0.5));
    std::printf("  bare WebKitGTK median %.1f ms\n", percentile(bare, 0.5));
    std::printf("  ratio          x%.2f\n", percentile(shell, 0.5) / percentile(bare, 0.5));
    return 0;
  }
  if (mode == "ipc") {
    const std::string calls = argc > 2 ? argv[2] : "1000";
    return run_child({"--shell-ipc", calls}, 0) < 0 ? 1 : 0;
  }
  std::fprintf(stderr, "usage: frame_gui_bench startup [runs] | ipc [calls]\n");
  return 2;
}
