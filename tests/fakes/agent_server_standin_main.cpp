// The local agent server stand-in as a process, for the end-to-end runs (the
// frame's and the settings one) and the page benchmark. Started by the shell
// as `<bin> --host 127.0.0.1 --port <port>`; serves what the page needs past
// its start screen:
//   GET /v1/health    {"status":"ok","model":"standin-model"}
//   GET /v1/settings  {"onboarding_completed":true}
//   GET /ws/events    404 (the page keeps running without its event socket)
//   POST /probe        stores the body in $FENWHIST_STATE_DIR/probe.json
//   POST /probe/<name> stores the body in $FENWHIST_STATE_DIR/probe-<name>.json
//                      (<name>: lower-case letters and '-')
//   OPTIONS            CORS preflight
// At start it writes its port and API token to $FENWHIST_STATE_DIR/sidecar.json;
// every request line is appended to $FENWHIST_STATE_DIR/requests.log.
// Ends when its parent is gone or after three minutes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent_server_standin.hpp"

namespace {

using velmora::testing::AgentServerStandin;
using Reply = AgentServerStandin::HttpReply;

std::string state_file(const std::string& name) {
  const char* dir = std::getenv("FENWHIST_STATE_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

void write_atomically(const std::string& path, const std::string& text) {
  { std::ofstream(path + ".tmp") << text; }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

bool valid_probe_name(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

Reply page_reply(const AgentServerStandin::HttpRequest& request) {
  const bool get = request.method == "GET", post = request.method == "POST";
  if (request.method == "OPTIONS") return {204, ""};
  if (get && request.path == "/v1/health") return {200, R"({"status":"ok","model":"standin-model"})"};
  if (get && request.path == "/v1/settings") return {200, R"({"onboarding_completed":true})"};
  if (post && request.path == "/probe") {
    write_atomically(state_file("probe.json"), request.body);
    return {200, "{}"};
  }
  if (post && request.path.rfind("/probe/", 0) == 0) {
    const std::string name = request.path.substr(7);
    if (!valid_probe_name(name)) return {400, "{}"};
    write_atomically(state_file("probe-" + name + ".json"), request.body);
    return {200, "{}"};
  }
  return {404, "{}"};
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "agent_server_standin: --port <1..65535> is required\n");
    return 2;
  }
  const char* token = std::getenv("FENWHIST_API_TOKEN");
  std::unique_ptr<AgentServerStandin> server;
  try {
    server = std::make_unique<AgentServerStandin>(
        AgentServerStandin::Options{token ? token : "", static_cast<std::uint16_t>(port)});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent_server_standin: listen on port %d: %s\n", port, e.what());
    return 1;
  }
  auto log_mutex = std::make_shared<std::mutex>();
  server->set_http_handler([log_mutex](const AgentServerStandin::HttpRequest& request) {
    {
      std::lock_guard lock(*log_mutex);
      std::ofstream(state_file("requests.log"), std::ios::app)
          << request.method << ' ' << request.target << " HTTP/1.1\n";
    }
    Reply reply = page_reply(request);
    reply.headers = {{"Access-Control-Allow-Origin", "*"},
                     {"Access-Control-Allow-Headers", "*"},
                     {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                     {"Cache-Control", "no-store"}};
    return std::optional(reply);
  });
  write_atomically(state_file("sidecar.json"),
                   "{\"port\":" + std::to_string(port) + ",\"token\":\"" + (token ? token : "") + "\"}");
  const pid_t parent = ::getppid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline && ::getppid() == parent)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}
