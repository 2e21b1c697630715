// A phone end to end: the phone (its own OpenSSL envelope code) sends
// through the TLS relay double to the desktop's route worker, the desktop
// carries the events out against the stand-in local agent server, and the
// phone opens what comes back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "agent_server_standin.hpp"
#include "relay_test_support.hpp"
#include "test_phone.hpp"
#include "velmora/task_bridge/remote_task_bridge.hpp"

namespace velmora::task_bridge {

using relay::fakes::FakeRelay;
using relay::testing::RelayHarness;
namespace ev = remote_protocol::event;

class RemoteTaskEndToEnd : public ::testing::Test {
 protected:
  RemoteTaskEndToEnd() {
    route = RelayHarness::route_id_of(7);
    const auto [identity, exchange] = h.desktop_keys();
    phone.emplace(route, identity, exchange);
    h.add_route(route, phone->identity_key(), phone->key_id());
    h.config.open = nullptr;  // the real envelope both ways
    h.config.bridge = make_remote_task_bridge(h.service->inner(), h.app, h.runtime, bridge_parts);
  }

  // The harness's service points at a dead local server; this one at ours.
  // `add_parts` completes the bridge's parts once the new service exists.
  void use_server(const std::function<void(TaskBridgeParts&)>& add_parts = {}) {
    remote::LocalDeviceMetadata metadata{server.ws_base(), server.token(), "Test PC", "windows", "0.1.15"};
    remote::RemoteServiceParts parts;
    parts.secret_store = h.secrets;
    auto loaded = remote::load_remote_service(metadata, h.folder.path() / "remote.json", parts);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    h.service = std::move(*loaded);
    if (add_parts) add_parts(bridge_parts);
    h.config.bridge = make_remote_task_bridge(h.service->inner(), h.app, h.runtime, bridge_parts);
  }

  void send(remote_protocol::RemoteEventPayload payload) {
    const bool device_event = payload.index() >= 27;
    remote_protocol::RemoteEvent event{relay::fakes::test_b64url_encode(relay::fakes::test_random(16)),
                                       phone->key_id(), device_event ? "device" : "session-1",
                                       remote::now_ms(), std::move(payload)};
    h.relay.send(
        route, phone->seal_frame(*remote_protocol::encode_remote_event(event), event.session_id,
                                 std::string(remote_protocol::remote_event_type_name(event.payload.index())),
                                 ++sequence, 0));
  }

  // Every desktop event the phone has opened, in the order the relay got them.
  std::vector<remote_protocol::RemoteEvent> opened() {
    std::vector<remote_protocol::RemoteEvent> out;
    for (const auto& text : h.relay.received(route)) {
      if (text.find("relay.ciphertext") == std::string::npos) continue;
      auto plain = phone->open_frame(text);
      EXPECT_TRUE(plain.has_value()) << "the phone could not open a desktop frame";
      if (!plain) continue;
      auto event = remote_protocol::decode_remote_event(*plain);
      EXPECT_TRUE(event.ok());
      if (event) out.push_back(std::move(*event));
    }
    return out;
  }

  std::vector<std::string> opened_types() {
    std::vector<std::string> out;
    for (const auto& e : opened())
      out.emplace_back(remote_protocol::remote_event_type_name(e.payload.index()));
    return out;
  }

  bool phone_got(const std::string& type, std::size_t count = 1) {
    return FakeRelay::wait_until(
        [&] {
          auto types = opened_types();
          return static_cast<std::size_t>(std::count(types.begin(), types.end(), type)) >= count;
        },
        std::chrono::milliseconds(20'000));
  }

  // What the bridge is built with (set before use_server).
  TaskBridgeParts bridge_parts;
  velmora::testing::AgentServerStandin server;
  RelayHarness h;
  std::string route;
  std::optional<velmora::fakes::TestPhone> phone;
  std::uint64_t sequence = 0;
};

}  // namespace velmora::task_bridge
