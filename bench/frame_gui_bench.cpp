// Measuring program for the frame under an X server (run by hand; CI only
// builds it). Figures are ratios against a reference taken in the same run.
//
//   frame_gui_bench startup [runs=5]  process start -> window "Velmora"
//       mapped, and process start -> page loaded: velmora's start-up against
//       a bare WebKitGTK window loading the same embedded page from the same
//       scheme (frame_bare_window: a program of its own, so its exec maps
//       only what a bare window links); medians of alternating runs, in
//       three sessions: a session
//       bus with an unlocked GNOME Keyring, a session bus whose Secret
//       Service never answers (a keyring waiting for its password), and no
//       session bus at all.
//   frame_gui_bench ipc [calls=1000]  page -> command -> page round trips of
//       invoke("get_app_version") against raw requests to the IPC URL that
//       skip the bridge and the shell's dispatch; median and p99 of each.
//
// Each measured process is a child started with a private state, runtime
// and data folder and /bin/true as the local agent server.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "forwarding_gui.hpp"
#include "velmora/app/linux_platform.hpp"
#include "velmora/app_context/asset_protocol.hpp"
#include "velmora/app_context/config.hpp"
#include "velmora/shell/setup.hpp"

// Last: Xlib defines macros (Status, Bool, None) that clash with C++ names.
#include <X11/Xlib.h>
#undef Status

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
         "var core=window.__VELMORA__.core,shell=[],bare=[];"
         "var t0=performance.now();"
         "for(var i=0;i<" +
         n +
         ";i++){var t=performance.now();await core.invoke('get_app_version',{});"
         "shell.push(performance.now()-t);}"
         "var t1=performance.now();"
         "for(var j=0;j<" +
         n +
         ";j++){var u=performance.now();"
         "await fetch('" +
         std::string(velmora::app_context::kIpcUrl) +
         "',{method:'POST',body:JSON.stringify({cmd:'bench_echo',args:{}})}).then(function(r){return r.text();});"
         "bare.push(performance.now()-u);}"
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
class BenchGui final : public velmora::testing::ForwardingGui {
 public:
  BenchGui(std::unique_ptr<velmora::platform::GuiBackend> inner, std::string script)
      : ForwardingGui(std::move(inner), {std::move(script)}) {}
  void set_ipc_handler(const std::string& name, velmora::platform::IpcHandler handler) override {
    ForwardingGui::set_ipc_handler(name, [handler](const std::string& label, bool origin, std::string message,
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
        std::printf("  shell  median %.3f ms  p99 %.3f ms\n", percentile(shell, 0.5),
                    percentile(shell, 0.99));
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
};

[[noreturn]] void run_shell(std::string script, char** argv) {
  velmora::shell::DesktopPlatform platform = velmora::app::linux_desktop_platform();
  velmora::testing::wrap_gui(platform, [script](std::unique_ptr<velmora::platform::GuiBackend> gui) {
    return std::unique_ptr<velmora::platform::GuiBackend>(new BenchGui(std::move(gui), script));
  });
  velmora::shell::desktop_main(1, argv, platform);
}

// Where a run's D-Bus session comes from.
struct Session {
  const char* name;
  std::optional<std::string> bus;  // DBUS_SESSION_BUS_ADDRESS; nullopt: unset
};

struct Times {
  double mapped = -1, loaded = -1;
};

// Runs `program` with `args` in a private environment: wall time until a
// top-level window titled "Velmora" is mapped, and until the child exits
// (its page reported loaded).
Times run_child(Display* x, const std::string& program, const std::vector<std::string>& args,
                const Session& session, int index) {
  const fs::path root =
      fs::temp_directory_path() / ("frame-bench-" + std::to_string(::getpid()) + "-" + std::to_string(index));
  std::error_code ec;
  fs::remove_all(root, ec);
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
  if (session.bus) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *session.bus);
  for (auto [key, sub] : {std::pair{"XDG_RUNTIME_DIR=", "run"},
                          {"XDG_DATA_HOME=", "data"},
                          {"XDG_CACHE_HOME=", "cache"},
                          {"XDG_CONFIG_HOME=", "config"}})
    env.push_back(key + (root / sub).string());
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program;
  argv.push_back(path.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  while (XPending(x)) {  // maps of earlier runs
    XEvent stale;
    XNextEvent(x, &stale);
  }
  Times times;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return times;
  const auto deadline = start + std::chrono::seconds(90);
  int status = 0;
  bool exited = false;
  while (!exited && Clock::now() < deadline) {
    while (XPending(x)) {
      XEvent event;
      XNextEvent(x, &event);
      if (event.type != MapNotify || times.mapped >= 0) continue;
      char* name = nullptr;
      if (XFetchName(x, event.xmap.window, &name) && name) {
        if (std::string_view(name) == "Velmora")
          times.mapped = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        XFree(name);
      }
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    pollfd p{ConnectionNumber(x), POLLIN, 0};
    ::poll(&p, 1, 5);  // the X connection, or the next look at the child
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  times.loaded = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0
                     ? std::chrono::duration<double, std::milli>(Clock::now() - start).count()
                     : -1;
  // WebKit's own processes may still be writing there as the child ends: a
  // folder left behind is not worth the run.
  fs::remove_all(root, ec);
  return times;
}

// A helper process (dbus-daemon, a keyring); its first output line.
struct Helper {
  pid_t pid = -1;
  std::string line;
};

Helper spawn_helper(std::vector<std::string> args, const std::vector<std::string>& extra_env,
                    const std::string& input = {}) {
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) return {};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  Helper h;
  if (::posix_spawnp(&h.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) h.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  char c;
  pollfd p{out[0], POLLIN, 0};
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until && ::poll(&p, 1, 1000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
    h.line += c;
  ::close(out[0]);
  return h;
}

void stop(Helper& h) {
  if (h.pid <= 0) return;
  ::kill(h.pid, SIGKILL);
  ::waitpid(h.pid, nullptr, 0);
  h.pid = -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--shell") run_shell(kLoadedScript, argv);
  if (mode == "--shell-ipc") run_shell(ipc_script(argc > 2 ? std::atoi(argv[2]) : 1000), argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "frame_gui_bench needs an X server (DISPLAY)\n");
    return 2;
  }
  if (mode == "startup") {
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    Display* x = XOpenDisplay(nullptr);
    if (!x) {
      std::fprintf(stderr, "cannot open the display\n");
      return 2;
    }
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XFlush(x);

    const fs::path dir = fs::temp_directory_path() / ("frame-bench-bus-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    // A bus of our own whose only Secret Service is the one we start on it.
    std::ofstream(dir / "bus.conf") << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                                    << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                       "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                       "<allow own=\"*\"/></policy></busconfig>";
    auto bus = [&] {
      return spawn_helper({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork",
                           "--nopidfile", "--print-address=1"},
                          {});
    };
    Helper unlocked_bus = bus();
    Helper keyring =
        spawn_helper({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"},
                     {"DBUS_SESSION_BUS_ADDRESS=" + unlocked_bus.line, "HOME=" + (dir / "home").string(),
                      "XDG_DATA_HOME=" + (dir / "home").string()},
                     "bench\n");
    Helper silent_bus = bus();
    Helper silent = spawn_helper({FRAME_BENCH_SILENT_SECRET_SERVICE, silent_bus.line}, {});
    if (unlocked_bus.line.empty() || silent_bus.line.empty() || silent.line != "ready") {
      std::fprintf(stderr, "could not start the session buses\n");
      return 1;
    }
    const Session sessions[] = {{"unlocked keyring", unlocked_bus.line},
                                {"keyring that never answers", silent_bus.line},
                                {"no session bus", std::nullopt}};
    const std::string self = fs::read_symlink("/proc/self/exe");
    int failed = 0;
    for (const auto& session : sessions) {
      std::vector<double> shell_map, shell_load, bare_map, bare_load;
      for (int i = 0; i < runs; ++i) {
        const Times b = run_child(x, FRAME_BENCH_BARE_WINDOW, {}, session, 2 * i);
        const Times v = run_child(x, self, {"--shell"}, session, 2 * i + 1);
        if (b.mapped < 0 || b.loaded < 0 || v.mapped < 0 || v.loaded < 0) ++failed;
        bare_map.push_back(b.mapped), bare_load.push_back(b.loaded);
        shell_map.push_back(v.mapped), shell_load.push_back(v.loaded);
      }
      std::printf("%s, %d runs (medians)\n", session.name, runs);
      std::printf("  exec -> window mapped  velmora %7.1f ms  bare %7.1f ms  ratio x%.2f\n",
                  percentile(shell_map, 0.5), percentile(bare_map, 0.5),
                  percentile(shell_map, 0.5) / percentile(bare_map, 0.5));
      std::printf("  exec -> page loaded    velmora %7.1f ms  bare %7.1f ms  ratio x%.2f\n",
                  percentile(shell_load, 0.5), percentile(bare_load, 0.5),
                  percentile(shell_load, 0.5) / percentile(bare_load, 0.5));
      std::fflush(stdout);
    }
    for (Helper* h : {&silent, &silent_bus, &keyring, &unlocked_bus}) stop(*h);
    fs::remove_all(dir);
    XCloseDisplay(x);
    if (failed)
      std::fprintf(stderr, "%d runs failed (a window never mapped or a page never loaded)\n", failed);
    return failed ? 1 : 0;
  }
  if (mode == "ipc") {
    const std::string calls = argc > 2 ? argv[2] : "1000";
    Display* x = XOpenDisplay(nullptr);
    if (!x) return 2;
    const Session no_bus{"no session bus", std::nullopt};
    return run_child(x, fs::read_symlink("/proc/self/exe"), {"--shell-ipc", calls}, no_bus, 0).loaded < 0 ? 1
                                                                                                          : 0;
  }
  std::fprintf(stderr, "usage: frame_gui_bench startup [runs] | ipc [calls]\n");
  return 2;
}
