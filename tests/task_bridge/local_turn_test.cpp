// The local task turn on its own: the local agent server's events in, the
// Remote payloads, prompt records and replies out, with the time passed in.
// The session around it (socket, timers, route) is in task_session_test.
#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

#include "local_turn.hpp"
#include "velmora/task_bridge/derived_ids.hpp"
#include "velmora/task_bridge/remote_task_bridge.hpp"

namespace velmora::task_bridge::detail {

// Failure output: each action with its payload's type and fields.
namespace turn {
// gtest finds these through argument lookup in turn, so a mismatched TurnActions list prints each
// action readably. An Emit prints its payload type's static type name, then every element of the
// payload's fields() tuple.
void PrintTo(const Emit& emit, std::ostream* os) {
  std::visit(
      [&](const auto& payload) {
        *os << "emit " << std::decay_t<decltype(payload)>::type << "(";
        // A comma fold over the tuple's elements prints each field through gtest's own printer,
        // followed by a space.
        std::apply([&](const auto&... field) { ((*os << ::testing::PrintToString(field) << " "), ...); },
                   payload.fields());
        *os << ")";
      },
      emit.payload);
}
// Shows every prompt field the tests compare, so a wrong expiry, path or writable flag is visible
// in a failure.
void PrintTo(const Record& record, std::ostream* os) {
  *os << "record " << prompt_kind_name(record.prompt.kind) << " " << record.prompt.id << " "
      << record.prompt.expires_at_ms << " " << record.prompt.path << " " << record.prompt.writable;
}
void PrintTo(const PublishArtifacts&, std::ostream* os) { *os << "publish artifacts"; }
void PrintTo(const End&, std::ostream* os) { *os << "end"; }
void PrintTo(const Fail& f, std::ostream* os) {
  *os << "fail " << f.error.message << " (kind " << static_cast<int>(f.error.kind) << ")";
}
}  // namespace turn

namespace {

namespace ev = remote_protocol::event;
using local_agent::read_task_event;
using namespace std::chrono_literals;
using remote::PromptKind;
using Clock = LocalTurn::Clock;

const std::string kTask = "task-1";
const std::string kSession = "session-1";
// Wall time in milliseconds handed to on_event, and prompts are expected to expire 600,000 ms
// after it, at 1,600,000.
constexpr std::uint64_t kNow = 1'000'000;
constexpr std::uint64_t kExpires = kNow + 600'000;
const std::string kStream = derive_stream_id(kTask);
// Monotonic start of the turn, from which flush deadlines count, and make_turn's 750 ms flush
// period is measured against it.
const Clock::time_point kStart = Clock::time_point{} + 1h;

// Builds one server event line as JSON. Type and data are inserted verbatim, so data must already
// be JSON, and empty data leaves the data member out.
std::string event(const std::string& type, const std::string& data = "") {
  return R"({"type":")" + type + '"' + (data.empty() ? "" : R"(,"data":)" + data) + "}";
}
// The text goes inside quotes without escaping, so callers pass only text that needs none.
std::string delta(const std::string& text) {
  return event("assistant_delta", R"({"text":")" + text + R"("})");
}

TurnAction emit(remote_protocol::RemoteEventPayload payload) { return turn::Emit{std::move(payload)}; }
// Every expected prompt record carries kExpires, which matches the kNow that feed passes to
// on_event.
TurnAction record(PromptKind kind, std::string id, std::string path = {}, bool writable = false) {
  return turn::Record{PromptRecord{kind, std::move(id), kExpires, std::move(path), writable}};
}
// Prompt ids derive from the test's session and task, the per-kind counter and, for approvals, the
// tool call.
std::string prompt_id(std::string_view kind, std::uint64_t counter, std::string_view call = "") {
  return derive_prompt_id(kind, kSession, kTask, counter, call);
}

LocalTurn make_turn() { return LocalTurn(kTask, kSession, 750ms, kStart); }

// What a session performs, without I/O: every prompt's record is taken.
TurnActions feed(LocalTurn& local, const std::vector<std::string>& texts) {
  TurnActions all;
  for (const auto& text : texts) {
    auto read = read_task_event(text);
    EXPECT_TRUE(read.ok()) << text;
    // A line that fails to parse fails the test and is skipped, so the later lines still run.
    if (!read) continue;
    for (auto& action : local.on_event(std::move(*read), kNow)) {
      // Each record is acknowledged at once, as a session does after storing the prompt, which is
      // what lets later answers in a test match it. The action itself still goes into the result.
      if (auto* r = std::get_if<turn::Record>(&action)) local.prompt_recorded(r->prompt);
      all.push_back(std::move(action));
    }
  }
  return all;
}

TEST(LocalTurn, EventsBecomePayloadsAndPromptRecords) {
  struct Case {
    std::string name;
    // The end cases show that turn_done sends held text first, then artifacts, completion and End,
    // and that once the turn has ended or failed, later events yield nothing.
    std::vector<std::string> events;
    // The whole ordered list the turn yields is compared in one step, so each Record must come
    // before the Emit of its prompt.
    TurnActions expected;
  };
  // 20,000 bytes exceed one delta's 16,384-byte bound, so they leave as 16,384 and then 3,616.
  const std::string q(20'000, 'q');
  // 8,191 bytes plus "b" reach 8,192 and are sent at once, without waiting for the flush timer.
  const std::string a(8'191, 'a');
  // In the tool cases, names lose their spaces, arguments are rewritten with sorted keys and
  // default to {}, and only status "ok" in that exact case counts as success. Call ids run call_1,
  // call_2 in proposal order, and a finish with no open call emits nothing. Question, directory
  // and plan prompts take counters 1, 2 and 3 even after a tool proposal, while each approval's id
  // shown uses its call's number.
  const std::vector<Case> cases = {
      {"held text goes out before the next event; empty texts are nothing",
       {delta("Hello "), delta(""), delta("world"), event("assistant_message", R"({"text":"Hello world"})"),
        event("assistant_message", R"({"text":""})")},
       {emit(ev::MessageDelta{kTask, kStream, "Hello world"}),
        emit(ev::MessageCompleted{kTask, kStream, "Hello world"})}},
      {"an event of no meaning still sends the held text",
       {delta("x"), event("something_new")},
       {emit(ev::MessageDelta{kTask, kStream, "x"})}},
      {"8,192 held bytes go at once",
       {delta(a), delta("b")},
       {emit(ev::MessageDelta{kTask, kStream, a + "b"})}},
      {"text past one delta's bound goes in the next",
       {delta(q)},
       {emit(ev::MessageDelta{kTask, kStream, q.substr(0, 16'384)}),
        emit(ev::MessageDelta{kTask, kStream, q.substr(16'384)})}},
      {"tools pair by name, a proposal first",
       {event("tool_proposed", R"({"name":"read file","arguments":{"z":1,"a":[true]}})"),
        event("tool_started", R"({"name":"read file"})"),
        event("tool_finished", R"({"name":"read file","status":"ok"})"),
        event("tool_started", R"({"name":"write"})"),
        event("tool_finished", R"({"name":"write","status":"OK"})"),
        event("tool_finished", R"({"name":"never"})")},
       {emit(ev::ToolStarted{kTask, "call_1", "readfile", R"({"a":[true],"z":1})"}),
        emit(ev::ToolCompleted{kTask, "call_1", true, R"({"name":"read file","status":"ok"})"}),
        emit(ev::ToolStarted{kTask, "call_2", "write", "{}"}),
        emit(ev::ToolCompleted{kTask, "call_2", false, R"({"name":"write","status":"OK"})"})}},
      {"a tool that finishes unstarted closes its proposal",
       {event("tool_proposed", R"({"name":"x","arguments":1})"), event("tool_finished", R"({"name":"x"})")},
       {emit(ev::ToolCompleted{kTask, "call_1", false, R"({"name":"x"})"})}},
      {"an approval takes its tool's latest proposal and is recorded before it is sent",
       {event("tool_proposed", R"({"name":"shell"})"), event("tool_proposed", R"({"name":"shell"})"),
        event("permission_required", R"({"name":"shell","detail":"run ls"})")},
       {record(PromptKind::approval, prompt_id("approval", 2, "call_2")),
        emit(ev::ApprovalRequired{kTask, prompt_id("approval", 2, "call_2"), "shell",
                                  R"({"detail":"run ls","name":"shell"})", kExpires})}},
      {"an approval without a proposal opens a call",
       {event("permission_required", R"({"name":"sh ell"})")},
       {record(PromptKind::approval, prompt_id("approval", 1, "call_1")),
        emit(ev::ApprovalRequired{kTask, prompt_id("approval", 1, "call_1"), "shell", R"({"name":"sh ell"})",
                                  kExpires})}},
      {"interactions are counted apart from tools and recorded before they are sent",
       {event("tool_proposed", R"({"name":"t"})"), event("question_requested", R"({"question":"Which?"})"),
        event("directory_requested", R"({"reason":"needs it","path":"/home/u/p","writable":true})"),
        event("plan_proposed", R"({"plan":"1. do"})")},
       {record(PromptKind::question, prompt_id("question", 1)),
        emit(ev::QuestionRequested{kTask, prompt_id("question", 1), R"({"question":"Which?"})", kExpires}),
        record(PromptKind::directory, prompt_id("directory", 2), "/home/u/p", true),
        emit(ev::DirectoryRequested{kTask, prompt_id("directory", 2), "needs it", "/home/u/p", true,
                                    kExpires}),
        record(PromptKind::plan, prompt_id("plan", 3)),
        emit(ev::PlanProposed{kTask, prompt_id("plan", 3), "1. do", kExpires})}},
      {"a question without data asks with an empty object",
       {event("question_requested")},
       {record(PromptKind::question, prompt_id("question", 1)),
        emit(ev::QuestionRequested{kTask, prompt_id("question", 1), "{}", kExpires})}},
      {"an empty plan fails the turn after the held text",
       {delta("a"), event("plan_proposed", R"({"plan":""})")},
       {emit(ev::MessageDelta{kTask, kStream, "a"}),
        turn::Fail{fail("local sidecar proposed an empty plan")}}},
      {"a directory path with a zero byte fails the turn",
       {event("directory_requested", R"({"reason":"r","path":"/a\u0000b"})")},
       {turn::Fail{fail("invalid local directory path", ErrorKind::invalid)}}},
      {"a turn done publishes its artifacts, then completes",
       {delta("bye"), event("turn_done")},
       {emit(ev::MessageDelta{kTask, kStream, "bye"}), turn::PublishArtifacts{},
        emit(ev::TaskCompleted{kTask}), turn::End{}}},
      {"the first failure names the end",
       {event("interrupted"), event("error"), event("turn_done")},
       {emit(ev::TaskFailed{kTask, "task_cancelled", "The task was cancelled."}), turn::End{}}},
      {"a refused input fails the task",
       {event("input_rejected"), event("interrupted"), event("turn_done")},
       {emit(ev::TaskFailed{kTask, "local_runtime_failed", "The desktop task failed."}), turn::End{}}},
  };
  // A fresh turn for each case, so call and prompt counters and held text start empty every time.
  for (const auto& c : cases) {
    LocalTurn local = make_turn();
    EXPECT_EQ(feed(local, c.events), c.expected) << c.name;
  }
}

TEST(LocalTurn, HeldTextWaitsForTheFlushPeriodOnceEnoughIsHeld) {
  LocalTurn local = make_turn();
  const std::string some(511, 's');
  // 511 held bytes stay below the amount that arms the flush timer.
  EXPECT_TRUE(feed(local, {delta(some)}).empty());
  EXPECT_EQ(local.flush_due(), std::nullopt);  // too little held: no timer
  // Even an hour on, nothing goes out, and the flush base stays at kStart, as the next deadline
  // shows.
  EXPECT_TRUE(local.on_time(kStart + 1h).empty());
  EXPECT_TRUE(feed(local, {delta("t")}).empty());
  // The 512th byte arms the timer, and since nothing has been flushed yet, the deadline counts
  // from kStart.
  ASSERT_EQ(local.flush_due(), kStart + 750ms);
  EXPECT_TRUE(local.on_time(kStart + 749ms).empty());
  // At exactly the deadline, all 512 held bytes leave as one delta.
  EXPECT_EQ(local.on_time(kStart + 750ms), (TurnActions{emit(ev::MessageDelta{kTask, kStream, some + "t"})}));
  EXPECT_EQ(local.flush_due(), std::nullopt);
  // The next timed flush counts from the last one.
  EXPECT_TRUE(feed(local, {delta(std::string(600, 'u'))}).empty());
  // 750 ms after the flush that happened at 750 ms.
  EXPECT_EQ(local.flush_due(), kStart + 1500ms);
  EXPECT_TRUE(local.on_time(kStart + 1499ms).empty());
  // A check past the deadline still flushes, and only once.
  EXPECT_EQ(local.on_time(kStart + 1600ms).size(), 1u);
}

TEST(LocalTurn, InteractionAnswersMatchTheRecordedPrompt) {
  LocalTurn local = make_turn();
  const std::string refused = "Remote interaction does not match the local prompt";
  // Each answer is checked against the recorded prompt's id and kind before anything is written.
  auto answer = [&](std::string id, InteractionAnswer reply) {
    return local.on_command(TaskCommand::Interaction{std::move(id), std::move(reply)});
  };
  const std::string question = prompt_id("question", 1);
  EXPECT_EQ(answer(question, {InteractionAnswer::Question{"this"}}).refused.error(),
            refused);  // not asked yet

  feed(local, {event("question_requested", R"({"question":"Which?"})")});
  EXPECT_EQ(answer("other", {InteractionAnswer::Question{"this"}}).refused.error(), refused);
  EXPECT_EQ(answer(question, {InteractionAnswer::Plan{"", true}}).refused.error(), refused);  // wrong kind
  const auto matched = answer(question, {InteractionAnswer::Question{"this"}});
  // The reply is written with sorted keys, and failed carries the message reported if that write
  // fails.
  EXPECT_EQ(matched.write, R"({"answer":"this","type":"question_response"})");
  EXPECT_EQ(matched.failed, "local interaction response failed");
  EXPECT_TRUE(matched.answers_prompt);
  EXPECT_FALSE(matched.fatal);
  // Marking the prompt answered clears it, so a second answer to it writes nothing.
  local.prompt_answered();
  EXPECT_TRUE(answer(question, {InteractionAnswer::Question{"again"}}).write.empty());

  // A directory is given back only when granted.
  feed(local, {event("directory_requested", R"({"reason":"r","path":"/p","writable":true})")});
  const std::string directory = prompt_id("directory", 2);
  // A grant echoes the recorded path and writable flag, while a refusal sends an empty path and
  // false. Both write, because prompt_answered was not called between them.
  EXPECT_EQ(answer(directory, {InteractionAnswer::Directory{true}}).write,
            R"({"granted":true,"path":"/p","type":"directory_response","writable":true})");
  EXPECT_EQ(answer(directory, {InteractionAnswer::Directory{false}}).write,
            R"({"granted":false,"path":"","type":"directory_response","writable":false})");

  // A prompt whose record was refused is not answered; the earlier one still is.
  for (auto& action : local.on_event(*read_task_event(event("plan_proposed", R"({"plan":"p"})")), kNow))
    EXPECT_FALSE(std::holds_alternative<turn::Fail>(action));
  // The plan's record was never acknowledged with prompt_recorded, so its answer writes nothing,
  // while the still-open directory prompt can be answered.
  EXPECT_TRUE(answer(prompt_id("plan", 3), {InteractionAnswer::Plan{"f", false}}).write.empty());
  EXPECT_FALSE(answer(directory, {InteractionAnswer::Directory{true}}).write.empty());
}

TEST(LocalTurn, InterruptsAndApprovalsGoStraightToTheServer) {
  const LocalTurn local = make_turn();
  // Interrupts and approvals are written without a recorded prompt, and this turn has seen no
  // events at all.
  const auto interrupt = local.on_command(TaskCommand::Interrupt{});
  EXPECT_EQ(interrupt.write, R"({"type":"interrupt"})");
  EXPECT_TRUE(interrupt.fatal);  // the task cannot be stopped any more
  EXPECT_EQ(interrupt.failed, "local interrupt failed");
  const auto once = local.on_command(TaskCommand::Approval{"a", "once"});
  EXPECT_EQ(once.write, R"({"decision":"once","type":"approval"})");
  EXPECT_FALSE(once.fatal);
  EXPECT_EQ(once.failed, "local approval failed");
  // Of the decisions shown, only "once" passes through, and "always" is written as a deny.
  EXPECT_EQ(local.on_command(TaskCommand::Approval{"a", "always"}).write,
            R"({"decision":"deny","type":"approval"})");
}

TEST(LocalTurn, ExpiredPromptsAreRefusedForThePhone) {
  const std::vector<std::pair<PromptKind, std::string>> cases = {
      {PromptKind::approval, R"({"decision":"deny","type":"approval"})"},
      {PromptKind::directory, R"({"granted":false,"path":"","type":"directory_response","writable":false})"},
      {PromptKind::question, R"({"answer":"","type":"question_response"})"},
      {PromptKind::plan,
       R"({"approved":false,"feedback":"The response expired.","mode":"interactive","type":"plan_response"})"},
  };
  // expired_reply is static and gives each kind a fixed refusal; a plan is rejected with feedback
  // naming the expiry.
  for (const auto& [kind, reply] : cases)
    EXPECT_EQ(LocalTurn::expired_reply(kind), reply) << prompt_kind_name(kind);
}

// The proposals' stored text is what the session reports; the oldest give way.
TEST(LocalTurn, ToolProposalsAreBoundedOldestFirst) {
  LocalTurn local = make_turn();
  std::vector<std::string> events;
  std::size_t kept = 0;
  // Ten proposals beyond MAX_OPEN_TOOL_CALLS are sent, so the first ten, with arguments 0 to 9,
  // are dropped.
  for (std::size_t i = 0; i < MAX_OPEN_TOOL_CALLS + 10; ++i) {
    events.push_back(event("tool_proposed", R"({"name":"t","arguments":)" + std::to_string(i) + "}"));
    // Each kept argument is stored as its decimal text, so the expected byte count sums the digit
    // counts for i from 10 up.
    if (i >= 10) kept += std::to_string(i).size();
  }
  EXPECT_TRUE(feed(local, events).empty());
  EXPECT_EQ(local.proposed_bytes(), kept);
  // The start takes the oldest kept proposal, the eleventh, with argument 10. Its id call_11 shows
  // that the dropped proposals still used up their call numbers.
  EXPECT_EQ(feed(local, {event("tool_started", R"({"name":"t"})")}),
            (TurnActions{emit(ev::ToolStarted{kTask, "call_11", "t", "10"})}));
}

}  // namespace
}  // namespace velmora::task_bridge::detail
