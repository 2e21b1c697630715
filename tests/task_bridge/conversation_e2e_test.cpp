// The phone's conversations end to end: lists, opening with paging, the list
// watcher, a desktop conversation continued and followed with an approval
// answered from the phone, and the route's capacity.
#include <atomic>
#include <memory>

#include "agent_server_conversations.hpp"
#include "relay_e2e_fixture.hpp"
#include "velmora/task_bridge/derived_ids.hpp"

namespace velmora::task_bridge {
namespace {

using Server = velmora::testing::AgentServerStandin;
using Conversations = velmora::testing::AgentServerConversations;

// Counts the elements of a JSON array text. It gives 0 when the text does not parse or is not an
// array, so a malformed reply fails the count checks instead of crashing.
std::size_t entries(const std::string& array_json) {
  auto v = json::parse(array_json);
  return v && v->is_array() ? v->as_array().size() : 0;
}

class ConversationEndToEnd : public RemoteTaskEndToEnd {
 protected:
  // Both polls are cut to 20 ms so that the list watcher's cycles and a continued conversation's
  // follow-ups arrive well within the waits below.
  ConversationEndToEnd() {
    bridge_parts.timing.conversation_poll = std::chrono::milliseconds(20);
    bridge_parts.timing.list_watch_period = std::chrono::milliseconds(20);
    use_server();
  }

  // Frames are sent only once the relay holds the route's connection, and DeviceOnline comes first
  // so the route is online before any request.
  void connect() {
    ASSERT_TRUE(h.sync().ok());
    ASSERT_TRUE(FakeRelay::wait_until([&] { return h.relay.connected(route); }));
    send(ev::DeviceOnline{});
  }

  // The phone's opened events of type T for one request or task id.
  template <class T>
  std::vector<T> got(const std::string& id) {
    // Scans every event the phone has opened so far. The result is rebuilt on each call, so
    // repeated waits see new arrivals.
    std::vector<T> out;
    for (const auto& e : opened())
      if (const auto* p = std::get_if<T>(&e.payload)) {
        // Payloads that carry a request_id match on it; any other type must have a task_id and
        // matches on that.
        if constexpr (requires { p->request_id; }) {
          if (p->request_id == id) out.push_back(*p);
        } else if (p->task_id == id) {
          out.push_back(*p);
        }
      }
    return out;
  }
  template <class T>
  bool wait_got(const std::string& id, std::size_t count = 1) {
    // Twenty seconds covers the slow local-server reads in the last test.
    return FakeRelay::wait_until([&] { return got<T>(id).size() >= count; },
                                 std::chrono::milliseconds(20'000));
  }

  Conversations convs{server};
};

// Paging numbers: 31 sessions give a first list page of 30 with cursor "30", and the page from
// "30" holds the remaining 1. For 100 messages, the newest page holds 60, and the older page from
// its cursor holds the last 40 with has_more false.
TEST_F(ConversationEndToEnd, ListAndOpenPageThroughTheRelayAndTheWatcherSendsChangesOnce) {
  std::vector<Conversations::Session> sessions;
  for (int i = 0; i < 31; ++i)
    sessions.push_back({"conv-" + std::to_string(i), "Chat", "2026-01-01T00:00:00Z"});
  convs.set_sessions(sessions);
  for (int i = 0; i < 100; ++i)
    convs.add_message("conv-0", i % 2 ? "assistant" : "user", "m" + std::to_string(i));
  connect();

  send(ev::ConversationListRequest{"list-1", ""});
  send(ev::ConversationListRequest{"list-2", "30"});
  ASSERT_TRUE(wait_got<ev::ConversationListSnapshot>("list-2"));
  // Only list-2's reply is awaited, because replies leave in the order asked, so list-1's reply is
  // already there.
  auto first = got<ev::ConversationListSnapshot>("list-1");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(entries(first[0].conversations_json), 30u);
  EXPECT_EQ(first[0].older_cursor, "30");
  EXPECT_EQ(entries(got<ev::ConversationListSnapshot>("list-2")[0].conversations_json), 1u);

  send(ev::ConversationOpen{"open-1", "conv-0", ""});
  ASSERT_TRUE(wait_got<ev::ConversationSnapshot>("open-1"));
  auto newest = got<ev::ConversationSnapshot>("open-1")[0];
  EXPECT_EQ(entries(newest.messages_json), 60u);
  EXPECT_TRUE(newest.has_more);
  send(ev::ConversationOpen{"open-2", "conv-0", newest.older_cursor});
  ASSERT_TRUE(wait_got<ev::ConversationSnapshot>("open-2"));
  EXPECT_EQ(entries(got<ev::ConversationSnapshot>("open-2")[0].messages_json), 40u);
  EXPECT_FALSE(got<ev::ConversationSnapshot>("open-2")[0].has_more);

  // The watcher's first cycle repeats the list; then one change, one list.
  ASSERT_TRUE(wait_got<ev::ConversationListSnapshot>("list-1", 2));
  // Moving one session's update time is the single change the watcher should report, as the third
  // snapshot tagged list-1.
  convs.set_updated_at("conv-5", "2026-03-03T00:00:00Z");
  ASSERT_TRUE(wait_got<ev::ConversationListSnapshot>("list-1", 3));
  // Five more session-list requests give the watcher several unchanged cycles, in which any
  // duplicate snapshot would be sent.
  ASSERT_TRUE(convs.wait_for_requests("/v1/sessions", convs.request_count("/v1/sessions") + 5));
  // A marker behind everything the watcher could have sent by now.
  send(ev::ConversationListRequest{"marker", "30"});
  ASSERT_TRUE(wait_got<ev::ConversationListSnapshot>("marker"));
  // Three snapshots are expected: the first reply, the watcher's first repeat and the one change.
  EXPECT_EQ(got<ev::ConversationListSnapshot>("list-1").size(), 3u);
}

TEST_F(ConversationEndToEnd, CreatedConversationIsContinuedAndFollowedWithAnApproval) {
  server.add_script({Server::ready(), Server::expect(), Server::event("turn_done")});
  connect();
  send(ev::ConversationCreate{"create-1", "task-1", "Start a plan"});
  ASSERT_TRUE(wait_got<ev::ConversationCreated>("create-1"));
  // The desktop conversation's id is derived from the route, the phone session and the task id, so
  // the test can predict it.
  const std::string conversation = derive_local_session_id(route, "session-1", "task-1");
  EXPECT_EQ(got<ev::ConversationCreated>("create-1")[0].conversation_id, conversation);
  ASSERT_TRUE(wait_got<ev::TaskCompleted>("task-1"));

  // The desktop's conversation now exists; the phone continues it.
  convs.set_sessions({{conversation, "Plan"}});
  convs.add_message(conversation, "user", "Start a plan");
  convs.set_on_delivery([&](const Conversations::Delivery& d) {
    convs.add_message(d.conversation_id, "user", d.content);
    convs.set_liveness(d.conversation_id, "working");
  });
  send(ev::ConversationContinue{conversation, "task-2", "Now run the tests"});
  ASSERT_TRUE(wait_got<ev::ConversationSnapshot>("task-2"));
  EXPECT_TRUE(got<ev::ConversationSnapshot>("task-2")[0].active);
  ASSERT_EQ(convs.deliveries().size(), 1u);
  EXPECT_EQ(convs.deliveries()[0].content, "Now run the tests");

  convs.add_inbox_item(R"({"id":"perm-1","session_id":")" + conversation +
                       R"(","state":"pending","kind":"approval","title":"shell","body":"npm test"})");
  ASSERT_TRUE(wait_got<ev::ApprovalRequired>("task-2"));
  EXPECT_EQ(got<ev::ApprovalRequired>("task-2")[0].approval_id, "perm-1");
  // The phone's answer is forwarded to the inbox resolve endpoint with its resolution of "once".
  send(ev::ApprovalApproved{"task-2", "perm-1", "once"});
  ASSERT_TRUE(convs.wait_for_requests("/v1/inbox/*/resolve", 1));
  ASSERT_EQ(convs.resolutions().size(), 1u);
  EXPECT_EQ(convs.resolutions()[0].resolution, "once");

  // An assistant reply and idle liveness end the turn, which the bridge reports as TaskCompleted
  // followed by a list snapshot tagged with the task.
  convs.add_message(conversation, "assistant", "All tests pass.");
  convs.set_liveness(conversation, "idle");
  ASSERT_TRUE(wait_got<ev::TaskCompleted>("task-2"));
  ASSERT_TRUE(wait_got<ev::ConversationListSnapshot>("task-2"));
  auto last = got<ev::ConversationSnapshot>("task-2").back();
  EXPECT_FALSE(last.active);
  EXPECT_NE(last.messages_json.find("All tests pass."), std::string::npos);
}

TEST_F(ConversationEndToEnd, FifthContinuationMeetsTheRoutesCapacity) {
  // The conversation stays working, so no continuation finishes, and each one holds a slot on the
  // route.
  convs.set_sessions({{"conv-1", "Busy", std::nullopt, "working"}});
  convs.add_message("conv-1", "user", "x");
  connect();
  for (int i = 0; i < 5; ++i) send(ev::ConversationContinue{"conv-1", "task-" + std::to_string(i), "go"});
  // With four slots taken, the fifth continuation is refused with remote_capacity_reached.
  ASSERT_TRUE(wait_got<ev::TaskFailed>("task-4"));
  EXPECT_EQ(got<ev::TaskFailed>("task-4")[0],
            (ev::TaskFailed{"task-4", "remote_capacity_reached",
                            "The desktop is already handling the maximum number of remote tasks."}));
  // Only the four admitted continuations reach the deliver endpoint.
  ASSERT_TRUE(convs.wait_for_requests("/v1/velmora/remote/conversations/*/deliver", 4));
  EXPECT_EQ(convs.deliveries().size(), 4u);
}

// A local agent server that drips its session list or never answers holds
// the phone's reads until their deadline, but never the route: the phone's
// next frame is acknowledged and its task runs to its end meanwhile. The
// replies still leave in the order asked: a refused delivery, answered at
// once, waits for the reads before it.
TEST_F(ConversationEndToEnd, ReadsStuckOnTheLocalServerHoldNoLaterFrameOfTheRoute) {
  // Shared: the list watchers still ask while the fixture winds down.
  auto silent = std::make_shared<std::atomic<bool>>(false);
  server.set_http_handler([silent](const Server::HttpRequest& request) -> std::optional<Server::HttpReply> {
    if (request.path != "/v1/sessions") return std::nullopt;
    Server::HttpReply reply;
    // In silent mode the reply never starts, so the read ends only at its deadline.
    if (*silent) {
      reply.stall = true;
    } else {
      reply.body = " ";  // one byte every 20 ms of a promised half megabyte
      reply.declared_length = 500'000;
      reply.drip_every = std::chrono::milliseconds(20);
    }
    return reply;
  });
  connect();
  // The same frames are replayed against a dripping server and then a silent one.
  for (const std::string mode : {"dripping", "silent"}) {
    *silent = mode == "silent";
    const std::string list = "list-" + mode, open = "open-" + mode, task = "task-" + mode;
    server.add_script({Server::ready(), Server::expect(), Server::event("turn_done")});
    send(ev::ConversationListRequest{list, ""});
    send(ev::ConversationOpen{open, "conv-1", ""});
    send(ev::ConversationContinue{"conv-1", "continue-" + mode, "more"});  // refused at once: 404
    send(ev::TaskCreate{task, "hello"});
    ASSERT_TRUE(wait_got<ev::TaskCompleted>(task)) << mode;
    // The route's last incoming sequence reaching the last frame sent shows that every frame was
    // acknowledged while the reads were still pending.
    EXPECT_TRUE(FakeRelay::wait_until([&] { return h.device(route).last_incoming_sequence == sequence; }))
        << mode;
    // The reads still end, as failures, at their deadline.
    const auto replied = [&] {
      return !got<ev::ConversationListFailed>(list).empty() &&
             !got<ev::ConversationUnavailable>(open).empty() &&
             !got<ev::TaskFailed>("continue-" + mode).empty();
    };
    // The reads end at their own deadline, so this wait is longer than the usual twenty seconds.
    ASSERT_TRUE(FakeRelay::wait_until(replied, std::chrono::seconds(60))) << mode;
    EXPECT_EQ(got<ev::ConversationListFailed>(list)[0].error_code, "conversation_list_unavailable");
    EXPECT_EQ(got<ev::ConversationUnavailable>(open)[0].error_code, "conversation_not_found");
    // The task's report went out before any reply.
    std::vector<std::string> order;
    for (const auto& e : opened()) {
      if (const auto* done = std::get_if<ev::TaskCompleted>(&e.payload); done && done->task_id == task)
        order.push_back("completed");
      if (const auto* failed = std::get_if<ev::ConversationListFailed>(&e.payload);
          failed && failed->request_id == list)
        order.push_back("list");
      if (const auto* gone = std::get_if<ev::ConversationUnavailable>(&e.payload);
          gone && gone->request_id == open)
        order.push_back("open");
      if (const auto* refused = std::get_if<ev::TaskFailed>(&e.payload);
          refused && refused->task_id == "continue-" + mode)
        order.push_back("continue");
    }
    // The task's completion leads. The three replies follow in the order asked, so the
    // continuation refused at once still waits behind both reads.
    EXPECT_EQ(order, (std::vector<std::string>{"completed", "list", "open", "continue"})) << mode;
  }
}

}  // namespace
}  // namespace velmora::task_bridge
