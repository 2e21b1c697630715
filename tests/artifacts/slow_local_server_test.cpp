// A local agent server that drips its replies or never answers, against the
// runtime's pools: the publications stuck on it end by their deadline, when
// their responder is replaced or when the runtime stops, and meanwhile
// another phone's task completes and the general pool's jobs still run.
#include <gtest/gtest.h>

#include <future>

#include "agent_server_conversations.hpp"
#include "agent_server_files.hpp"
#include "bridge_fixture.hpp"
#include "velmora/artifacts/artifact_publisher.hpp"
#include "velmora/relay/relay_https.hpp"

namespace velmora::task_bridge::testing {
namespace {

using Conversations = velmora::testing::AgentServerConversations;
using Reply = AgentServerStandin::HttpReply;
using namespace std::chrono_literals;

TaskBridgeTiming fast_timing() {
  TaskBridgeTiming t;
  t.conversation_poll = 20ms;
  t.list_watch_period = 20ms;
  t.online_poll = 20ms;
  return t;
}

// One byte every 20 ms of a promised half megabyte: never a stall.
Reply dripping() {
  Reply r;
  r.body = " ";
  r.declared_length = 500'000;  // under the listing's cap
  r.drip_every = 20ms;
  return r;
}

Reply silent() {
  Reply r;
  r.stall = true;
  return r;
}

std::string listing_path(const std::string& session) { return "/v1/sessions/" + session + "/artifacts"; }

class SlowLocalServerTest : public BridgeFixture {
 protected:
  explicit SlowLocalServerTest(std::chrono::milliseconds listing_timeout) : BridgeFixture(fast_timing()) {
    artifacts::LocalLimits limits;
    limits.listing_timeout = listing_timeout;
    TaskBridgeParts parts;
    parts.seal = plain_sealer();
    parts.timing = fast_timing();
    // No relay double here: the client points at the production relay, as the app's does.
    parts.artifacts = artifacts::make_artifact_publisher(
        service, std::make_shared<const relay::RelayHttpsClient>(relay::RelayEndpoint{}), limits);
    bridge = make_remote_task_bridge(service->inner(), app, runtime, parts);
  }

  // Artifact listings asked for, of one conversation or of all.
  std::size_t listings(const std::string& conversation = {}) const {
    std::size_t n = 0;
    for (const auto& r : server.http_requests())
      if (conversation.empty() ? r.path.ends_with("/artifacts") : r.path == listing_path(conversation)) ++n;
    return n;
  }

  // Opens `conversation` from `session`; its responder offers its artifacts at once.
  void open(const std::string& request_id, const std::string& conversation, const std::string& session) {
    ASSERT_TRUE(dispatch(ev::ConversationOpen{request_id, conversation, ""}, session).ok());
  }

  // Whether a task of another phone runs to its end, its own publication
  // included, within `timeout`.
  bool other_phones_task_completes(std::chrono::milliseconds timeout) {
    const std::string other = add_device("other-route");
    remote::set_route_online(inner(), other, true, app);
    server.add_script(
        {AgentServerStandin::ready(), AgentServerStandin::expect(), AgentServerStandin::event("turn_done")});
    remote_protocol::RemoteEvent create{b64(std::string(16, 'f')), "phone", "session-b", 1'700'000'000'000,
                                        ev::TaskCreate{"task-b", "hello"}};
    if (!bridge->dispatch_remote_event({other, *wake, other_tasks, wake}, std::move(create))) return false;
    return signal.wait_until(
        [&] {
          auto done = inner().with_state([&](remote::RemoteState& s) -> Result<bool> {
            for (const auto& t : s.persisted.tasks)
              if (t.route_id == other && t.task_id == "task-b") return t.completed;
            return false;
          });
          return done && *done;
        },
        timeout);
  }

  Conversations convs{server};
  RouteTasks other_tasks;
};

class StuckPublicationTest : public SlowLocalServerTest {
 protected:
  StuckPublicationTest() : SlowLocalServerTest(400ms) {}
};

TEST_F(StuckPublicationTest, AnotherPhonesTaskAndTheGeneralPoolGoOnUntilTheDeadlinesEndThem) {
  // Six conversations whose artifact listings drip or never answer: more
  // than the general pool (4 threads here) has threads.
  std::vector<Conversations::Session> sessions;
  for (int i = 0; i < 6; ++i) {
    const std::string id = (i % 2 ? "conv-silent-" : "conv-drip-") + std::to_string(i);
    sessions.push_back({id, "Chat"});
    server.set_http_reply(listing_path(id), i % 2 ? silent() : dripping());
  }
  convs.set_sessions(sessions);
  for (const auto& session : sessions) convs.add_message(session.session_id, "user", "hello");
  for (int i = 0; i < 6; ++i)
    open("open-" + std::to_string(i), sessions[i].session_id, "session-" + std::to_string(i));
  ASSERT_TRUE(server.wait_until([&] { return listings() >= 4; }));

  // An IPC command's job on the general pool.
  std::promise<void> ran;
  auto job = ran.get_future();
  runtime.spawn_blocking([&ran] { ran.set_value(); });
  EXPECT_EQ(job.wait_for(10s), std::future_status::ready);

  // A task of another phone runs to its end, its own publication included.
  EXPECT_TRUE(other_phones_task_completes(20s));

  // Every responder offers twice (all, then the ended turn): each of the
  // twelve listings is given up by the desktop at its deadline.
  EXPECT_TRUE(server.wait_until([&] { return server.abandoned_replies() >= 12; }, 30s))
      << server.abandoned_replies() << " of " << listings();
  std::size_t stuck = 0;
  for (const auto& session : sessions) stuck += listings(session.session_id);
  EXPECT_EQ(server.abandoned_replies(), stuck);
}

class CancelledPublicationTest : public SlowLocalServerTest {
 protected:
  // Far beyond the test: only a cancel ends these publications.
  CancelledPublicationTest() : SlowLocalServerTest(10min) {}
};

TEST_F(CancelledPublicationTest, AReplacedResponderOrAStoppingRuntimeEndsItsPublication) {
  convs.set_sessions({{"conv-drip", "Drips"}, {"conv-silent", "Silent"}, {"conv-quiet", "Quiet"}});
  server.set_http_reply(listing_path("conv-drip"), dripping());
  server.set_http_reply(listing_path("conv-silent"), silent());
  server.set_http_reply(listing_path("conv-quiet"), Reply{200, R"({"artifacts":[]})"});
  for (const char* id : {"conv-drip", "conv-silent", "conv-quiet"}) convs.add_message(id, "user", "hello");
  open("open-1", "conv-drip", "session-1");
  open("open-2", "conv-silent", "session-2");
  ASSERT_TRUE(server.wait_until([&] { return listings("conv-drip") + listings("conv-silent") >= 2; }));
  // A newer open in the same phone session replaces each responder.
  open("open-3", "conv-quiet", "session-1");
  open("open-4", "conv-quiet", "session-2");
  EXPECT_TRUE(server.wait_until([&] { return server.abandoned_replies() >= 2; }))
      << server.abandoned_replies();

  // Stuck again, the runtime still stops promptly: its stop ends the transfer.
  open("open-5", "conv-drip", "session-3");
  ASSERT_TRUE(server.wait_until([&] { return listings("conv-drip") >= 2; }));
  auto stopping = std::async(std::launch::async, [this] { runtime.shutdown(); });
  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(server.wait_until([&] { return server.abandoned_replies() >= 3; }));
}

// One phone's publications that hang take at most its own bound of slots:
// its others wait their turn, while another phone's task ends at once.
TEST_F(CancelledPublicationTest, EachPhoneHasItsOwnBoundOfPublications) {
  std::vector<Conversations::Session> sessions;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "conv-silent-" + std::to_string(i);
    sessions.push_back({id, "Chat"});
    server.set_http_reply(listing_path(id), silent());
  }
  convs.set_sessions(sessions);
  for (const auto& session : sessions) convs.add_message(session.session_id, "user", "hello");
  for (int i = 0; i < 4; ++i)
    open("open-" + std::to_string(i), sessions[i].session_id, "session-" + std::to_string(i));
  const auto stuck = [&] {
    std::size_t n = 0;
    for (const auto& session : sessions) n += listings(session.session_id);
    return n;
  };
  ASSERT_TRUE(server.wait_until([&] { return stuck() >= 2; }));
  EXPECT_TRUE(other_phones_task_completes(10s));
  EXPECT_EQ(stuck(), 2u);
}

// A runner whose phone is unpaired while it publishes stops at its next step:
// the files left are never downloaded.
TEST_F(CancelledPublicationTest, AnUnpairedPhonesRunnerStopsItsPublication) {
  velmora::testing::AgentServerFiles files;
  files.install(server);
  const double now_s = static_cast<double>(SystemClock::instance().now_ms()) / 1000.0;
  for (const char* path : {"a.txt", "b.txt", "c.txt"})
    files.add(
        {path, std::string(50, 'x'), now_s, "text/plain", velmora::testing::AgentServerFiles::Serve::drip});
  // Counted as the server takes each request, before it answers.
  const auto downloads = [&] {
    std::size_t n = 0;
    for (const auto& r : server.http_requests()) n += r.path.ends_with("/artifacts/download") ? 1 : 0;
    return n;
  };
  server.add_script(
      {AgentServerStandin::ready(), AgentServerStandin::expect(), AgentServerStandin::event("turn_done")});
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "make files"}).ok());
  ASSERT_TRUE(server.wait_until([&] { return downloads() > 0; }));
  remote::forget_route(inner(), route, app);
  EXPECT_TRUE(eventually([&] {
    auto it = tasks.find({"session-1", "task-1"});
    return it == tasks.end() || !it->second->live();
  }));
  EXPECT_EQ(downloads(), 1u);
}

}  // namespace
}  // namespace velmora::task_bridge::testing
