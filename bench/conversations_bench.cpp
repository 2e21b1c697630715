// The conversation paths' two costs, each next to a reference from the same
// run (figures are ratios):
//
//  pages      listing 80 sessions and snapshotting a 60-message conversation
//             through the stand-in local agent server, per call; reference:
//             the bare HTTP GETs and JSON parses of the same replies.
//             Goal: at most 1.5x.
//  responders 8 routes x 8 responders on idle conversations at the real 1 s
//             poll: requests per second reaching the local agent server
//             against the ideal (one inbox and one conversation read per
//             responder per second), and the process CPU above its idle.
//
//   conversations_bench [pages|responders]   (both when no argument)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent_server_conversations.hpp"
#include "bridge_bench_support.hpp"
#include "interleaved_ratio.hpp"
#include "remote_fakes.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/json.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/outbox/ack_window.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/task_bridge/conversations.hpp"
#include "velmora/task_bridge/remote_task_bridge.hpp"

namespace velmora {
namespace {

using Server = testing::AgentServerStandin;
using Conversations = testing::AgentServerConversations;
namespace ev = remote_protocol::event;

void fill(Conversations& convs, int sessions, int messages) {
  std::vector<Conversations::Session> list;
  for (int i = 0; i < sessions; ++i)
    list.push_back({"conv-" + std::to_string(i), "Conversation about item " + std::to_string(i),
                    "2026-01-01T00:00:00Z", i == 0 ? "working" : "idle"});
  convs.set_sessions(list);
  for (int s = 0; s < 8 && s < sessions; ++s)
    for (int i = 0; i < messages; ++i)
      convs.add_message("conv-" + std::to_string(s), i % 2 ? "assistant" : "user",
                        "Message " + std::to_string(i) + ": " + std::string(300, 'w'));
}

bool bare_get(const Server& server, const std::string& path) {
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
  request.protocols = "http";
  request.ignore_proxy_settings = true;
  request.header_lines = {"x-marrowgate-token: " + server.token()};
  auto response = http::perform(std::move(request));
  return response.status == 200 && json::parse(response.body).ok();
}

void run_pages() {
  Server server;
  Conversations convs(server);
  fill(convs, 80, 60);
  const local_agent::Endpoint metadata{server.ws_base(), server.token()};
  bool ok = true;
  const double list_ratio =
      bench::interleaved_ratio([&] { ok = ok && task_bridge::list_local_conversations(metadata, "").ok(); },
                               [&] { ok = ok && bare_get(server, "/v1/sessions"); }, 15, 20);
  const double open_ratio = bench::interleaved_ratio(
      [&] { ok = ok && task_bridge::load_local_conversation(metadata, "conv-0", "").ok(); },
      [&] {
        ok = ok && bare_get(server, "/v1/sessions") && bare_get(server, "/v1/sessions/conv-0/messages");
      },
      15, 20);
  if (!ok) {
    std::printf("pages: failed\n");
    return;
  }
  std::printf(
      "pages: list of 80 sessions %.2fx, snapshot of 60 messages %.2fx the bare GETs and parses "
      "(goal <= 1.5x)\n",
      list_ratio, open_ratio);
}

std::size_t total_requests(const Conversations& convs) {
  std::size_t n = 0;
  for (const auto& [path, count] : convs.request_counts()) n += count;
  return n;
}

void run_responders() {
  constexpr int kRoutes = 8, kPerRoute = 8;
  constexpr auto kWindow = std::chrono::seconds(5);
  Server server;
  Conversations convs(server);
  fill(convs, 8, 20);
  const auto folder =
      std::filesystem::temp_directory_path() / ("velmora-conversations-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  remote::RemoteServiceParts parts;
  parts.secret_store = std::make_shared<remote::fakes::MemorySecretStore>();
  auto service = *remote::load_remote_service(
      {server.ws_base(), server.token(), "Bench PC", "windows", "0.1.15"}, folder / "remote.json", parts);
  auto& inner = *service->inner();
  remote::fakes::RecordingAppHandle app;
  Runtime runtime{0, 8};
  auto bridge = task_bridge::make_remote_task_bridge(service->inner(), app, runtime);
  const auto routes = bench::add_online_routes(inner, app, kRoutes);
  auto wake = std::make_shared<bench::NoWake>();
  std::vector<task_bridge::RouteTasks> tasks(kRoutes);

  const double idle_start = bench::process_cpu_seconds();
  std::this_thread::sleep_for(kWindow);
  const double idle_cpu = bench::process_cpu_seconds() - idle_start;

  // Every snapshot is sealed into the window; accepting keeps it from filling.
  auto drain = [&] {
    for (const auto& route : routes) {
      auto device = remote::get_device(inner, route);
      if (device && !device->pending.empty())
        (void)outbox::accept_relay_sequence(inner, route, device->pending.back().sequence);
    }
  };
  for (int r = 0; r < kRoutes; ++r)
    for (int p = 0; p < kPerRoute; ++p) {
      task_bridge::RouteContext ctx{routes[static_cast<std::size_t>(r)], *wake,
                                    tasks[static_cast<std::size_t>(r)], wake};
      remote_protocol::RemoteEvent e{
          remote::b64url_encode(
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("0123456789abcdef"), 16)),
          "phone", "phone-session-" + std::to_string(p), remote::now_ms(),
          ev::ConversationOpen{"open-" + std::to_string(p), "conv-" + std::to_string(p), ""}};
      (void)bridge->dispatch_remote_event(ctx, std::move(e));
      drain();
    }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first polls and their snapshots
  drain();
  const std::size_t requests_start = total_requests(convs);
  const double busy_start = bench::process_cpu_seconds();
  std::this_thread::sleep_for(kWindow);
  const double busy_cpu = bench::process_cpu_seconds() - busy_start;
  const std::size_t requests = total_requests(convs) - requests_start;
  std::size_t live = 0;
  for (auto& route_tasks : tasks)
    for (auto& [key, sender] : route_tasks) live += sender && sender->live() ? 1 : 0;
  for (auto& route_tasks : tasks) route_tasks.clear();
  runtime.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  const double seconds = std::chrono::duration<double>(kWindow).count();
  const double per_second = static_cast<double>(requests) / seconds;
  const double ideal = 2.0 * kRoutes * kPerRoute;

  // Reference CPU: the same number of bare GETs of the same replies (a third
  // each of the list, the messages and the inbox), one after another.
  const double reference_start = bench::process_cpu_seconds();
  for (std::size_t i = 0; i < requests; ++i) {
    const char* path = i % 3 == 0   ? "/v1/sessions"
                       : i % 3 == 1 ? "/v1/sessions/conv-1/messages"
                                    : "/v1/inbox?session_id=conv-1&state=pending";
    (void)bare_get(server, path);
  }
  const double reference_cpu = bench::process_cpu_seconds() - reference_start;
  std::printf(
      "responders: %zu live of %d; %.1f requests/s reach the local agent server, ideal %.0f/s (one inbox and one "
      "conversation read each), ratio %.2fx; process CPU %.2f%% of one core above idle, %.2fx the bare GETs of "
      "the same requests (the stand-in server runs in the same process)\n",
      live, kRoutes * kPerRoute, per_second, ideal, per_second / ideal, (busy_cpu - idle_cpu) / seconds * 100,
      (busy_cpu - idle_cpu) / reference_cpu);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode.empty() || mode == "pages") velmora::run_pages();
  if (mode.empty() || mode == "responders") velmora::run_responders();
  return 0;
}
