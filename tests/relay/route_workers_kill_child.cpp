// The desktop side of the kill test, run as its own process so the test can
// SIGKILL it mid-stream: loads the Remote service from a state folder, runs
// the route workers against the test's relay and enqueues message.delta
// events "e<sequence>" in small bursts until `count` were enqueued. Exits 0
// once all of them were accepted by the relay, 2 on a set-up failure, 3 when
// that takes longer than its bound.
//
//   relay_kill_child <state folder> <relay port> <CA PEM file> <route id> <count>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "file_secret_store.hpp"
#include "relay_test_crypto.hpp"
#include "remote_fakes.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/outbox/ack_window.hpp"
#include "velmora/relay/route_workers.hpp"
#include "velmora/remote_state/remote_service.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

int fail_setup(const std::string& what) {
  std::fprintf(stderr, "relay_kill_child: %s\n", what.c_str());
  return 2;
}

// The same stand-in envelope as the in-process worker tests: the event text,
// base64url. The test reads it back to check which event each sequence holds.
Result<remote_protocol::RelayCiphertext> plain_seal(const remote::PersistedDevice&, std::uint64_t sequence,
                                                    std::uint64_t ack,
                                                    const remote_protocol::RemoteEvent& event) {
  auto text = remote_protocol::encode_remote_event(event);
  if (!text) return std::move(text).take_error();
  namespace f = relay::fakes;
  return remote_protocol::RelayCiphertext{
      f::test_b64url_encode(f::test_random(16)),
      sequence,
      ack,
      1'700'000'000'000,
      f::test_b64url_encode(f::test_random(12)),
      f::test_b64url_encode(reinterpret_cast<const std::uint8_t*>(text->data()), text->size())};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return fail_setup("usage: <state folder> <relay port> <CA PEM file> <route id> <count>");
  const std::filesystem::path folder = argv[1];
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  std::ostringstream ca;
  ca << std::ifstream(argv[3]).rdbuf();
  const std::string route = argv[4];
  const std::uint64_t count = std::stoull(argv[5]);

  remote::RemoteServiceParts parts;
  parts.secret_store = std::make_shared<relay::fakes::FileSecretStore>(folder / "secrets.json");
  remote::LocalDeviceMetadata metadata{"ws://127.0.0.1:1", "token", "Test PC", "windows", "0.1.15"};
  auto service = remote::load_remote_service(metadata, folder / "remote.json", parts);
  if (!service) return fail_setup(service.error());

  Runtime runtime{2, 2};
  remote::fakes::RecordingAppHandle app;
  relay::RelayWorkerConfig config = test::child_worker_config(port, ca.str());
  relay::RouteWorkers workers(config);
  if (auto started = workers.sync(*service, app, runtime); !started.ok()) return fail_setup(started.error());

  auto& inner = *(*service)->inner();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto device = remote::get_device(inner, route);
    if (!device) return fail_setup(device.error());
    if (device->next_outgoing_sequence > count) {
      if (device->pending.empty()) {
        workers.cancel_all();
        runtime.shutdown();
        return 0;
      }
    } else {
      // A burst outruns the one-at-a-time sending, so a kill finds frames
      // both accepted and still pending.
      for (int i = 0; i < 4 && device->next_outgoing_sequence + i <= count; ++i) {
        const std::string text = "e" + std::to_string(device->next_outgoing_sequence + i);
        remote_protocol::RemoteEvent event{relay::fakes::test_b64url_encode(relay::fakes::test_random(16)),
                                           "desktop", "device", 1'700'000'000'000,
                                           remote_protocol::event::MessageDelta{"t1", "s1", text}};
        if (!outbox::enqueue_outgoing_event(inner, route, event, plain_seal).ok())
          break;  // window full: wait
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  std::fprintf(stderr, "relay_kill_child: the stream was not accepted in time\n");
  return 3;
}
