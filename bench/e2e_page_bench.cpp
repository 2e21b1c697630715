// Measuring program for the page inside the real window (run by hand under an
// X server; CI only builds it). Each run starts one child with a private
// state, runtime and data folder, no buses, and the stand-in local agent
// server, and alternates between:
//   velmora   the real start-up (window main, IPC bridge, sidecar start);
//   bare      a bare WebKitGTK window loading the same embedded page from the
//             same scheme, with the stand-in's address as its only global.
// Both get one timing script that reports, in ms since navigation start:
//   first_paint   the first frame with the page's root view in it,
//   interactive   the first frame with the start screen gone and the agent
//                 server shown as connected (the workspace is usable).
// After the report and a one-second settle, the memory of the child's whole
// process tree (the UI process and WebKit's web and network processes; the
// stand-in excluded) is summed from /proc/<pid>/smaps_rollup.
//
//   e2e_page_bench [runs=5]   medians of each figure and velmora/bare ratios
//   e2e_page_bench idle [seconds=60] [runs=3]
//       once interactive and settled (20 s), the CPU time (ns on CPU, from each
//       thread's schedstat) and the context switches of every thread of the
//       same process tree over `seconds` of doing nothing, velmora against
//       bare: medians, each side's spread and the ratio of each pair of
//       neighbouring runs, with the threads that woke most. The switches are
//       shown whole and split: wake-ups (voluntary: the thread slept and
//       something woke it, what the window costs) and preemptions
//       (involuntary: another task wanted the core, which follows the
//       machine's load more than the window).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "embedded_scheme.hpp"
#include "forwarding_gui.hpp"
#include "velmora/app/allocator_policy.hpp"
#include "velmora/app/linux_platform.hpp"
#include "velmora/app_context/asset_protocol.hpp"
#include "velmora/app_context/config.hpp"
#include "velmora/app_context/frontend_assets.hpp"
#include "velmora/common/file_io.hpp"
#include "velmora/common/json.hpp"
#include "velmora/shell/setup.hpp"

extern char** environ;

namespace {

using velmora::file_io::read_regular_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTimingScript = R"JS((function () {
  var firstPaint = null;
  function frame() {
    var now = performance.now();
    var root = document.getElementById("root");
    if (firstPaint === null && root && root.childElementCount > 0) firstPaint = now;
    var badge = document.querySelector('[data-testid="server-badge"]');
    if (firstPaint !== null && !document.querySelector('[data-testid="start-screen"]') &&
        badge && badge.textContent === "Agent server connected") {
      var fcp = performance.getEntriesByName("first-contentful-paint")[0];
      fetch(window.__FENWHIST_HTTP__ + "/probe/timing", { method: "POST", body: JSON.stringify({
        first_paint: firstPaint, interactive: now, fcp: fcp ? fcp.startTime : null }) });
      return;
    }
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
})();)JS";

[[noreturn]] void run_shell(char** argv) {
  (void)velmora::app::keep_large_blocks_mapped();  // as velmora does
  velmora::shell::DesktopPlatform platform = velmora::app::linux_desktop_platform();
  velmora::testing::wrap_gui(platform, [](std::unique_ptr<velmora::platform::GuiBackend> gui) {
    return std::make_unique<velmora::testing::ForwardingGui>(std::move(gui),
                                                             std::vector<std::string>{kTimingScript});
  });
  velmora::shell::desktop_main(1, argv, platform);
}

// A bare WebKitGTK window: the same page from the same embedded table, no shell.
[[noreturn]] void run_bare(int port) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  velmora::bench::register_embedded_scheme(context);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string globals =
      "window.__FENWHIST_HTTP__='http://" + address + "';window.__FENWHIST_WS__='ws://" + address + "';";
  for (const std::string& source : {globals, std::string(kTimingScript)})
    webkit_user_content_manager_add_script(
        content, webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  velmora::bench::run_bare_window(context, content, nullptr);
}

// The process and all its descendants, from each /proc/<pid>/stat's parent.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_regular_file(entry.path() / "stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [begin, end] = children.equal_range(tree[i]);
    for (auto it = begin; it != end; ++it) tree.push_back(it->second);
  }
  return tree;
}

struct Memory {
  double pss_mib = 0;
  double rss_mib = 0;
  int processes = 0;
};

// The /proc folders of the tree's processes, leaving out those running `exclude`.
std::vector<fs::path> tree_folders(pid_t root, const fs::path& exclude) {
  std::vector<fs::path> folders;
  for (pid_t pid : process_tree(root)) {
    fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    if (fs::read_symlink(proc / "exe", ec) != exclude) folders.push_back(std::move(proc));
  }
  return folders;
}

// Sums smaps_rollup over the tree, leaving out processes running `exclude`.
Memory tree_memory(pid_t root, const fs::path& exclude) {
  Memory total;
  for (const fs::path& proc : tree_folders(root, exclude)) {
    ++total.processes;
    std::istringstream rollup(read_regular_file(proc / "smaps_rollup").value_or(""));
    std::string key;
    double kib = 0;
    std::string unit;
    while (rollup >> key) {
      if (key == "Rss:" || key == "Pss:") {
        rollup >> kib >> unit;
        (key == "Rss:" ? total.rss_mib : total.pss_mib) += kib / 1024.0;
      } else {
        rollup.ignore(1 << 12, '\n');
      }
    }
  }
  return total;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts `args` with `env`, its stderr into `stderr_path`.
pid_t spawn(std::vector<std::string> args, std::vector<std::string>& env, const fs::path& stderr_path) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(25ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// CPU time and context switches of every thread of the tree, by thread.
struct ThreadCounts {
  std::string name;
  long long cpu_ns = 0, wakeups = 0, preemptions = 0;
};
using TreeCounts = std::map<pid_t, ThreadCounts>;

TreeCounts tree_counts(pid_t root, const fs::path& exclude) {
  TreeCounts counts;
  for (const fs::path& proc : tree_folders(root, exclude)) {
    std::error_code ec;
    const std::string process = fs::path(fs::read_symlink(proc / "exe", ec)).filename();
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
      ThreadCounts c;
      const std::string comm = read_regular_file(task.path() / "comm").value_or("?\n");
      // A process's helper threads may carry its main thread's name.
      c.name = process + "/" +
               (task.path().filename() == proc.filename() ? std::string("(main)")
                                                          : comm.substr(0, comm.find('\n')));
      // Nanoseconds on CPU: the clock ticks of stat would count a quiet
      // minute in a few dozen 10 ms steps.
      c.cpu_ns = std::atoll(read_regular_file(task.path() / "schedstat").value_or("0").c_str());
      std::istringstream status(read_regular_file(task.path() / "status").value_or(""));
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:"))
          c.wakeups = std::atoll(line.substr(line.find(':') + 1).c_str());
        else if (line.starts_with("nonvoluntary_ctxt_switches:"))
          c.preemptions = std::atoll(line.substr(line.find(':') + 1).c_str());
      counts[static_cast<pid_t>(std::stoi(task.path().filename()))] = c;
    }
  }
  return counts;
}

struct IdleCost {
  double cpu_ms = 0, wakeups = 0, preemptions = 0;
  // By process/thread name: wake-ups and ms on CPU.
  std::map<std::string, std::pair<long long, double>> by_thread;
};

IdleCost idle_cost(const TreeCounts& before, const TreeCounts& after) {
  IdleCost cost;
  for (const auto& [tid, c] : after) {
    auto it = before.find(tid);
    const ThreadCounts base = it == before.end() ? ThreadCounts{} : it->second;
    cost.cpu_ms += static_cast<double>(c.cpu_ns - base.cpu_ns) / 1e6;
    cost.wakeups += static_cast<double>(c.wakeups - base.wakeups);
    cost.preemptions += static_cast<double>(c.preemptions - base.preemptions);
    cost.by_thread[c.name].first += c.wakeups - base.wakeups;
    cost.by_thread[c.name].second += static_cast<double>(c.cpu_ns - base.cpu_ns) / 1e6;
  }
  return cost;
}

struct Sample {
  double first_paint_ms = 0;
  double interactive_ms = 0;
  std::optional<double> fcp_ms;
  int health_requests = 0;
  Memory memory;
  std::optional<IdleCost> idle;
};

// `idle_seconds` > 0: the idle cost instead of the memory.
std::optional<Sample> measure(bool bare, int index, int idle_seconds = 0) {
  const fs::path root = fs::temp_directory_path() /
                        ("e2e-page-bench-" + std::to_string(::getpid()) + "-" + std::to_string(index));
  std::error_code ec;
  fs::remove_all(root, ec);
  for (const char* sub : {"state", "run", "data", "cache", "config"}) fs::create_directories(root / sub);
  fs::permissions(root / "run", fs::perms::owner_all);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("XDG_") && !v.starts_with("FENWHIST_") && !v.starts_with("DBUS_")) env.emplace_back(v);
  }
  env.push_back("FENWHIST_STATE_DIR=" + (root / "state").string());
  env.push_back(std::string("FENWHIST_SERVER_BIN=") + E2E_PAGE_STANDIN);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
  for (auto [key, sub] : {std::pair{"XDG_RUNTIME_DIR=", "run"},
                          {"XDG_DATA_HOME=", "data"},
                          {"XDG_CACHE_HOME=", "cache"},
                          {"XDG_CONFIG_HOME=", "config"}})
    env.push_back(key + (root / sub).string());

  const std::string self = fs::read_symlink("/proc/self/exe");
  const fs::path err = root / "stderr.txt";
  pid_t standin = -1, child = -1;
  if (bare) {
    const int port = free_port();
    standin = spawn({E2E_PAGE_STANDIN, "--host", "127.0.0.1", "--port", std::to_string(port)}, env, err);
    child = spawn({self, "--bare", std::to_string(port)}, env, err);
  } else {
    child = spawn({self, "--shell"}, env, err);
  }
  std::optional<Sample> sample;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (child > 0 && std::chrono::steady_clock::now() < deadline) {
    auto parsed = velmora::json::parse(read_regular_file(root / "state" / "probe-timing.json").value_or(""));
    if (parsed.ok()) {
      auto number = [&](const char* key) -> std::optional<double> {
        const auto* v = parsed->find(key);
        return v && v->is_number() ? std::optional(v->as_double()) : std::nullopt;
      };
      sample =
          Sample{number("first_paint").value_or(0), number("interactive").value_or(0), number("fcp"), 0, {}};
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (sample && idle_seconds > 0) {
    // Past the start-up's one-off work (the page's first update check comes
    // 15 s after it starts) and the collections of the load's garbage: what
    // follows is what the window costs while nobody uses it.
    std::this_thread::sleep_for(20s);
    const TreeCounts before = tree_counts(child, E2E_PAGE_STANDIN);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    sample->idle = idle_cost(before, tree_counts(child, E2E_PAGE_STANDIN));
  } else if (sample) {
    std::this_thread::sleep_for(1s);  // let the load's transient allocations settle
    sample->memory = tree_memory(child, E2E_PAGE_STANDIN);
    std::istringstream log(read_regular_file(root / "state" / "requests.log").value_or(""));
    for (std::string line; std::getline(log, line);)
      sample->health_requests += line.starts_with("GET /v1/health ");
  }
  end(child);
  end(standin);
  if (!sample) std::fprintf(stderr, "%s", read_regular_file(err).value_or("").c_str());
  // WebKit's own processes may still be writing there as the child ends: a
  // folder left behind is not worth the run.
  fs::remove_all(root, ec);
  return sample;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int run_idle(int seconds, int runs) {
  std::vector<double> cpu[2], switches[2], wakeups[2], preemptions[2];
  std::map<std::string, std::pair<long long, double>> threads[2];
  for (int i = 0; i < runs; ++i) {
    for (bool is_bare : {true, false}) {
      auto s = measure(is_bare, 2 * i + is_bare, seconds);
      if (!s || !s->idle) {
        std::fprintf(stderr, "a %s run never became interactive\n", is_bare ? "bare" : "velmora");
        return 1;
      }
      cpu[is_bare].push_back(s->idle->cpu_ms);
      switches[is_bare].push_back(s->idle->wakeups + s->idle->preemptions);
      wakeups[is_bare].push_back(s->idle->wakeups);
      preemptions[is_bare].push_back(s->idle->preemptions);
      for (const auto& [name, n] : s->idle->by_thread) {
        threads[is_bare][name].first += n.first;
        threads[is_bare][name].second += n.second;
      }
    }
  }
  std::printf("page in its window, idle for %d s, medians over %d alternating runs\n", seconds, runs);
  std::printf("  %-16s %10s %10s %8s   %-15s %-15s %s\n", "", "velmora", "bare", "ratio", "velmora min-max",
              "bare min-max", "pair ratios min-max");
  // The spread says how much of a ratio the machine's noise can make.
  auto row = [](const char* name, const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> pairs;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (b[i] > 0) pairs.push_back(a[i] / b[i]);
    auto [a_lo, a_hi] = std::minmax_element(a.begin(), a.end());
    auto [b_lo, b_hi] = std::minmax_element(b.begin(), b.end());
    auto [p_lo, p_hi] = std::minmax_element(pairs.begin(), pairs.end());
    std::printf("  %-16s %10.1f %10.1f %7.2fx   %6.0f-%-8.0f %6.0f-%-8.0f %.2f-%.2fx\n", name, median(a),
                median(b), median(b) > 0 ? median(a) / median(b) : 0.0, *a_lo, *a_hi, *b_lo, *b_hi,
                pairs.empty() ? 0.0 : *p_lo, pairs.empty() ? 0.0 : *p_hi);
  };
  row("tree CPU (ms)", cpu[0], cpu[1]);
  row("tree switches", switches[0], switches[1]);
  row("  wake-ups", wakeups[0], wakeups[1]);
  row("  preemptions", preemptions[0], preemptions[1]);
  for (int bare = 0; bare < 2; ++bare) {
    std::vector<std::pair<std::pair<long long, double>, std::string>> top;
    for (const auto& [name, n] : threads[bare]) top.emplace_back(n, name);
    std::sort(top.rbegin(), top.rend());
    std::printf("  %s: most wake-ups per run (and CPU ms)\n", bare ? "bare" : "velmora");
    for (std::size_t k = 0; k < std::min<std::size_t>(top.size(), 8); ++k)
      std::printf("    %8.1f %8.1f  %s\n", static_cast<double>(top[k].first.first) / runs,
                  top[k].first.second / runs, top[k].second.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--shell") run_shell(argv);
  if (mode == "--bare") run_bare(argc > 2 ? std::atoi(argv[2]) : 0);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "e2e_page_bench needs an X server (DISPLAY)\n");
    return 2;
  }
  if (mode == "idle")
    return run_idle(argc > 2 ? std::max(1, std::atoi(argv[2])) : 60,
                    argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::map<std::string, std::vector<double>> shell, bare;
  for (int i = 0; i < runs; ++i) {
    for (bool is_bare : {true, false}) {
      auto s = measure(is_bare, 2 * i + is_bare);
      if (!s) {
        std::fprintf(stderr, "a %s run never became interactive\n", is_bare ? "bare" : "velmora");
        return 1;
      }
      auto& into = is_bare ? bare : shell;
      into["first paint (ms)"].push_back(s->first_paint_ms);
      into["interactive (ms)"].push_back(s->interactive_ms);
      into["paint -> interactive (ms)"].push_back(s->interactive_ms - s->first_paint_ms);
      if (s->fcp_ms) into["first-contentful-paint (ms)"].push_back(*s->fcp_ms);
      into["health requests"].push_back(s->health_requests);
      into["tree PSS (MiB)"].push_back(s->memory.pss_mib);
      into["tree RSS (MiB)"].push_back(s->memory.rss_mib);
      into["tree processes"].push_back(s->memory.processes);
    }
  }
  std::printf("page in its window, medians over %d alternating runs\n", runs);
  std::printf("  %-30s %10s %10s %8s\n", "", "velmora", "bare", "ratio");
  for (const auto& [key, values] : shell) {
    const double a = median(values), b = median(bare[key]);
    std::printf("  %-30s %10.1f %10.1f %8s\n", key.c_str(), a, b,
                b > 0 ? ("x" + std::to_string(a / b).substr(0, 4)).c_str() : "-");
  }
  return 0;
}
