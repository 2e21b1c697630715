// A phone's task end to end with artifacts: the phone (its own OpenSSL code)
// sends through the TLS relay double, the desktop runs the task against the
// stand-in local agent server, and at the turn's end the session's files are
// granted, uploaded and announced; the phone opens each stored file to the
// original bytes. A local server that stalls on one file costs only that file.
#include <gtest/gtest.h>

#include "agent_server_files.hpp"
#include "fake_relay_artifacts.hpp"
#include "relay_e2e_fixture.hpp"
#include "velmora/artifacts/artifact_publisher.hpp"
#include "velmora/relay/relay_https.hpp"

namespace velmora::artifacts {
namespace {

using relay::fakes::FakeRelay;
using relay::testing::RelayHarness;
using Files = velmora::testing::AgentServerFiles;
using Server = velmora::testing::AgentServerStandin;
namespace ev = remote_protocol::event;

std::string bytes_of(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 17 + 3) & 0xff);
  return out;
}

class ArtifactEndToEnd : public task_bridge::RemoteTaskEndToEnd {
 protected:
  ArtifactEndToEnd() {
    h.relay.set_http_handler(store.handler());
    files.install(server);
    use_server([&](task_bridge::TaskBridgeParts& parts) {
      parts.artifacts = make_artifact_publisher(
          h.service, std::make_shared<const relay::RelayHttpsClient>(h.config.endpoint),
          LocalLimits{std::chrono::milliseconds(2'000), std::chrono::milliseconds(300)});
    });
  }

  // The phone's download: the stored file, opened with the event's fields.
  std::optional<std::string> download_and_open(const remote_protocol::RemoteEvent& event) {
    const auto& created = std::get<ev::ArtifactCreated>(event.payload);
    for (const auto& s : store.stored())
      if (s.artifact_id == created.artifact_id && s.route_id == route)
        return phone->open_artifact(
            s.bytes, {event.session_id, created.task_id, created.artifact_id, created.file_name,
                      created.media_type, created.sha256, created.size, created.expires_at});
    return std::nullopt;
  }

  Files files;
  relay::fakes::RelayArtifactStore store;
};

TEST_F(ArtifactEndToEnd, FilesOfATurnReachThePhoneBeforeItsCompletion) {
  store.refuse_grants(1, FakeRelay::RawReply::json(503, R"({"error":{"code":"busy"}})"));
  server.add_script({Server::ready(), Server::expect(), Server::event("turn_done")});

  ASSERT_TRUE(h.sync().ok());
  ASSERT_TRUE(FakeRelay::wait_until([&] { return h.relay.connected(route); }));
  // Stamped just before the task: the files must fall inside its window
  // however long the start took on a loaded machine.
  const double now_s = static_cast<double>(remote::now_ms()) / 1000.0;
  const std::string chart = bytes_of(3 * 65'536 + 5);
  files.add({"out/chart.png", chart, now_s, "image/png"});
  files.add({"out/stuck.log", bytes_of(100'000), now_s, "text/plain", Files::Serve::stall_midway});
  files.add({"summary.md", "# Done\n", now_s, "text/markdown; charset=utf-8"});
  send(ev::DeviceOnline{});
  send(ev::TaskCreate{"task-1", "Draw it"});
  ASSERT_TRUE(phone_got("task.completed"));

  std::vector<remote_protocol::RemoteEvent> artifacts;
  bool completed_seen = false;
  for (const auto& e : opened()) {
    if (std::holds_alternative<ev::TaskCompleted>(e.payload)) completed_seen = true;
    if (!std::holds_alternative<ev::ArtifactCreated>(e.payload)) continue;
    EXPECT_FALSE(completed_seen) << "an artifact after the task's completion";
    artifacts.push_back(e);
  }
  ASSERT_EQ(artifacts.size(), 2u);
  const auto& first = std::get<ev::ArtifactCreated>(artifacts[0].payload);
  const auto& second = std::get<ev::ArtifactCreated>(artifacts[1].payload);
  EXPECT_EQ(first.file_name, "chart.png");
  EXPECT_EQ(first.task_id, "task-1");
  EXPECT_EQ(second.file_name, "summary.md");
  EXPECT_EQ(second.media_type, "text/markdown");
  EXPECT_EQ(download_and_open(artifacts[0]), chart);
  EXPECT_EQ(download_and_open(artifacts[1]), "# Done\n");
  // The refused grant was asked again under a new id; every grant was signed.
  const auto grants = store.grants();
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_NE(grants[0].artifact_id, grants[1].artifact_id);
  EXPECT_EQ(grants[1].artifact_id, first.artifact_id);
  EXPECT_EQ(store.unauthenticated_grants(), 0);
}

}  // namespace
}  // namespace velmora::artifacts
