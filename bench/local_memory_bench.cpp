// Resident memory of one task turn whose local agent server sends large tool
// proposals (each within the 16 MiB message bound), against the same desktop
// process idle before the turn (figures are ratios, never absolute targets).
//
// The desktop runs in a process of its own (this program again, with
// --desktop): the task bridge on a runtime sized as velmora's, one online
// route, and its local task session reading the task socket of the stand-in
// server this process serves. Each run starts two such processes: one that
// sets velmora's allocator policy first thing, as velmora does, and one left
// with glibc's default, the figures without the policy.
//
//   peak   VmHWM during the turn over the idle VmRSS; beside it, what the
//          turn added as a count of proposals. Goal: a few proposals (a turn
//          of 15 MiB ones well under 300 MiB).
//   after  VmRSS once the server saw the session end, over the idle VmRSS.
//          Goal: at most 1.5x.
//   time   the turn's duration with the policy over the default's (each
//          large block is mapped afresh and faulted in): the median of
//          `repeats` interleaved pairs.
//
//   local_memory_bench [proposals=60] [mib=15] [repeats=1]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_server_standin.hpp"
#include "bridge_bench_support.hpp"
#include "process_memory.hpp"
#include "remote_fakes.hpp"
#include "velmora/app/allocator_policy.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/task_bridge/remote_task_bridge.hpp"

extern char** environ;

namespace velmora {
namespace {

using Server = testing::AgentServerStandin;
using SteadyClock = std::chrono::steady_clock;
namespace ev = remote_protocol::event;

constexpr auto kTurnBound = std::chrono::minutes(10);
constexpr const char* kTaskId = "memory";

// ---- the desktop process ------------------------------------------------------

// One line to the driving process, then its answer; false when the pipe ended.
bool tell(const char* line) {
  std::printf("%s\n", line);
  return std::fflush(stdout) == 0;
}
bool heard(const char* word) {
  char line[64];
  return std::fgets(line, sizeof line, stdin) && std::strncmp(line, word, std::strlen(word)) == 0;
}

bool task_completed(remote::RemoteInner& inner) {
  auto done = inner.with_state([&](remote::RemoteState& s) -> Result<bool> {
    for (const auto& t : s.persisted.tasks)
      if (t.task_id == kTaskId && t.completed) return true;
    return false;
  });
  return done.ok() && *done;
}

// Says "ready", runs the turn on "go", says "done" once its record is
// completed, and on "measure" prints "<idle kB> <peak kB> <after kB> <turn s>".
int run_desktop(const std::string& ws_base, const std::string& token, bool policy) {
  if (policy) {
    if (auto mapped = app::keep_large_blocks_mapped(); !mapped) {
      std::fprintf(stderr, "%s\n", mapped.error().c_str());
      return 1;
    }
  }
  const auto folder =
      std::filesystem::temp_directory_path() / ("velmora-local-memory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  int status = 1;
  {
    remote::RemoteServiceParts parts;
    parts.secret_store = std::make_shared<remote::fakes::MemorySecretStore>();
    auto service = remote::load_remote_service({ws_base, token, "Bench PC", "windows", "0.1.15"},
                                               folder / "remote.json", parts);
    if (!service) {
      std::fprintf(stderr, "%s\n", service.error().c_str());
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      return 1;
    }
    auto& inner = *(*service)->inner();
    remote::fakes::RecordingAppHandle app;
    Runtime runtime;  // as velmora's: one worker per processor
    auto bridge = task_bridge::make_remote_task_bridge((*service)->inner(), app, runtime);
    const auto routes = bench::add_online_routes(inner, app, 1);
    auto wake = std::make_shared<bench::NoWake>();
    task_bridge::RouteTasks tasks;
    if (tell("ready") && heard("go")) {
      const long idle_kb = bench::status_kb("VmRSS:");
      bench::reset_peak_rss();
      task_bridge::RouteContext context{routes.front(), *wake, tasks, wake};
      remote_protocol::RemoteEvent create{remote::b64url_encode(std::span<const std::uint8_t>(
                                              reinterpret_cast<const std::uint8_t*>("0123456789abcdef"), 16)),
                                          "phone", "s1", remote::now_ms(),
                                          ev::TaskCreate{kTaskId, "large proposals"}};
      const auto start = SteadyClock::now();
      (void)bridge->dispatch_remote_event(context, std::move(create));
      const auto deadline = start + kTurnBound;
      while (!task_completed(inner) && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
      if (task_completed(inner) && tell("done") && heard("measure")) {
        std::printf("%ld %ld %ld %.3f\n", idle_kb, bench::status_kb("VmHWM:"), bench::status_kb("VmRSS:"),
                    seconds);
        std::fflush(stdout);
        status = 0;
      }
    }
    runtime.shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return status;
}

// ---- the driver ---------------------------------------------------------------

struct Figures {
  double idle_mib = 0, peak_mib = 0, after_mib = 0, seconds = 0;
};

// A desktop process with its standard input and output on pipes.
class DesktopProcess {
 public:
  DesktopProcess(const Server& server, bool policy) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0) return;
    if (::pipe2(from, O_CLOEXEC) != 0) {
      ::close(to[0]);
      ::close(to[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string mode = "--desktop", base = server.ws_base(), token = server.token(),
                allocator = policy ? "policy" : "default";
    char* argv[] = {
        const_cast<char*>(self.c_str()), mode.data(), base.data(), token.data(), allocator.data(), nullptr};
    if (::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ~DesktopProcess() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  bool say(const char* word) {
    const std::string line = std::string(word) + "\n";
    return pid_ > 0 && ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The process's next line, within `bound`.
  std::optional<std::string> line(std::chrono::milliseconds bound) {
    const auto deadline = SteadyClock::now() + bound;
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string out = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      pollfd p{out_, POLLIN, 0};
      if (pid_ <= 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Its exit status once it ended within `bound`.
  bool ended_well(std::chrono::milliseconds bound) {
    const auto deadline = SteadyClock::now() + bound;
    while (pid_ > 0 && SteadyClock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

std::optional<Figures> run_turn(int proposals, std::size_t proposal_bytes, bool policy) {
  Server server;
  Server::Step proposal =
      Server::event("tool_proposed", R"({"arguments":{"content":")" + std::string(proposal_bytes, 'x') +
                                         R"("},"name":"write"})");
  proposal.times = static_cast<std::size_t>(proposals);
  server.add_script({Server::ready(), Server::expect(), std::move(proposal), Server::event("turn_done")});
  DesktopProcess desktop(server, policy);
  const auto ended = [&] {
    const auto sessions = server.sessions();
    return !sessions.empty() && sessions.back().ended;
  };
  if (desktop.line(std::chrono::seconds(30)) != "ready" || !desktop.say("go") ||
      desktop.line(kTurnBound) != "done" || !server.wait_until(ended, std::chrono::seconds(30)) ||
      !desktop.say("measure"))
    return std::nullopt;
  const auto figures = desktop.line(std::chrono::seconds(30));
  long idle = 0, peak = 0, after = 0;
  double seconds = 0;
  if (!figures || std::sscanf(figures->c_str(), "%ld %ld %ld %lf", &idle, &peak, &after, &seconds) != 4 ||
      idle <= 0 || !desktop.ended_well(std::chrono::seconds(30)))
    return std::nullopt;
  return Figures{static_cast<double>(idle) / 1024, static_cast<double>(peak) / 1024,
                 static_cast<double>(after) / 1024, seconds};
}

int run(int proposals, int mib, int repeats) {
  // The message the server sends is the proposal's text plus its JSON frame.
  const std::size_t proposal_bytes = static_cast<std::size_t>(mib) * 1024 * 1024;
  const double message_mib = static_cast<double>(proposal_bytes) / (1024 * 1024);
  std::printf("local memory: one turn of %d tool proposals of %d MiB each, in a desktop process of its own\n",
              proposals, mib);
  std::vector<double> time_ratios;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    // Interleaved, each going first in turn: the time ratio is of like runs.
    double seconds[2] = {0, 0};
    for (const bool first : {true, false}) {
      const bool policy = first == (repeat % 2 == 0);
      const auto f = run_turn(proposals, proposal_bytes, policy);
      const char* name = policy ? "velmora's allocator policy" : "glibc's default          ";
      if (!f) {
        std::printf("  %s: failed\n", name);
        return 1;
      }
      seconds[policy ? 0 : 1] = f->seconds;
      std::printf(
          "  %s: peak %.1fx idle (%.1f proposals over idle), after the turn %.2fx idle "
          "(idle %.1f MiB, peak %.1f MiB, after %.1f MiB; turn %.1f s)\n",
          name, f->peak_mib / f->idle_mib, (f->peak_mib - f->idle_mib) / message_mib,
          f->after_mib / f->idle_mib, f->idle_mib, f->peak_mib, f->after_mib, f->seconds);
    }
    time_ratios.push_back(seconds[0] / seconds[1]);
  }
  std::sort(time_ratios.begin(), time_ratios.end());
  std::printf(
      "  the turn with the policy took %.2fx the default's time (median of %d)\n"
      "  goals (with the policy): peak a few proposals over idle; after the turn at most 1.5x idle\n",
      time_ratios[time_ratios.size() / 2], repeats);
  return 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--desktop") == 0)
    return velmora::run_desktop(argv[2], argv[3], std::strcmp(argv[4], "policy") == 0);
  const int proposals = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int mib = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 15) : 15;
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  return velmora::run(proposals, mib, repeats);
}
