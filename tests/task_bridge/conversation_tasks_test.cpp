// The phone's conversations against the stand-in local agent server: lists
// and their watchers, opening with its responder, continuing a desktop
// conversation with its follower, the inbox round trip and the bounds.
#include <gtest/gtest.h>

#include <future>

#include "agent_server_conversations.hpp"
#include "bridge_fixture.hpp"
#include "velmora/task_bridge/derived_ids.hpp"
#include "velmora/task_bridge/local_inbox.hpp"

namespace velmora::task_bridge::testing {
namespace {

using Conversations = velmora::testing::AgentServerConversations;
using Reply = AgentServerStandin::HttpReply;

// Twenty milliseconds keeps polls and watcher cycles frequent enough for tests to see several of
// them within their waits.
constexpr auto kFast = std::chrono::milliseconds(20);

// Returns timing with fast conversation polls and list watch cycles. cycle_limit bounds how long a
// follower keeps watching a conversation that stays working; the limit tests pass 3.
TaskBridgeTiming fast_timing(std::uint32_t cycle_limit = 3'600) {
  TaskBridgeTiming t;
  t.conversation_poll = kFast;
  t.list_watch_period = kFast;
  t.follow_cycle_limit = cycle_limit;
  return t;
}

// Returns 0 for text that is not a JSON array, so a malformed page fails the count checks instead
// of crashing the test.
std::size_t entries(const std::string& array_json) {
  auto v = json::parse(array_json);
  return v && v->is_array() ? v->as_array().size() : 0;
}

// Builds n sessions "conv-<i>" titled "Chat <i>", all with the same update time.
std::vector<Conversations::Session> numbered_sessions(int n) {
  std::vector<Conversations::Session> out;
  for (int i = 0; i < n; ++i)
    out.push_back({"conv-" + std::to_string(i), "Chat " + std::to_string(i), "2026-01-01T00:00:00Z"});
  return out;
}

// Builds a pending inbox item of the given kind with a fixed title and body. extra is pasted
// before the closing brace, so it must start with a comma.
std::string item(const std::string& id, const std::string& session, const std::string& kind,
                 const std::string& extra = "") {
  return R"({"id":")" + id + R"(","session_id":")" + session + R"(","state":"pending","kind":")" + kind +
         R"(","title":"Run tests","body":"npm test")" + extra + "}";
}

// A bridge fixture whose helpers find events by the task or request they answer and wait for
// responders and followers to end.
class ConversationTest : public BridgeFixture {
 protected:
  explicit ConversationTest(TaskBridgeTiming timing = fast_timing()) : BridgeFixture(timing) {}

  // Event types that have a task_id member are matched on it, and all others on request_id. The
  // requires expression makes this choice at compile time.
  template <class T>
  std::vector<T> events_for(const std::string& request_or_task) {
    std::vector<T> out;
    for (const auto& e : drained_of<T>()) {
      if constexpr (requires { e.task_id; }) {
        if (e.task_id == request_or_task) out.push_back(e);
      } else if (e.request_id == request_or_task) {
        out.push_back(e);
      }
    }
    return out;
  }
  // Waits until at least count matching events are seen; false means the signal's wait ran out
  // first.
  template <class T>
  bool wait_events(const std::string& id, std::size_t count = 1) {
    return signal.wait_until([&] { return events_for<T>(id).size() >= count; });
  }
  // A responder ends without an event of its own: its channel closing is
  // the event, checked until it happens.
  bool ended(const std::string& key, const std::string& session = "session-1") {
    // Waits at most ten seconds. A missing entry counts as ended, just like one that is no longer
    // live.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto it = tasks.find({session, key});
      if (it == tasks.end() || !it->second->live()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Sleeps until the next signal or for 5 ms, so the loop rechecks even when no event arrives.
      signal.wait_past(signal.count(), std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    }
  }
  // The local agent server's replies come after dispatch returns.
  bool delivered(std::size_t count) {
    // Counts the deliveries the server has received, whatever conversation id fills the wildcard.
    return convs.wait_for_requests("/v1/velmora/remote/conversations/*/deliver", count);
  }
  // True when a responder or follower under this phone session and key still has an open channel.
  bool live(const std::string& key, const std::string& session = "session-1") {
    auto it = tasks.find({session, key});
    return it != tasks.end() && it->second->live();
  }
  // The bridge again, with parts of the test's own.
  void rebuild(const std::function<void(TaskBridgeParts&)>& adjust) {
    // Starts from a plain sealer and fast timing, then lets the test change them before the bridge
    // is built again on the same service, app and runtime.
    TaskBridgeParts parts;
    parts.seal = plain_sealer();
    parts.timing = fast_timing();
    adjust(parts);
    bridge = make_remote_task_bridge(service->inner(), app, runtime, parts);
  }

  // Wraps the fixture's server with conversation state: sessions, messages, inbox items, and the
  // deliveries and resolutions it receives.
  Conversations convs{server};
};

// The first page holds 30 of 31 sessions and points at "30"; the second page holds the last one.
TEST_F(ConversationTest, ListPagesAndTheWatcherSendsOnlyChanges) {
  convs.set_sessions(numbered_sessions(31));
  ASSERT_TRUE(dispatch(ev::ConversationListRequest{"list-1", ""}).ok());
  ASSERT_TRUE(wait_events<ev::ConversationListSnapshot>("list-1"));
  auto first = events_for<ev::ConversationListSnapshot>("list-1");
  EXPECT_EQ(entries(first[0].conversations_json), 30u);
  EXPECT_TRUE(first[0].has_more);
  EXPECT_EQ(first[0].older_cursor, "30");

  ASSERT_TRUE(dispatch(ev::ConversationListRequest{"list-2", "30"}).ok());
  ASSERT_TRUE(wait_events<ev::ConversationListSnapshot>("list-2"));
  auto second = events_for<ev::ConversationListSnapshot>("list-2");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(entries(second[0].conversations_json), 1u);
  EXPECT_EQ(second[0].requested_cursor, "30");
  EXPECT_FALSE(second[0].has_more);

  // The watcher's first cycle always sends; unchanged cycles send nothing.
  ASSERT_TRUE(wait_events<ev::ConversationListSnapshot>("list-1", 2));
  // Four more listings with nothing changed add no event, so list-1 stays at two lists.
  const std::size_t served = convs.request_count("/v1/sessions");
  ASSERT_TRUE(convs.wait_for_requests("/v1/sessions", served + 4));
  EXPECT_EQ(events_for<ev::ConversationListSnapshot>("list-1").size(), 2u);
  // One changed updated_at: exactly one more list.
  convs.set_updated_at("conv-3", "2026-02-02T00:00:00Z");
  ASSERT_TRUE(wait_events<ev::ConversationListSnapshot>("list-1", 3));
  ASSERT_TRUE(convs.wait_for_requests("/v1/sessions", convs.request_count("/v1/sessions") + 4));
  auto lists = events_for<ev::ConversationListSnapshot>("list-1");
  ASSERT_EQ(lists.size(), 3u);
  // The watcher re-sends the newest page, so its requested cursor is empty.
  EXPECT_EQ(lists[2].requested_cursor, "");
  EXPECT_NE(lists[2].conversations_json.find("2026-02-02T00:00:00Z"), std::string::npos);
  // No older page watcher: list-2 never gets another list.
  EXPECT_EQ(events_for<ev::ConversationListSnapshot>("list-2").size(), 1u);

  // A listing that fails is answered as unavailable, never with its text.
  ASSERT_TRUE(dispatch(ev::ConversationListRequest{"list-3", "32"}).ok());
  // Cursor 32 lies past the 31 sessions, so the listing fails, and the phone receives only the
  // fixed error code.
  ASSERT_TRUE(wait_events<ev::ConversationListFailed>("list-3"));
  EXPECT_EQ(events_for<ev::ConversationListFailed>("list-3"),
            (std::vector<ev::ConversationListFailed>{{"list-3", "conversation_list_unavailable"}}));
}

// Nine phone sessions on one route each start a first-page watcher. The route keeps eight of them
// and drops list-0, the oldest.
TEST_F(ConversationTest, ListWatchersAreBoundedPerRouteOldestFirst) {
  convs.set_sessions(numbered_sessions(3));
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(
        dispatch(ev::ConversationListRequest{"list-" + std::to_string(i), ""}, "phone-" + std::to_string(i))
            .ok());
  // Past every watcher's next cycle: the evicted one has stopped.
  for (int i = 1; i < 9; ++i)
    ASSERT_TRUE(wait_events<ev::ConversationListSnapshot>("list-" + std::to_string(i), 2));
  // Sixteen more listings give each remaining watcher time to pass a cycle before the change.
  ASSERT_TRUE(convs.wait_for_requests("/v1/sessions", convs.request_count("/v1/sessions") + 16));
  convs.set_updated_at("conv-1", "2026-05-05T00:00:00Z");
  for (int i = 1; i < 9; ++i)
    ASSERT_TRUE(wait_events<ev::ConversationListSnapshot>("list-" + std::to_string(i), 3));
  // list-0 was dropped before the change, so it never receives the third list the others get.
  EXPECT_LE(events_for<ev::ConversationListSnapshot>("list-0").size(), 2u);
}

// An open with a cursor answers one older page and starts nothing. An open of an unknown
// conversation is refused and its responder ends. An open without a cursor sends the newest sixty
// messages and keeps a responder polling.
TEST_F(ConversationTest, OpenPagesBackAndUnknownConversationsAreTombstoned) {
  convs.set_sessions({{"conv-1", "Notes", std::nullopt, "working"}});
  for (int i = 0; i < 100; ++i)
    convs.add_message("conv-1", i % 2 ? "assistant" : "user", "message " + std::to_string(i));
  // Cursor "40" over 100 messages gives messages 0..39.
  ASSERT_TRUE(dispatch(ev::ConversationOpen{"old-1", "conv-1", "40"}).ok());
  ASSERT_TRUE(wait_events<ev::ConversationSnapshot>("old-1"));
  auto older = events_for<ev::ConversationSnapshot>("old-1");
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(entries(older[0].messages_json), 40u);
  EXPECT_FALSE(older[0].has_more);
  EXPECT_EQ(older[0].requested_cursor, "40");
  EXPECT_FALSE(tasks.contains({"session-1", "old-1"}));  // no responder for an older page

  ASSERT_TRUE(dispatch(ev::ConversationOpen{"gone-1", "conv-9", ""}).ok());
  ASSERT_TRUE(wait_events<ev::ConversationUnavailable>("gone-1"));
  EXPECT_EQ(events_for<ev::ConversationUnavailable>("gone-1"),
            (std::vector<ev::ConversationUnavailable>{{"gone-1", "conv-9", "conversation_not_found", true}}));
  EXPECT_TRUE(ended("gone-1"));

  ASSERT_TRUE(dispatch(ev::ConversationOpen{"open-1", "conv-1", ""}).ok());
  ASSERT_TRUE(wait_events<ev::ConversationSnapshot>("open-1"));
  auto newest = events_for<ev::ConversationSnapshot>("open-1");
  EXPECT_EQ(entries(newest[0].messages_json), 60u);
  EXPECT_EQ(newest[0].older_cursor, "40");
  EXPECT_TRUE(newest[0].active);
  EXPECT_TRUE(live("open-1"));
}

// The responder forwards inbox prompts as events and passes the phone's answers on as resolutions.
// It resolves prompts left for ten minutes, refuses to stop the desktop conversation, and ends
// when the route goes offline.
TEST_F(ConversationTest, ResponderMirrorsAnswersExpiresAndRefusesInterrupts) {
  convs.set_sessions({{"conv-1", "Notes", std::nullopt, "working"}});
  convs.add_message("conv-1", "user", "hello");
  ASSERT_TRUE(dispatch(ev::ConversationOpen{"open-1", "conv-1", ""}).ok());
  // The first poll sends the view again; a change sends it once more.
  ASSERT_TRUE(wait_events<ev::ConversationSnapshot>("open-1", 2));
  convs.add_message("conv-1", "assistant", "hi there");
  ASSERT_TRUE(wait_events<ev::ConversationSnapshot>("open-1", 3));

  convs.add_inbox_item(item("ap-1", "conv-1", "approval"));
  ASSERT_TRUE(wait_events<ev::ApprovalRequired>("open-1"));
  auto asked = events_for<ev::ApprovalRequired>("open-1")[0];
  // The deadline is the bridge clock plus 600,000 ms, which is ten minutes. The title "Run tests"
  // loses its space to become the tool.
  EXPECT_EQ(asked,
            (ev::ApprovalRequired{"open-1", "ap-1", "Runtests", "npm test", inner().now_ms() + 600'000}));
  // The resolution is already recorded when dispatch returns, so it is checked without waiting.
  ASSERT_TRUE(dispatch(ev::ApprovalApproved{"open-1", "ap-1", "once"}).ok());
  ASSERT_EQ(convs.resolutions().size(), 1u);
  EXPECT_EQ(convs.resolutions()[0].resolution, "once");

  // The phone's stop never stops a desktop conversation.
  EXPECT_EQ(tasks.at({"session-1", "open-1"})->interrupt(std::chrono::seconds(5)).error(),
            "A desktop-owned conversation must be stopped on the desktop.");
  // The cancel is accepted but leaves the responder running.
  ASSERT_TRUE(dispatch(ev::TaskCancel{"open-1"}).ok());
  EXPECT_TRUE(live("open-1"));

  // Unanswered for ten minutes: resolved for the phone by kind.
  convs.add_inbox_item(item("plan-1", "conv-1", "plan"));
  ASSERT_TRUE(wait_events<ev::PlanProposed>("open-1"));
  // Moving the bridge clock past the deadline makes the responder resolve the plan with its expiry
  // answer.
  clock->advance(600'000);
  // Two resolves are expected: the earlier approval and this expiry.
  ASSERT_TRUE(convs.wait_for_requests("/v1/inbox/*/resolve", 2));
  EXPECT_EQ(convs.resolutions()[1].item_id, "plan-1");
  EXPECT_EQ(convs.resolutions()[1].resolution,
            R"({"approved":false,"feedback":"The response expired.","mode":"interactive"})");

  // Offline at a poll: the responder ends.
  remote::set_route_online(inner(), route, false, app);
  ASSERT_TRUE(ended("open-1"));
}

// While a continued task follows conv-1, the inbox prompt goes to that task. The responder on the
// same conversation skips it, even across six more polls.
TEST_F(ConversationTest, ResponderLeavesPromptsToARemoteTaskOnTheSameConversation) {
  convs.set_sessions({{"conv-1", "Notes", std::nullopt, "working"}});
  convs.add_message("conv-1", "user", "hello");
  ASSERT_TRUE(dispatch(ev::ConversationContinue{"conv-1", "task-c", "go"}).ok());
  ASSERT_TRUE(dispatch(ev::ConversationOpen{"open-1", "conv-1", ""}).ok());
  ASSERT_TRUE(wait_events<ev::ConversationSnapshot>("open-1", 2));  // snapshots still flow
  convs.add_inbox_item(item("ap-1", "conv-1", "approval"));
  ASSERT_TRUE(wait_events<ev::ApprovalRequired>("task-c"));
  const std::size_t polls = convs.request_count("/v1/sessions/*/messages");
  ASSERT_TRUE(convs.wait_for_requests("/v1/sessions/*/messages", polls + 6));
  EXPECT_TRUE(events_for<ev::ApprovalRequired>("open-1").empty());
}

// An expired question has an empty resolution, which is never sent. Instead the same item is
// forwarded again with a deadline ten minutes later than before.
TEST_F(ConversationTest, ExpiredQuestionIsForwardedAgainWithANewDeadline) {
  convs.set_sessions({{"conv-1", "Notes"}});
  convs.add_message("conv-1", "user", "hello");
  convs.add_inbox_item(item("q-1", "conv-1", "question"));
  ASSERT_TRUE(dispatch(ev::ConversationOpen{"open-1", "conv-1", ""}).ok());
  ASSERT_TRUE(wait_events<ev::QuestionRequested>("open-1"));
  clock->advance(600'000);
  ASSERT_TRUE(wait_events<ev::QuestionRequested>("open-1", 2));
  const auto asked = events_for<ev::QuestionRequested>("open-1");
  EXPECT_EQ(asked[1].request_id, "q-1");
  EXPECT_EQ(asked[1].expires_at, asked[0].expires_at + 600'000);
  EXPECT_TRUE(convs.resolutions().empty());  // an empty answer is never sent
}

// Responders are kept at one per phone session and eight per route.
TEST_F(ConversationTest, RespondersAreBoundedPerRouteOldestFirst) {
  convs.set_sessions({{"conv-1", "A"}, {"conv-2", "B"}});
  convs.add_message("conv-1", "user", "a");
  convs.add_message("conv-2", "user", "b");
  // A second conversation in the same phone session retires the first.
  ASSERT_TRUE(dispatch(ev::ConversationOpen{"open-a", "conv-1", ""}).ok());
  ASSERT_TRUE(dispatch(ev::ConversationOpen{"open-b", "conv-2", ""}).ok());
  ASSERT_TRUE(ended("open-a"));
  EXPECT_TRUE(live("open-b"));
  // Eight more sessions: the route keeps eight responders, the oldest goes.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(dispatch(ev::ConversationOpen{"open-" + std::to_string(i), "conv-1", ""},
                         "phone-" + std::to_string(i))
                    .ok());
  // The ninth phone session on the route pushes out open-b, the oldest responder.
  ASSERT_TRUE(ended("open-b"));
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(live("open-" + std::to_string(i), "phone-" + std::to_string(i))) << i;
}

// An answer for a key that has a runner but no task record (a responder's)
// waits for room in its channel only until the answer deadline, like every
// other answer: a responder that takes none does not hold the route's dispatch.
class SleepingResponderTest : public ConversationTest {
 protected:
  SleepingResponderTest() : ConversationTest(timing()) {}
  // A ten-minute poll leaves the responder idle for the whole test, and a 50 ms answer deadline
  // keeps the ninth answer's wait short.
  static TaskBridgeTiming timing() {
    auto t = fast_timing();
    t.conversation_poll = std::chrono::minutes(10);  // no command is taken meanwhile
    t.answer_timeout = std::chrono::milliseconds(50);
    return t;
  }
};

// Nine answers queue for a responder that never reads them. Eight fill its channel, and the ninth
// waits 50 ms and then gives up. Dispatch still reports success, and the responder stays live.
TEST_F(SleepingResponderTest, AnswerFindingNoRoomGivesUpAtTheAnswerDeadline) {
  convs.set_sessions({{"conv-1", "Notes"}});
  convs.add_message("conv-1", "user", "hello");
  ASSERT_TRUE(dispatch(ev::ConversationOpen{"open-1", "conv-1", ""}).ok());
  // Eight answers fill the channel; the ninth finds no room.
  auto answering = std::async(std::launch::async, [&]() -> Status {
    for (int i = 0; i < 9; ++i)
      VELMORA_TRY(dispatch(ev::ApprovalApproved{"open-1", "ap-" + std::to_string(i), "once"}));
    return success();
  });
  // The answers run on another thread, so a dispatch blocked for good shows up as a timeout
  // instead of hanging the test. Thirty seconds is far beyond the 50 ms deadline.
  ASSERT_EQ(answering.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "an answer waited for room without a deadline";
  EXPECT_TRUE(answering.get().ok());
  EXPECT_TRUE(live("open-1"));
}

// The phone's text is delivered once, and the follower reports the conversation and forwards its
// approval. When the conversation goes idle with a reply, the follower completes, sends a list and
// closes its record.
TEST_F(ConversationTest, ContinuedConversationIsFollowedToTheEndWithAnApproval) {
  convs.set_sessions({{"conv-1", "Notes"}});
  convs.add_message("conv-1", "user", "earlier");
  // On each delivery the server marks the conversation working and stores the delivered text as a
  // user message.
  convs.set_on_delivery([&](const Conversations::Delivery& d) {
    convs.set_liveness(d.conversation_id, "working");
    convs.add_message(d.conversation_id, "user", d.content);
  });
  ASSERT_TRUE(dispatch(ev::ConversationContinue{"conv-1", "task-c", "please go on"}).ok());
  ASSERT_TRUE(delivered(1));
  ASSERT_EQ(convs.deliveries().size(), 1u);
  EXPECT_EQ(convs.deliveries()[0].content, "please go on");
  // The delivery id is derived from the route, the phone session and the task.
  EXPECT_EQ(convs.deliveries()[0].delivery_id, derive_delivery_id(route, "session-1", "task-c"));
  auto record = task_record("task-c");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->local_session_id, "conv-1");

  // The follower's first view is taken after the delivery.
  ASSERT_TRUE(wait_events<ev::ConversationSnapshot>("task-c"));
  EXPECT_TRUE(events_for<ev::ConversationSnapshot>("task-c")[0].active);
  convs.add_inbox_item(item("ap-7", "conv-1", "approval"));
  ASSERT_TRUE(wait_events<ev::ApprovalRequired>("task-c"));
  // The task record holds the approval it is waiting for, and the record loses it on completion.
  EXPECT_EQ(task_record("task-c")->pending_approval_id, std::optional<std::string>("ap-7"));
  EXPECT_EQ(tasks.at({"session-1", "task-c"})->interrupt(std::chrono::seconds(5)).error(),
            "A continued desktop conversation must be stopped on the desktop.");
  ASSERT_TRUE(dispatch(ev::ApprovalRejected{"task-c", "ap-7", "deny"}).ok());
  ASSERT_EQ(convs.resolutions().size(), 1u);
  EXPECT_EQ(convs.resolutions()[0].resolution, "deny");

  convs.add_message("conv-1", "assistant", "done");
  // A new assistant message followed by idle liveness ends the turn.
  convs.set_liveness("conv-1", "idle");
  ASSERT_TRUE(wait_events<ev::TaskCompleted>("task-c"));
  ASSERT_TRUE(wait_events<ev::ConversationListSnapshot>("task-c"));
  ASSERT_TRUE(ended("task-c"));
  EXPECT_TRUE(task_record("task-c")->completed);
  EXPECT_FALSE(task_record("task-c")->pending_approval_id);
  // Repeated after completion: nothing is delivered again.
  ASSERT_TRUE(dispatch(ev::ConversationContinue{"conv-1", "task-c", "please go on"}).ok());
  // The completed record stops a repeated continue before anything reaches the server.
  EXPECT_EQ(convs.deliveries().size(), 1u);
}

// A continue succeeds only for content of 1 to 49,152 bytes and a 200 reply whose JSON holds
// exactly ok true, an accepted delivery kind and the task's delivery id. "steered" is accepted and
// "queued" is refused. Each refusal fails the task with one fixed code, ends its follower and
// completes its record.
TEST_F(ConversationTest, DeliveryRefusalsFailTheTaskAndCompleteItsRecord) {
  convs.set_sessions({{"conv-1", "Notes"}});
  convs.add_message("conv-1", "user", "earlier");  // a view for the followers of delivered cases
  struct Case {
    std::string name;
    std::optional<Reply> reply;
    std::string content = "hello";
    bool delivered = false;
  };
  const std::vector<Case> cases = {
      {"steered", Reply{200, R"({"ok":true,"delivery":"steered","delivery_id":"@"})"}, "hello", true},
      {"exact size", std::nullopt, std::string(49'152, 'x'), true},
      {"too long", std::nullopt, std::string(49'153, 'x')},
      {"empty", std::nullopt, ""},
      {"queued", Reply{200, R"({"ok":true,"delivery":"queued","delivery_id":"@"})"}},
      {"extra key", Reply{200, R"({"ok":true,"delivery":"started","delivery_id":"@","x":1})"}},
      {"not ok", Reply{200, R"({"ok":false,"delivery":"started","delivery_id":"@"})"}},
      {"other id", Reply{200, R"({"ok":true,"delivery":"started","delivery_id":"nope"})"}},
      {"status", Reply{500, R"({"ok":true,"delivery":"started","delivery_id":"@"})"}},
      {"not json", Reply{200, "ok"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string task = "task-" + std::to_string(n++);
    // The '@' in a canned reply becomes this task's derived delivery id, so only the "other id"
    // case carries a wrong id.
    std::optional<Reply> reply = c.reply;
    if (reply) {
      const auto at = reply->body.find('@');
      if (at != std::string::npos) reply->body.replace(at, 1, derive_delivery_id(route, "session-1", task));
    }
    // Setting no reply leaves the server's default answer, which accepts the delivery.
    convs.set_delivery_reply(reply);
    ASSERT_TRUE(dispatch(ev::ConversationContinue{"conv-1", task, c.content}).ok()) << c.name;
    // Delivered, the follower's first view comes; refused, the failure.
    ASSERT_TRUE(signal.wait_until([&] {
      return !events_for<ev::ConversationSnapshot>(task).empty() || !events_for<ev::TaskFailed>(task).empty();
    })) << c.name;
    const auto failed = events_for<ev::TaskFailed>(task);
    if (c.delivered) {
      EXPECT_TRUE(failed.empty()) << c.name;
    } else {
      ASSERT_EQ(failed.size(), 1u) << c.name;
      EXPECT_EQ(failed[0], (ev::TaskFailed{task, "conversation_continue_failed",
                                           "The desktop conversation could not be continued."}))
          << c.name;
      EXPECT_TRUE(ended(task)) << c.name;
      EXPECT_TRUE(eventually([&] { return task_record(task)->completed; })) << c.name;
    }
  }
}

// Four continued tasks reach the remote task limit, and a fifth is refused with no record created.
// An open still gets a responder. A create announces its conversation and then fails as busy.
TEST_F(ConversationTest, CapacityRefusesNewWorkButNotResponders) {
  convs.set_sessions({{"conv-1", "Notes", std::nullopt, "working"}});
  convs.add_message("conv-1", "user", "x");
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(dispatch(ev::ConversationContinue{"conv-1", "task-" + std::to_string(i), "go"}).ok());
  ASSERT_TRUE(dispatch(ev::ConversationContinue{"conv-1", "task-4", "go"}).ok());
  EXPECT_EQ(
      events_for<ev::TaskFailed>("task-4"),
      (std::vector<ev::TaskFailed>{{"task-4", "remote_capacity_reached",
                                    "The desktop is already handling the maximum number of remote tasks."}}));
  EXPECT_FALSE(task_record("task-4"));
  ASSERT_TRUE(dispatch(ev::ConversationOpen{"open-1", "conv-1", ""}).ok());
  EXPECT_TRUE(live("open-1"));
  ASSERT_TRUE(dispatch(ev::ConversationCreate{"create-1", "task-5", "new"}).ok());
  // The created event is sent even though the task then fails.
  EXPECT_EQ(events_for<ev::ConversationCreated>("task-5").size(), 1u);
  ASSERT_EQ(events_for<ev::TaskFailed>("task-5").size(), 1u);
  EXPECT_EQ(events_for<ev::TaskFailed>("task-5")[0].error_code, "desktop_busy");
  ASSERT_TRUE(delivered(4));
  EXPECT_EQ(convs.deliveries().size(), 4u);
}

// Lists at once, except a page asked with the cursor "7": that one waits
// until released, so the replies asked after it wait their turn behind it.
class HeldListing final : public LocalConversations {
 public:
  // Counts every call, including the held one, so the test can see how many listings have started.
  Result<ConversationPage> list(const std::string& before_cursor) override {
    ++calls_;
    // Ten seconds without a release fails this page instead of blocking it for good.
    if (before_cursor == "7" && released_.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return fail("never released");
    return ConversationPage{"[]", false, ""};
  }
  Result<ConversationView> load(const std::string&, const std::string&) override { return fail("none"); }
  Status deliver(const std::string&, const std::string&, const std::string&) override { return success(); }
  std::size_t calls() const { return calls_; }
  void release() { release_.set_value(); }

 private:
  std::atomic<std::size_t> calls_ = 0;
  std::promise<void> release_;
  // A shared_future lets every waiting call wait on the single release.
  std::shared_future<void> released_ = release_.get_future().share();
};

// Rebuilds the bridge with the held listing and a bound of four waiting replies per route.
class WaitingRepliesTest : public ConversationTest {
 protected:
  static constexpr std::size_t kBound = 4;
  WaitingRepliesTest() {
    rebuild([&](TaskBridgeParts& parts) {
      parts.timing.max_waiting_replies_per_route = kBound;
      parts.conversations = listing;
    });
  }
  std::shared_ptr<HeldListing> listing = std::make_shared<HeldListing>();
};

// A phone that keeps asking while its replies cannot leave: the route holds
// its bound of waiting replies, each request past it gets the busy answer at
// once and starts nothing, and once the replies are out it is served again.
TEST_F(WaitingRepliesTest, RepliesWaitingForTheirTurnAreBoundedPerRoute) {
  // The "7" page blocks, and the three pages after it wait their turn, filling the bound of four.
  ASSERT_TRUE(dispatch(ev::ConversationListRequest{"list-0", "7"}).ok());
  for (std::size_t i = 1; i < kBound; ++i)
    ASSERT_TRUE(dispatch(ev::ConversationListRequest{"list-" + std::to_string(i), "2"}).ok());
  // All four listings have been called before the late requests arrive.
  ASSERT_TRUE(eventually([&] { return listing->calls() == kBound; }));
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(dispatch(ev::ConversationListRequest{"late-" + std::to_string(i), "2"}).ok());
  // An open and a continue are refused as well, and neither starts a responder or a task.
  ASSERT_TRUE(dispatch(ev::ConversationOpen{"open-1", "conv-1", ""}).ok());
  ASSERT_TRUE(dispatch(ev::ConversationContinue{"conv-1", "task-1", "go"}).ok());

  const auto busy = drained_of<ev::ConversationListFailed>();
  ASSERT_EQ(busy.size(), 8u);
  for (const auto& failed : busy) EXPECT_EQ(failed.error_code, "desktop_busy") << failed.request_id;
  EXPECT_EQ(events_for<ev::ConversationUnavailable>("open-1"),
            (std::vector<ev::ConversationUnavailable>{{"open-1", "conv-1", "desktop_busy", false}}));
  EXPECT_EQ(
      events_for<ev::TaskFailed>("task-1"),
      (std::vector<ev::TaskFailed>{{"task-1", "remote_capacity_reached",
                                    "The desktop is already handling the maximum number of remote tasks."}}));
  EXPECT_FALSE(task_record("task-1"));
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(listing->calls(), kBound);
  EXPECT_TRUE(drained_of<ev::ConversationListSnapshot>().empty());

  // Released, the waiting replies leave in the order asked; then the route
  // is served again.
  listing->release();
  // All four held replies leave once the "7" page returns.
  ASSERT_TRUE(wait_for<ev::ConversationListSnapshot>(kBound));
  std::vector<std::string> order;
  for (const auto& snapshot : drained_of<ev::ConversationListSnapshot>())
    order.push_back(snapshot.request_id);
  EXPECT_EQ(order, (std::vector<std::string>{"list-0", "list-1", "list-2", "list-3"}));
  // The last reply leaves the count just after it is sealed.
  std::string again;
  // Retries until a request is served, because the count drops only after the last reply is
  // sealed. Each try is named after the number of busy answers seen so far.
  ASSERT_TRUE(eventually([&] {
    again = "again-" + std::to_string(drained_of<ev::ConversationListFailed>().size());
    EXPECT_TRUE(dispatch(ev::ConversationListRequest{again, "2"}).ok());
    return events_for<ev::ConversationListFailed>(again).empty();
  }));
  EXPECT_TRUE(wait_events<ev::ConversationListSnapshot>(again));
}

class FollowerLimitTest : public ConversationTest {
 protected:
  // With a cycle limit of 3, a follower of a conversation that stays working gives up after a few
  // polls.
  FollowerLimitTest() : ConversationTest(fast_timing(3)) {}
};

// A conversation still working past the limit fails with a timeout and completes the record. One
// that disappears after delivery fails as unavailable, sends a list and also completes the record.
TEST_F(FollowerLimitTest, FollowerGivesUpOnAConversationThatKeepsWorkingOrDisappears) {
  convs.set_sessions({{"conv-1", "A", std::nullopt, "working"}, {"conv-2", "B", std::nullopt, "working"}});
  convs.add_message("conv-1", "user", "x");
  convs.add_message("conv-2", "user", "y");
  ASSERT_TRUE(dispatch(ev::ConversationContinue{"conv-1", "task-1", "go"}).ok());
  ASSERT_TRUE(wait_events<ev::TaskFailed>("task-1"));
  EXPECT_EQ(events_for<ev::TaskFailed>("task-1")[0],
            (ev::TaskFailed{"task-1", "conversation_monitor_timeout",
                            "The desktop conversation is still running; reopen it to refresh progress."}));
  ASSERT_TRUE(ended("task-1"));
  EXPECT_TRUE(task_record("task-1")->completed);

  ASSERT_TRUE(dispatch(ev::ConversationContinue{"conv-2", "task-2", "go"}).ok());
  ASSERT_TRUE(delivered(2));
  convs.remove_session("conv-2");
  ASSERT_TRUE(wait_events<ev::TaskFailed>("task-2"));
  EXPECT_EQ(events_for<ev::TaskFailed>("task-2")[0].error_code, "conversation_unavailable");
  ASSERT_TRUE(wait_events<ev::ConversationListSnapshot>("task-2"));
  EXPECT_TRUE(task_record("task-2")->completed);
}

// A final report that no retry can send ends the follower; its record stays
// open, so a restart still tells the phone.
TEST_F(FollowerLimitTest, ReportThatCanNeverBeSentIsGivenUp) {
  convs.set_sessions({{"conv-1", "A", std::nullopt, "working"}});
  convs.add_message("conv-1", "user", "x");
  ASSERT_TRUE(dispatch(ev::ConversationContinue{"conv-1", "task-1", "go"}).ok());
  // Every device on the route gets the largest sequence number, so the follower's final report
  // cannot be numbered.
  ASSERT_TRUE(inner()
                  .update<void>([&](remote::PersistedRemoteState& s) -> Status {
                    for (auto& d : s.devices)
                      if (d.route_id == route) d.next_outgoing_sequence = UINT64_MAX;
                    return success();
                  })
                  .ok());
  ASSERT_TRUE(ended("task-1"));
  EXPECT_FALSE(task_record("task-1")->completed);
}

// A resolution must be 1 to 24,576 bytes, and that is checked before any request is made. The
// reply must be a 200 JSON object whose ok is the boolean true and that holds nothing else. A
// reply of 600,000 padding bytes fails in both forms tried. A repeated ok ending in true is
// accepted, with the later value counting.
TEST_F(ConversationTest, InboxResolutionRepliesAreReadStrictlyAndBounded) {
  const local_agent::Endpoint metadata{inner().metadata().ws_base, inner().metadata().api_token};
  struct Case {
    std::string name;
    std::optional<Reply> reply;
    std::string resolution;
    std::string expected;  // "" for success
  };
  const std::vector<Case> cases = {
      {"largest", std::nullopt, std::string(24'576, 'a'), ""},
      {"too long", std::nullopt, std::string(24'577, 'a'), "invalid local inbox resolution"},
      {"empty", std::nullopt, "", "invalid local inbox resolution"},
      {"extra member", Reply{200, R"({"ok":true,"more":1})"}, "x", "local inbox resolution was rejected"},
      {"ok as text", Reply{200, R"({"ok":"true"})"}, "x", "local inbox resolution was rejected"},
      {"repeated ok", Reply{200, R"({"ok":false,"ok":true})"}, "x", ""},
      {"no content", Reply{204, ""}, "x", "local inbox resolution was rejected"},
      {"not json", Reply{200, "{"}, "x", "invalid local inbox resolution response"},
      {"huge reply", Reply{200, R"({"ok":true,"pad":")" + std::string(600'000, 'p') + "\"}"}, "x",
       "local inbox resolution response is too large"},
      {"endless reply", Reply{200, R"({"ok":true,"pad":")" + std::string(600'000, 'p') + "\"}", false}, "x",
       "local inbox resolution response is too large"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "it-" + std::to_string(n++);
    convs.add_inbox_item(item(id, "conv-1", "question"));
    convs.set_resolve_reply(c.reply);
    auto status = resolve_local_inbox_item(metadata, id, c.resolution);
    EXPECT_EQ(status.ok() ? "" : status.error(), c.expected) << c.name;
  }
  // Refused resolutions never reached the server.
  EXPECT_EQ(convs.request_count("/v1/inbox/*/resolve"), cases.size() - 2);

  // With no pending item for conv-2, the fetch succeeds with an empty optional.
  auto fetched = fetch_local_inbox(metadata, "conv-2");
  ASSERT_TRUE(fetched.ok());
  EXPECT_FALSE(*fetched);
  // An id containing a space is refused as invalid.
  EXPECT_EQ(fetch_local_inbox(metadata, "conv 1").error(), "invalid conversation id");
  const std::string big = R"({"items":[],"pad":")" + std::string(600'000, 'p') + "\"}";
  // Each reply is served in turn for conv-1 and must give the paired error text, or "" for
  // success.
  const std::vector<std::pair<Reply, std::string>> fetches = {
      {Reply{500, R"({"items":[]})"}, "local inbox response failed"},
      {Reply{200, big}, "local inbox response failed"},  // refused on its declared length
      {Reply{200, big, false}, "local inbox response is too large"},
      {Reply{200, "{"}, "invalid local inbox response"},
      {Reply{200, R"({"items":{}})"}, "invalid local inbox response"},
      // A key repeated in an ignored member counts once, like anywhere else.
      {Reply{200, R"({"items":[{"session_id":"conv-1","state":"pending","id":"k1","kind":"plan",)"
                  R"("buttons":[{"label":"Go","label":"Run"}]}]})"},
       ""},
  };
  for (const auto& [reply, expected] : fetches) {
    convs.set_inbox_reply(reply);
    auto got = fetch_local_inbox(metadata, "conv-1");
    EXPECT_EQ(got.ok() ? "" : got.error(), expected) << reply.body.substr(0, 20);
  }
}

}  // namespace
}  // namespace velmora::task_bridge::testing

namespace velmora::task_bridge::testing {
namespace {

// Records what the bridge asks to publish and offers one artifact per call.
class RecordingPublisher final : public ArtifactPublisher {
 public:
  // Returns one artifact per call, numbered by the requests so far so the first is "art-1", with
  // an expiry one hour past the system clock.
  std::vector<remote_protocol::event::ArtifactCreated> publish(const ArtifactRequest& request) override {
    // Both publish and requests take the lock, so recording a request and reading the list never
    // overlap.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const std::string id = "art-" + std::to_string(requests_.size());
    return {remote_protocol::event::ArtifactCreated{
        request.task_id, id, id + ".txt", "text/plain", 5, std::string(43, 'A'),
        std::string(remote_protocol::ARTIFACT_UPLOAD_URL),
        static_cast<std::uint64_t>(SystemClock::instance().now_ms()) + 3'600'000}};
  }
  // Returns a copy, so the caller reads the list outside the lock.
  std::vector<ArtifactRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ArtifactRequest> requests_;
};

// Rebuilds the bridge with the recording publisher and a fast online poll.
class ConversationArtifactsTest : public ConversationTest {
 protected:
  ConversationArtifactsTest() {
    rebuild([&](TaskBridgeParts& parts) {
      parts.timing.online_poll = kFast;
      parts.artifacts = publisher;
    });
  }
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
};

// A responder first offers everything since time 0, then what changed since that first look. After
// that, each desktop turn (working, then idle) publishes from the time the turn was seen to start.
TEST_F(ConversationArtifactsTest, ResponderOffersAllOnceThenEachDesktopTurn) {
  convs.set_sessions({{"conv-1", "Notes"}});
  convs.add_message("conv-1", "user", "hello");
  ASSERT_TRUE(dispatch(ev::ConversationOpen{"open-1", "conv-1", ""}).ok());
  // The first poll offers everything, then (as an ended turn) what changed
  // since it looked: two offers before any desktop turn.
  ASSERT_TRUE(wait_events<ev::ArtifactCreated>("open-1", 2));
  // The clock time after the advance, which is when the working state is first seen.
  const std::uint64_t turn = inner().now_ms() + 5'000;
  clock->advance(5'000);
  convs.set_liveness("conv-1", "working");
  ASSERT_TRUE(wait_events<ev::ConversationSnapshot>("open-1", 3));  // open, first poll, the turn
  convs.add_message("conv-1", "assistant", "made a file");
  convs.set_liveness("conv-1", "idle");
  ASSERT_TRUE(wait_events<ev::ArtifactCreated>("open-1", 3));
  const auto requests = publisher->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].since_ms, 0u);
  EXPECT_EQ(requests[2].since_ms, turn);
  EXPECT_EQ(requests[2].local_session_id, "conv-1");
  EXPECT_EQ(requests[2].task_id, "open-1");
}

// A follower makes one offer covering its task since the record was created, and sends it before
// the completion report.
TEST_F(ConversationArtifactsTest, FollowerPublishesTheTurnOnceBeforeCompleting) {
  convs.set_sessions({{"conv-1", "Notes"}});
  convs.add_message("conv-1", "user", "hello");
  ASSERT_TRUE(dispatch(ev::ConversationContinue{"conv-1", "task-c", "go"}).ok());
  // The record's creation time is the lower bound of the follower's single offer.
  const std::uint64_t created = task_record("task-c")->created_at_ms;
  ASSERT_TRUE(wait_events<ev::TaskCompleted>("task-c"));
  const auto requests = publisher->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].since_ms, created);
  EXPECT_EQ(requests[0].task_id, "task-c");
  // The artifact reaches the phone before the report.
  std::vector<std::string> order;
  // Keeps only artifact and completion events, named by type through their variant index, to check
  // the order they were sent in.
  for (const auto& e : drain())
    if (std::holds_alternative<ev::ArtifactCreated>(e.payload) ||
        std::holds_alternative<ev::TaskCompleted>(e.payload))
      order.emplace_back(remote_protocol::remote_event_type_name(e.payload.index()));
  EXPECT_EQ(order, (std::vector<std::string>{"artifact.created", "task.completed"}));
}

}  // namespace
}  // namespace velmora::task_bridge::testing
