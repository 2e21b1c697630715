// The desktop side of the task restart test, run as its own process so the
// test can SIGKILL it mid-task: loads the Remote service from a state folder,
// runs the route workers with the real task bridge against the test's relay
// and the stand-in local agent server, and serves until it is killed. Exits 2
// on a set-up failure, 3 when it was never killed within its bound.
//
//   remote_task_kill_child <state folder> <relay port> <CA PEM file> <agent ws base> <agent token>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "file_secret_store.hpp"
#include "remote_fakes.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/relay/route_workers.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/task_bridge/remote_task_bridge.hpp"

using namespace velmora;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: <state folder> <relay port> <CA PEM file> <agent ws base> <agent token>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  std::ostringstream ca;
  ca << std::ifstream(argv[3]).rdbuf();

  remote::RemoteServiceParts parts;
  parts.secret_store = std::make_shared<relay::fakes::FileSecretStore>(folder / "secrets.json");
  remote::LocalDeviceMetadata metadata{argv[4], argv[5], "Test PC", "windows", "0.1.15"};
  auto service = remote::load_remote_service(metadata, folder / "remote.json", parts);
  if (!service) {
    std::fprintf(stderr, "remote_task_kill_child: %s\n", service.error().c_str());
    return 2;
  }

  Runtime runtime{2, 4};
  remote::fakes::RecordingAppHandle app;
  relay::RelayWorkerConfig config = test::child_worker_config(port, ca.str());
  task_bridge::TaskBridgeParts bridge_parts;
  bridge_parts.timing.online_poll = 20ms;
  config.bridge = task_bridge::make_remote_task_bridge((*service)->inner(), app, runtime, bridge_parts);
  relay::RouteWorkers workers(std::move(config));
  if (auto started = workers.sync(*service, app, runtime); !started.ok()) {
    std::fprintf(stderr, "remote_task_kill_child: %s\n", started.error().c_str());
    return 2;
  }
  std::this_thread::sleep_for(60s);  // the test kills it long before
  std::fprintf(stderr, "remote_task_kill_child: never killed\n");
  return 3;
}
