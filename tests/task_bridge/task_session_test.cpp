// A phone's task on the desktop: dispatch, admission, the runner and its
// local task session against the stand-in local agent server, the phone's
// answers and interrupts, prompt deadlines and the bounds on what the local
// server may make the desktop hold.
#include <gtest/gtest.h>

#include <future>

#include "bridge_fixture.hpp"
#include "velmora/local_agent/bounds.hpp"
#include "velmora/local_agent/local_event.hpp"
#include "velmora/outbox/desktop_events.hpp"
#include "velmora/task_bridge/derived_ids.hpp"

namespace velmora::task_bridge::testing {
namespace {

using Server = AgentServerStandin;
using namespace std::chrono_literals;

// The opening every task session needs: ready, then the task text.
Server::Script opening() { return {Server::ready(), Server::expect()}; }

Server::Script with_opening(std::initializer_list<Server::Step> steps) {
  auto script = opening();
  script.insert(script.end(), steps.begin(), steps.end());
  return script;
}

std::vector<std::string> types_of(const std::vector<remote_protocol::RemoteEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(remote_protocol::remote_event_type_name(e.payload.index()));
  return out;
}

class TaskSessionTest : public BridgeFixture {
 protected:
  bool runner_ended(const std::string& task_id, const std::string& session = "session-1") {
    return signal.wait_until([&] {
      auto it = tasks.find({session, task_id});
      return it == tasks.end() || !it->second->live();
    });
  }
};

TEST_F(TaskSessionTest, TaskStreamsTextAndToolsThenCompletes) {
  server.add_script(with_opening({
      Server::event("assistant_delta", R"({"text":"Hello "})"),
      Server::event("assistant_delta", R"({"text":"world"})"),
      Server::event("assistant_message", R"({"text":"Hello world"})"),
      Server::event("tool_proposed", R"({"name":"read file","arguments":{"z":1,"a":[true]}})"),
      Server::event("tool_started", R"({"name":"read file"})"),
      Server::event("tool_finished", R"({"name":"read file","status":"ok"})"),
      Server::event("tool_started", R"({"name":"write"})"),
      Server::event("tool_finished", R"({"name":"write","status":"OK"})"),
      Server::event("tool_finished", R"({"name":"never"})"),
      Server::event("something_new"),
      Server::event("turn_done"),
  }));
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "Summarise the notes"}).ok());
  ASSERT_TRUE(wait_for<ev::DeviceOnline>());
  ASSERT_TRUE(runner_ended("task-1"));

  const auto sessions = server.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].target,
            "/ws/session/" + derive_local_session_id(route, "session-1", "task-1") + "?agent=tamsel");
  EXPECT_EQ(sessions[0].subprotocol, "marrowgate, " + server.token());
  ASSERT_FALSE(sessions[0].received.empty());
  EXPECT_EQ(sessions[0].received[0], R"({"text":"Summarise the notes","type":"user_message"})");

  EXPECT_EQ(types_of(events),
            (std::vector<std::string>{"device.busy", "message.delta", "message.completed", "tool.started",
                                      "tool.completed", "tool.started", "tool.completed", "task.completed",
                                      "device.online"}));
  const std::string stream = derive_stream_id("task-1");
  EXPECT_EQ(std::get<ev::MessageDelta>(events[1].payload),
            (ev::MessageDelta{"task-1", stream, "Hello world"}));
  EXPECT_EQ(std::get<ev::ToolStarted>(events[3].payload),
            (ev::ToolStarted{"task-1", "call_1", "readfile", R"({"a":[true],"z":1})"}));
  EXPECT_EQ(std::get<ev::ToolCompleted>(events[4].payload),
            (ev::ToolCompleted{"task-1", "call_1", true, R"({"name":"read file","status":"ok"})"}));
  EXPECT_EQ(std::get<ev::ToolStarted>(events[5].payload),
            (ev::ToolStarted{"task-1", "call_2", "write", "{}"}));
  EXPECT_FALSE(std::get<ev::ToolCompleted>(events[6].payload).succeeded);  // "OK" is not "ok"
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].session_id, "session-1");
  EXPECT_EQ(events.front().session_id, "device");

  auto record = task_record("task-1");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->completed);
  EXPECT_EQ(record->local_session_id, derive_local_session_id(route, "session-1", "task-1"));

  // The same task.create again starts nothing: its record is completed.
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "Summarise the notes"}).ok());
  EXPECT_EQ(server.sessions().size(), 1u);
  EXPECT_TRUE(tasks.empty() || !tasks.begin()->second->live());
}

TEST_F(TaskSessionTest, ApprovalReachesTheServerOnceAndTheTaskCompletes) {
  server.add_script(with_opening({
      Server::event("tool_proposed", R"({"name":"shell","arguments":{"cmd":"ls"}})"),
      Server::event("permission_required", R"({"name":"shell","detail":"run ls"})"),
      Server::expect(),
      Server::event("tool_started", R"({"name":"shell"})"),
      Server::event("tool_finished", R"({"name":"shell","status":"ok"})"),
      Server::event("turn_done"),
  }));
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "list files"}).ok());
  ASSERT_TRUE(wait_for<ev::ApprovalRequired>());
  const auto required = drained_of<ev::ApprovalRequired>()[0];
  EXPECT_EQ(required.approval_id, derive_prompt_id("approval", "session-1", "task-1", 1, "call_1"));
  EXPECT_EQ(required.tool_name, "shell");
  EXPECT_EQ(required.summary, R"({"detail":"run ls","name":"shell"})");
  EXPECT_EQ(required.expires_at, static_cast<std::uint64_t>(clock->now_ms()) + 600'000);

  // A different approval id with a runner: the pending request does not match.
  EXPECT_EQ(dispatch(ev::ApprovalApproved{"task-1", "approval_other", "once"}).error(),
            "Remote approval does not match the pending request");
  EXPECT_EQ(dispatch(ev::ApprovalApproved{"task-1", required.approval_id, "deny"}).error(),
            "invalid Remote approval scope");
  ASSERT_TRUE(dispatch(ev::ApprovalApproved{"task-1", required.approval_id, "once"}).ok());
  ASSERT_TRUE(
      dispatch(ev::ApprovalApproved{"task-1", required.approval_id, "once"}).ok());  // consumed: no-op
  ASSERT_TRUE(wait_for<ev::TaskCompleted>());
  ASSERT_TRUE(runner_ended("task-1"));
  const auto received = server.sessions()[0].received;
  EXPECT_EQ(received, (std::vector<std::string>{R"({"text":"list files","type":"user_message"})",
                                                R"({"decision":"once","type":"approval"})"}));
  EXPECT_EQ(drained_of<ev::ToolStarted>()[0].call_id, "call_1");
}

TEST_F(TaskSessionTest, CancelInterruptsAndTheTaskReportsItself) {
  server.add_script(with_opening(
      {Server::expect(), Server::event("interrupted"), Server::event("error"), Server::event("turn_done")}));
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "long job"}).ok());
  ASSERT_TRUE(server.wait_until([&] { return server.received().size() == 1; }));
  ASSERT_TRUE(dispatch(ev::TaskCancel{"task-1"}).ok());
  ASSERT_TRUE(dispatch(ev::TaskCancel{"unknown"}).ok());
  ASSERT_TRUE(wait_for<ev::TaskFailed>());
  EXPECT_EQ(server.received()[1], R"({"type":"interrupt"})");
  EXPECT_EQ(drained_of<ev::TaskFailed>()[0],
            (ev::TaskFailed{"task-1", "task_cancelled", "The task was cancelled."}));
}

TEST_F(TaskSessionTest, FifthTaskIsRefusedUntilASlotFrees) {
  server.add_script(with_opening({Server::hold(), Server::event("turn_done")}));
  for (int i = 1; i <= 4; ++i)
    ASSERT_TRUE(dispatch(ev::TaskCreate{"task-" + std::to_string(i), "work"}).ok());
  ASSERT_TRUE(server.wait_until([&] { return server.received().size() == 4; }));
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-5", "work"}).ok());
  ASSERT_TRUE(wait_for<ev::TaskFailed>());
  EXPECT_EQ(
      drained_of<ev::TaskFailed>()[0],
      (ev::TaskFailed{"task-5", "desktop_busy", "The desktop is already running several remote tasks."}));
  EXPECT_FALSE(task_record("task-5"));
  // conversation.continue meets the same limit with its own code.
  ASSERT_TRUE(dispatch(ev::ConversationContinue{"remote_x", "task-6", "more"}).ok());
  ASSERT_TRUE(wait_for<ev::TaskFailed>(2));
  EXPECT_EQ(drained_of<ev::TaskFailed>()[1].error_code, "remote_capacity_reached");

  server.release();
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(runner_ended("task-" + std::to_string(i)));
  server.add_script(with_opening({Server::event("turn_done")}));
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-7", "work"}).ok());  // pruned at this dispatch
  ASSERT_TRUE(task_record("task-7"));
  ASSERT_TRUE(runner_ended("task-7"));
}

TEST_F(TaskSessionTest, QuestionThatExpiresIsAnsweredForThePhone) {
  server.add_script(with_opening({Server::event("question_requested", R"({"question":"Which?"})"),
                                  Server::expect(), Server::event("turn_done")}));
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "ask me"}).ok());
  ASSERT_TRUE(wait_for<ev::QuestionRequested>());
  const auto asked = drained_of<ev::QuestionRequested>()[0];
  EXPECT_EQ(asked.prompt_json, R"({"question":"Which?"})");
  EXPECT_EQ(asked.request_id, derive_prompt_id("question", "session-1", "task-1", 1, ""));
  clock->advance(600'000);  // the deadline itself counts as passed
  ASSERT_TRUE(wait_for<ev::TaskCompleted>());
  EXPECT_EQ(server.received()[1], R"({"answer":"","type":"question_response"})");
  auto record = task_record("task-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->consumed_interaction_ids, std::vector<std::string>{remote::derive_consumed_id(
                                                  "session-1", "task-1", "question", asked.request_id)});
  // The phone's late answer finds nothing pending.
  ASSERT_TRUE(dispatch(ev::QuestionResponded{"task-1", asked.request_id, "this one"}).ok());
  EXPECT_EQ(server.received().size(), 2u);
}

TEST_F(TaskSessionTest, InteractionAnswersTakeTheServersOwnRequest) {
  server.add_script(with_opening({
      Server::event("directory_requested", R"({"reason":"needs it","path":"/home/u/p","writable":true})"),
      Server::expect(),
      Server::event("plan_proposed", R"({"plan":"1. do"})"),
      Server::expect(),
      Server::event("turn_done"),
  }));
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "plan it"}).ok());
  ASSERT_TRUE(wait_for<ev::DirectoryRequested>());
  const auto dir = drained_of<ev::DirectoryRequested>()[0];
  EXPECT_EQ(dir.path, "/home/u/p");
  // An answer of the wrong kind is refused by the record: a directory is pending.
  EXPECT_EQ(dispatch(ev::PlanResponded{"task-1", dir.request_id, true, ""}).error(),
            "Remote interaction does not match the pending request");
  ASSERT_TRUE(dispatch(ev::DirectoryResponded{"task-1", dir.request_id, true}).ok());
  ASSERT_TRUE(wait_for<ev::PlanProposed>());
  const auto plan = drained_of<ev::PlanProposed>()[0];
  EXPECT_EQ(plan.request_id.size(), 27u);
  ASSERT_TRUE(dispatch(ev::PlanResponded{"task-1", plan.request_id, false, "shorter"}).ok());
  ASSERT_TRUE(wait_for<ev::TaskCompleted>());
  const auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1],
            R"({"granted":true,"path":"/home/u/p","type":"directory_response","writable":true})");
  EXPECT_EQ(received[2],
            R"({"approved":false,"feedback":"shorter","mode":"interactive","type":"plan_response"})");
}

// Text beyond one delta's bounds goes out in the next delta, not away.
TEST_F(TaskSessionTest, LongDeltaIsSplitWithoutLosingText) {
  const std::string letters(20'000, 'q');
  server.add_script(with_opening(
      {Server::event("assistant_delta", R"({"text":")" + letters + R"("})"), Server::event("turn_done")}));
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "write a lot"}).ok());
  ASSERT_TRUE(wait_for<ev::TaskCompleted>());
  const auto deltas = drained_of<ev::MessageDelta>();
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].delta.size(), 16'384u);
  EXPECT_EQ(deltas[0].delta + deltas[1].delta, letters);
}

// Streamed text waits for room in the route's window instead of filling it
// (each outgoing frame is saved with the whole window), and goes on as soon as
// the worker reports the window moved: the retry poll here is far too long to
// finish the task.
class HeldStreamTest : public BridgeFixture {
 protected:
  HeldStreamTest() : BridgeFixture(TaskBridgeTiming{.online_poll = std::chrono::seconds(60)}) {}
};

TEST_F(HeldStreamTest, StreamWaitsForRoomAndResumesWhenTheWindowMoves) {
  Server::Script script = opening();
  std::string text;
  for (char c = 'a'; c < 'm'; ++c) {
    const std::string chunk(8'192, c);
    text += chunk;
    script.push_back(Server::event("assistant_delta", R"({"text":")" + chunk + R"("})"));
  }
  script.push_back(Server::event("turn_done"));
  server.add_script(script);
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "stream"}).ok());
  auto pending = [&] { return outbox::pending_frame_count(inner(), route).value_or(0); };
  // The most deltas the window held at once.
  std::size_t most = 0;
  for (bool completed = false; !completed;) {
    ASSERT_TRUE(signal.wait_until([&] {
      auto record = task_record("task-1");
      return pending() >= 4 || (record && record->completed);
    })) << "the stream stalled";
    const std::size_t before = events.size();
    drain();  // accepted, as by the relay
    std::size_t deltas = 0;
    for (std::size_t i = before; i < events.size(); ++i) {
      deltas += std::holds_alternative<ev::MessageDelta>(events[i].payload) ? 1 : 0;
      completed = completed || std::holds_alternative<ev::TaskCompleted>(events[i].payload);
    }
    most = std::max(most, deltas);
    bridge->window_moved(route);
  }
  EXPECT_LE(most, 4u);
  std::string streamed;
  for (const auto& delta : drained_of<ev::MessageDelta>()) streamed += delta.delta;
  EXPECT_EQ(streamed, text);
}

// A cancel that comes while streamed text is held reaches the local server at
// once: the worker, dispatching it, cannot move the window meanwhile. The held
// text still goes out once the window moves, then the task ends cancelled.
TEST_F(HeldStreamTest, CancelWhileTextIsHeldReachesTheServerAtOnce) {
  // The window is full before the task starts: its first delta is held.
  for (int i = 0; i < 4; ++i) {
    auto presence = outbox::new_device_presence_event(inner(), ev::DeviceOnline{});
    ASSERT_TRUE(presence.ok());
    ASSERT_TRUE(bridge->queue_remote_event(context(), std::move(*presence)).ok());
  }
  // The deltas are on their way before the task text is read, so they are
  // ahead of the cancel in the session's input.
  Server::Script script = {Server::ready()};
  std::string text;
  for (char c = 'a'; c < 'g'; ++c) {
    const std::string chunk(8'192, c);
    text += chunk;
    script.push_back(Server::event("assistant_delta", R"({"text":")" + chunk + R"("})"));
  }
  for (auto step :
       {Server::expect(), Server::expect(), Server::event("interrupted"), Server::event("turn_done")})
    script.push_back(step);
  server.add_script(script);
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "stream"}).ok());
  ASSERT_TRUE(server.wait_until([&] { return server.received().size() == 1; }));

  ASSERT_TRUE(dispatch(ev::TaskCancel{"task-1"}).ok());
  ASSERT_TRUE(server.wait_until([&] { return server.received().size() == 2; }))
      << "the interrupt waited behind the held text";
  EXPECT_EQ(server.received()[1], R"({"type":"interrupt"})");
  EXPECT_EQ(outbox::pending_frame_count(inner(), route).value_or(0), 5u);  // no delta went out meanwhile

  // Each check takes what was sealed and reports the window moved, as the worker does.
  ASSERT_TRUE(signal.wait_until([&] {
    drain();
    bridge->window_moved(route);
    return !drained_of<ev::TaskFailed>().empty();
  }));
  EXPECT_EQ(drained_of<ev::TaskFailed>()[0],
            (ev::TaskFailed{"task-1", "task_cancelled", "The task was cancelled."}));
  std::string streamed;
  for (const auto& delta : drained_of<ev::MessageDelta>()) streamed += delta.delta;
  EXPECT_EQ(streamed, text);
}

// A task's command channel closing ends every wait on it at once: a sender
// waiting for room hears the channel closed, and the replies of the commands
// still queued read as dropped instead of running out their deadlines.
TEST_F(TaskSessionTest, ClosingTheCommandChannelEndsEveryWaitOnIt) {
  // Commands are taken only once the session is ready: this one never is.
  server.add_script({Server::hold(), Server::Step{Server::Step::Kind::drop, {}}});
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "x"}).ok());
  const std::shared_ptr<TaskCommandSender> sender = tasks.at({"session-1", "task-1"});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<std::future<Status>> replies;
  for (int i = 0; i < 8; ++i) {
    TaskCommand command{TaskCommand::Approval{"approval-" + std::to_string(i), "once"}, {}};
    replies.push_back(command.reply.get_future());
    ASSERT_EQ(sender->put(std::move(command), deadline), TaskCommandSender::Put::sent);
  }
  auto ninth = std::async(std::launch::async, [&] {
    return sender->put(TaskCommand{TaskCommand::Interrupt{}, {}}, deadline);
  });
  server.release();  // the server drops the connection: the task fails and closes its channel

  ASSERT_EQ(ninth.wait_for(30s), std::future_status::ready) << "the waiting sender was not woken";
  EXPECT_EQ(ninth.get(), TaskCommandSender::Put::closed);
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready) << "a queued command was kept";
    EXPECT_THROW(reply.get(), std::future_error);
  }
  EXPECT_EQ(sender->interrupt(REMOTE_INTERRUPT_TIMEOUT).error(), "Remote task is not active");
}

// A local server that proposes tools without end cannot grow the desktop's
// memory without end: the oldest proposals give way.
TEST_F(TaskSessionTest, ToolQueuesAreBounded) {
  Server::Script script = opening();
  for (std::size_t i = 0; i < MAX_OPEN_TOOL_CALLS + 10; ++i)
    script.push_back(Server::event("tool_proposed", R"({"name":"t","arguments":)" + std::to_string(i) + "}"));
  script.push_back(Server::event("tool_started", R"({"name":"t"})"));
  script.push_back(Server::event("turn_done"));
  server.add_script(script);
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "tools"}).ok());
  ASSERT_TRUE(wait_for<ev::TaskCompleted>());
  const auto started = drained_of<ev::ToolStarted>();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].call_id, "call_11");
  EXPECT_EQ(started[0].input_json, "10");
}

// Large events from the local server: a proposal is stored as the event will
// carry it, and texts read ahead while the session is held up stay within a
// bound in bytes, not only in number.
TEST_F(TaskSessionTest, LargeLocalEventsAreHeldWithinBounds) {
  const std::string large = R"({"blob":")" + std::string(6'000'000, 'x') + R"("})";
  Server::Script script = opening();
  for (int i = 0; i < 4; ++i)
    script.push_back(Server::event("tool_proposed", R"({"name":"t","arguments":)" + large + "}"));
  script.push_back(Server::event("assistant_message", R"({"text":"held"})"));
  for (int i = 0; i < 4; ++i) script.push_back(Server::event("something_new", large));
  script.push_back(Server::event("turn_done"));
  server.add_script(script);

  // Some 50 MB go through the session: about 2 s of CPU and a thousand
  // hand-overs between the server's and the session's threads, each of which
  // waits for a core on a loaded machine (over 30 s seen). The waits end as
  // soon as their event comes; one bound for both, under the test's time
  // limit, only has to catch a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };

  // Offline, the session waits to send its message while the server goes on.
  remote::set_route_online(inner(), route, false, app);
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "large"}).ok());
  ASSERT_TRUE(signal.wait_until(
      [&] {
        const auto load = peak();
        return load.reader_waiting || load.queued_bytes > local_agent::LOCAL_EVENT_MAX_BYTES;
      },
      left()));
  remote::set_route_online(inner(), route, true, app);
  ASSERT_TRUE(wait_for<ev::TaskCompleted>(1, left()));
  const auto load = peak();
  EXPECT_GE(load.queued_bytes, large.size());
  EXPECT_LE(load.queued_bytes, local_agent::LOCAL_EVENT_MAX_BYTES);
  EXPECT_LE(load.proposed_bytes, 4 * local_agent::TRUNCATED_TOOL_JSON.size());
}

// The session's failures: each ends the task with the same safe report.
TEST_F(TaskSessionTest, SessionFailuresReportTheTaskFailed) {
  const std::vector<Server::Script> scripts = {
      {Server::event("not_ready")},
      {Server::send("not json")},
      {Server::Step{Server::Step::Kind::send_binary, "x"}},
      {Server::Step{Server::Step::Kind::drop, {}}},
      with_opening({Server::send(R"({"type":7})")}),
      with_opening({Server::event("plan_proposed", R"({"plan":""})")}),
      with_opening({Server::Step{Server::Step::Kind::close, {}}}),
  };
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    server.add_script(scripts[i]);
    const std::string task = "task-" + std::to_string(i);
    ASSERT_TRUE(dispatch(ev::TaskCreate{task, "x"}).ok());
    ASSERT_TRUE(runner_ended(task)) << i;
    auto failed = drained_of<ev::TaskFailed>();
    ASSERT_EQ(failed.size(), i + 1) << i;
    EXPECT_EQ(failed.back(),
              (ev::TaskFailed{task, "local_runtime_failed", "The desktop task could not continue."}))
        << i;
  }
}

// The ready event is read as every other local event: a repeated key counts
// once, with its later value.
TEST_F(TaskSessionTest, ReadyEventTakesTheLaterValueOfARepeatedKey) {
  server.add_script({Server::send(R"({"type":"starting","type":"ready","data":{}})"), Server::expect(),
                     Server::event("turn_done")});
  server.add_script({Server::send(R"({"type":"ready","type":"starting"})")});
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "x"}).ok());
  ASSERT_TRUE(wait_for<ev::TaskCompleted>());
  ASSERT_TRUE(runner_ended("task-1"));
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-2", "x"}).ok());
  ASSERT_TRUE(runner_ended("task-2"));
  EXPECT_EQ(drained_of<ev::TaskFailed>(),
            (std::vector<ev::TaskFailed>{
                {"task-2", "local_runtime_failed", "The desktop task could not continue."}}));
  EXPECT_EQ(drained_of<ev::TaskCompleted>(), (std::vector<ev::TaskCompleted>{{"task-1"}}));
}

TEST_F(TaskSessionTest, ConversationCreateAnnouncesItsDerivedConversation) {
  server.add_script(with_opening({Server::event("turn_done")}));
  ASSERT_TRUE(dispatch(ev::ConversationCreate{"req-1", "task-1", "hello"}).ok());
  ASSERT_TRUE(wait_for<ev::TaskCompleted>());
  const std::string local = derive_local_session_id(route, "session-1", "task-1");
  EXPECT_EQ(drained_of<ev::ConversationCreated>()[0], (ev::ConversationCreated{"req-1", "task-1", local}));
  EXPECT_EQ(server.sessions()[0].target, "/ws/session/" + local + "?agent=tamsel");
  ASSERT_TRUE(runner_ended("task-1"));
  // Repeated after completion: announced again, no second run.
  ASSERT_TRUE(dispatch(ev::ConversationCreate{"req-1", "task-1", "hello"}).ok());
  EXPECT_EQ(drained_of<ev::ConversationCreated>().size(), 2u);
  EXPECT_EQ(server.sessions().size(), 1u);
}

// Until the conversation work lands, its requests get their failure answers.
TEST_F(TaskSessionTest, ConversationRequestsAnswerWithTheirFailures) {
  ASSERT_TRUE(dispatch(ev::ConversationListRequest{"req-1", ""}).ok());
  ASSERT_TRUE(dispatch(ev::ConversationOpen{"req-2", "remote_abc", ""}).ok());
  ASSERT_TRUE(dispatch(ev::ConversationContinue{"remote_abc", "task-9", "more"}).ok());
  // Answered off the route's loop, in the order asked.
  ASSERT_TRUE(signal.wait_until([&] { return drain().size() >= 3; }));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ev::ConversationListFailed>(events[0].payload),
            (ev::ConversationListFailed{"req-1", "conversation_list_unavailable"}));
  EXPECT_EQ(std::get<ev::ConversationUnavailable>(events[1].payload),
            (ev::ConversationUnavailable{"req-2", "remote_abc", "conversation_not_found", true}));
  EXPECT_EQ(std::get<ev::TaskFailed>(events[2].payload),
            (ev::TaskFailed{"task-9", "conversation_continue_failed",
                            "The desktop conversation could not be continued."}));
  EXPECT_TRUE(eventually([&] {
    auto record = task_record("task-9");
    return record && record->completed;
  }));
  for (const auto& [key, sender] : tasks) EXPECT_FALSE(sender->live()) << key.second;
}

TEST_F(TaskSessionTest, DispatchRefusesWhatThePhoneMayNotSend) {
  const std::vector<remote_protocol::RemoteEventPayload> refused = {
      ev::MessageDelta{"t", "s", "d"}, ev::TaskCompleted{"t"}, ev::ConversationCreated{"r", "t", "c"},
      ev::DeviceRevoked{"desktop", b64(std::string(16, 'k'))},
      ev::DeviceRevoked{"mobile", b64(std::string(16, 'z'))}};
  for (const auto& payload : refused)
    EXPECT_EQ(dispatch(payload).error(), "Remote event is not accepted by desktop") << payload.index();

  ASSERT_TRUE(dispatch(ev::DeviceBusy{}).ok());
  EXPECT_TRUE(remote::is_route_online(inner(), route));
  ASSERT_TRUE(dispatch(ev::DeviceRevoked{"mobile", b64(std::string(16, 'k'))}).ok());
  EXPECT_FALSE(remote::is_route_online(inner(), route));
  ASSERT_TRUE(dispatch(ev::DeviceOnline{}).ok());
  EXPECT_TRUE(remote::is_route_online(inner(), route));
  ASSERT_TRUE(dispatch(ev::DeviceMetadata{"My Phone", "ios", "2.0"}).ok());
  EXPECT_EQ(remote::get_device(inner(), route)->name, "My Phone");
}

// A report no retry can send ends the runner, so its slot is not kept for ever.
TEST_F(TaskSessionTest, RunnerEndsWhenItsReportCanNeverBeSent) {
  server.add_script(
      with_opening({Server::event("assistant_message", R"({"text":"hi"})"), Server::event("turn_done")}));
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "x"}).ok());
  ASSERT_TRUE(server.wait_until([&] { return server.received().size() == 1; }));
  ASSERT_TRUE(inner()
                  .update<void>([&](remote::PersistedRemoteState& s) -> Status {
                    s.devices[0].next_outgoing_sequence = UINT64_MAX;
                    return success();
                  })
                  .ok());
  ASSERT_TRUE(runner_ended("task-1"));
}

// A local server that takes the connection but never answers the upgrade.
class SilentServerTest : public BridgeFixture {
 protected:
  SilentServerTest() : BridgeFixture(timing()) {}
  static TaskBridgeTiming timing() {
    TaskBridgeTiming t;
    t.connect_timeout = 300ms;
    return t;
  }
};

TEST_F(SilentServerTest, UnansweredUpgradeEndsTheTask) {
  server.set_upgrade(Server::Upgrade::silent);
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "x"}).ok());
  ASSERT_TRUE(wait_for<ev::TaskFailed>());
  EXPECT_EQ(drained_of<ev::TaskFailed>()[0].error_code, "local_runtime_failed");
}

TEST_F(TaskSessionTest, RestartReportsOpenTasksOnceWithAStableId) {
  for (const std::string task : {"a", "b"})
    ASSERT_TRUE(remote::insert_remote_task(inner(), route, "session-1", task, "local").ok());
  ASSERT_TRUE(remote::complete_remote_task(inner(), route, "session-1", "b").ok());
  auto collected = bridge->collect_route_tasks(route);
  ASSERT_EQ(collected, (std::vector<RestartTask>{{"a", "session-1"}}));
  std::deque<RestartTask> list(collected.begin(), collected.end());
  ASSERT_TRUE(bridge->fail_tasks_after_restart(route, list).ok());
  EXPECT_TRUE(list.empty());
  drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, derive_stable_event_id("desktop-restarted", route, "session-1", "a"));
  EXPECT_EQ(std::get<ev::TaskFailed>(events[0].payload),
            (ev::TaskFailed{"a", "desktop_restarted", "The desktop restarted. Please retry the task."}));
  std::deque<RestartTask> again{{"a", "session-1"}};
  ASSERT_TRUE(bridge->fail_tasks_after_restart(route, again).ok());
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_TRUE(task_record("a")->completed);
}

// The restart report completes a record whose runner still lives; a prompt
// the local server raises afterwards is neither recorded nor sent, and the
// runner ends without a second report.
TEST_F(TaskSessionTest, APromptAfterTheRestartReportEndsTheRunnerQuietly) {
  server.add_script(with_opening(
      {Server::hold(), Server::event("permission_required", R"({"name":"shell"})"), Server::expect()}));
  ASSERT_TRUE(dispatch(ev::TaskCreate{"task-1", "list files"}).ok());
  ASSERT_TRUE(server.wait_until([&] { return server.received().size() == 1; }));
  std::deque<RestartTask> open{{"task-1", "session-1"}};
  ASSERT_TRUE(bridge->fail_tasks_after_restart(route, open).ok());
  server.release();
  ASSERT_TRUE(server.wait_until([&] { return server.sessions()[0].ended; }));
  ASSERT_TRUE(wait_for<ev::DeviceOnline>());
  auto record = task_record("task-1");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->completed);
  EXPECT_FALSE(record->pending_approval_id || record->pending_interaction_id);
  EXPECT_TRUE(drained_of<ev::ApprovalRequired>().empty());
  const auto failed = drained_of<ev::TaskFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error_code, "desktop_restarted");
}

// A desktop killed right after a task's final report was saved finds the
// task's record closed in that same save, so the next start does not report
// the finished task interrupted as well.
TEST_F(TaskSessionTest, TheSaveThatQueuesATasksEndClosesItsRecord) {
  const std::vector<Server::Script> scripts = {
      with_opening({Server::event("turn_done")}),                          // task.completed
      with_opening({Server::event("error"), Server::event("turn_done")}),  // task.failed
      {Server::event("not_ready")},                                        // the runner's own report
  };
  const auto probe = remote::make_file_state_store(folder / "remote.json");
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const std::string task = "task-" + std::to_string(i);
    // The file as the save that first holds the task's end wrote it.
    std::mutex mutex;
    std::optional<remote::PersistedRemoteState> at_end;
    store->on_save([&](const remote::PersistedRemoteState& state) {
      for (const auto& device : state.devices)
        for (const auto& frame : device.pending) {
          auto event = plain_event(frame.raw);
          if (!event) continue;
          const auto* done = std::get_if<ev::TaskCompleted>(&event->payload);
          const auto* failed = std::get_if<ev::TaskFailed>(&event->payload);
          if (!(done && done->task_id == task) && !(failed && failed->task_id == task)) continue;
          std::lock_guard lock(mutex);
          if (at_end) return;
          auto written = probe->load_remote_state_file();
          ASSERT_TRUE(written && *written) << i;
          at_end = std::move(**written);
          return;
        }
    });
    server.add_script(scripts[i]);
    ASSERT_TRUE(dispatch(ev::TaskCreate{task, "x"}).ok());
    ASSERT_TRUE(runner_ended(task)) << i;
    store->on_save(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(at_end) << i;
    auto record = std::find_if(at_end->tasks.begin(), at_end->tasks.end(),
                               [&](const remote::PersistedRemoteTask& t) { return t.task_id == task; });
    ASSERT_NE(record, at_end->tasks.end()) << i;
    EXPECT_TRUE(record->completed) << i;
    // Started again from that file, the desktop has nothing to report.
    ASSERT_TRUE(inner()
                    .update<void>([&](remote::PersistedRemoteState& s) -> Status {
                      s = *at_end;
                      return success();
                    })
                    .ok());
    EXPECT_EQ(bridge->collect_route_tasks(route), std::vector<RestartTask>{}) << i;
  }
}

// The restart report and the record it closes, its pending prompt retired,
// are one save: a desktop killed right after it does not report again.
TEST_F(TaskSessionTest, TheSaveThatQueuesARestartReportClosesItsRecord) {
  ASSERT_TRUE(remote::insert_remote_task(inner(), route, "session-1", "a", "local").ok());
  ASSERT_TRUE(inner()
                  .update<void>([&](remote::PersistedRemoteState& s) -> Status {
                    s.tasks.back().pending_approval_id = "approval-1";
                    return success();
                  })
                  .ok());
  std::vector<remote::PersistedRemoteState> saves;  // those whose window holds the report
  store->on_save([&](const remote::PersistedRemoteState& state) {
    for (const auto& frame : state.devices[0].pending)
      if (auto event = plain_event(frame.raw);
          event && std::holds_alternative<ev::TaskFailed>(event->payload))
        return saves.push_back(state);
  });
  std::deque<RestartTask> open{{"a", "session-1"}};
  ASSERT_TRUE(bridge->fail_tasks_after_restart(route, open).ok());
  store->on_save(nullptr);
  ASSERT_FALSE(saves.empty());
  const remote::PersistedRemoteTask& record = saves.front().tasks.back();
  EXPECT_TRUE(record.completed);
  EXPECT_FALSE(record.pending_approval_id);
  EXPECT_EQ(record.consumed_approval_ids,
            std::vector<std::string>{remote::derive_consumed_id("session-1", "a", "approval", "approval-1")});
}

// Offers one artifact per finished task, due an hour after the Remote
// state's time of publication, and rings once it has.
class HourArtifact final : public ArtifactPublisher {
 public:
  HourArtifact(std::shared_ptr<ManualClock> clock, Signal& signal)
      : clock_(std::move(clock)), signal_(signal) {}
  std::vector<ev::ArtifactCreated> publish(const ArtifactRequest& request) override {
    std::vector<ev::ArtifactCreated> made{{request.task_id, "art-1", "a.txt", "text/plain", 5,
                                           std::string(43, 'A'),
                                           std::string(remote_protocol::ARTIFACT_UPLOAD_URL),
                                           static_cast<std::uint64_t>(clock_->now_ms()) + 3'600'000}};
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(request.task_id);
    }
    signal_.ring();
    return made;
  }
  bool asked(const std::string& task_id) {
    std::lock_guard lock(mutex_);
    return std::find(asked_.begin(), asked_.end(), task_id) != asked_.end();
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  Signal& signal_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

class StaleEventTest : public BridgeFixture {
 protected:
  StaleEventTest() {
    TaskBridgeParts parts;
    parts.seal = plain_sealer();
    parts.timing.online_poll = 20ms;
    parts.artifacts = publisher;
    bridge = make_remote_task_bridge(service->inner(), app, runtime, parts);
  }
  std::shared_ptr<HourArtifact> publisher = std::make_shared<HourArtifact>(clock, signal);
};

std::string task_of(const remote_protocol::RemoteEvent& e) {
  return std::visit(
      [](const auto& p) -> std::string {
        if constexpr (requires { p.task_id; }) return p.task_id;
        return {};
      },
      e.payload);
}

// A prompt or an artifact made while the phone is away, whose own deadline
// passes before it returns, is dropped; the task still reports how it ended.
TEST_F(StaleEventTest, EventsThatExpiredWhileThePhoneWasAwayAreDropped) {
  struct Case {
    std::string task;
    Server::Script script;
    std::function<bool()> made;  // the event exists, waiting for the phone
    std::int64_t lifetime_ms;
    std::size_t type_index;  // of the event to be dropped
  };
  const std::vector<Case> cases = {
      {"task-q",
       with_opening({Server::event("question_requested", R"({"question":"Which?"})"), Server::expect(),
                     Server::event("turn_done")}),
       [&] {
         auto record = task_record("task-q");
         return record && record->pending_interaction_id.has_value();
       },
       600'000, remote_protocol::RemoteEventPayload(ev::QuestionRequested{}).index()},
      {"task-a", with_opening({Server::event("turn_done")}), [&] { return publisher->asked("task-a"); },
       3'600'000, remote_protocol::RemoteEventPayload(ev::ArtifactCreated{}).index()},
  };
  for (const auto& c : cases) {
    remote::set_route_online(inner(), route, false, app);
    server.add_script(c.script);
    ASSERT_TRUE(dispatch(ev::TaskCreate{c.task, "x"}).ok()) << c.task;
    ASSERT_TRUE(signal.wait_until(c.made)) << c.task;
    clock->advance(c.lifetime_ms);  // the deadline itself counts as passed
    remote::set_route_online(inner(), route, true, app);
    ASSERT_TRUE(signal.wait_until([&] {
      for (const auto& e : drain())
        if (task_of(e) == c.task && (std::holds_alternative<ev::TaskCompleted>(e.payload) ||
                                     std::holds_alternative<ev::TaskFailed>(e.payload)))
          return true;
      return false;
    })) << c.task;
    for (const auto& e : events) {
      if (task_of(e) != c.task) continue;
      EXPECT_NE(e.payload.index(), c.type_index) << c.task << ": the expired event was sent";
      EXPECT_FALSE(std::holds_alternative<ev::TaskFailed>(e.payload)) << c.task;
    }
  }
  // The expired question was answered for the phone, as its deadline says.
  ASSERT_GE(server.received().size(), 2u);
  EXPECT_EQ(server.received()[1], R"({"answer":"","type":"question_response"})");
}

TEST_F(TaskSessionTest, MetadataIsSentOnceUntilItChanges) {
  ASSERT_TRUE(bridge->queue_local_metadata(context()).ok());
  ASSERT_TRUE(bridge->queue_local_metadata(context()).ok());
  EXPECT_EQ(drained_of<ev::DeviceMetadata>(),
            (std::vector<ev::DeviceMetadata>{{"Test PC", "windows", "0.1.15"}}));
}

}  // namespace
}  // namespace velmora::task_bridge::testing
