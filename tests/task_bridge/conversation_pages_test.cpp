// The pure conversation rules: list and snapshot pages of the server's
// replies as local_agent reads them, inbox items as prompts and the phone's
// answers as resolutions.
#include <gtest/gtest.h>

#include "velmora/task_bridge/conversations.hpp"
#include "velmora/task_bridge/local_inbox.hpp"

namespace velmora::task_bridge {
namespace {

// Parses JSON text for the tests. A bad document records a non-fatal failure that names the text
// and returns a default-constructed value, so the calling test keeps running and fails on its own
// checks.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? std::move(*v) : json::Value();
}

// Builds a session list reply of n entries with ids "s0" to "s<n-1>", each titled "T", in the
// shape the session reader accepts. For n = 3 the ids are s0, s1 and s2.
json::Value sessions_reply(std::size_t n) {
  json::Array list;
  for (std::size_t i = 0; i < n; ++i)
    list.push_back(json::Value::object({{"session_id", "s" + std::to_string(i)}, {"title", "T"}}));
  return json::Value::object({{"sessions", json::Value(std::move(list))}});
}

// Counts the elements of a JSON array text, which is how the tests measure the entries a page
// holds.
std::size_t entries(const std::string& array_json) { return parse(array_json).as_array().size(); }

// The pages of the replies as the bridge gets them.
Result<ConversationPage> list_page(const json::Value& reply, std::uint64_t start) {
  // Reads the sessions first and pages them second, the same two steps the bridge takes. A reader
  // error passes through unchanged, so tests can compare error texts directly.
  auto sessions = local_agent::read_local_sessions(reply);
  // take_error moves the error into a Result of the page type, because the two Result types
  // differ.
  if (!sessions) return std::move(sessions).take_error();
  return conversation_list_event(*sessions, start);
}
// Takes the same two steps for one conversation: it is found by id among the sessions, its
// messages are read, and the page ending before the cursor is built. With no cursor, the newest
// page is built.
Result<ConversationView> snapshot_page(const json::Value& sessions, const json::Value& messages,
                                       std::string_view conversation_id,
                                       std::optional<std::uint64_t> cursor) {
  auto conversation = local_agent::read_local_conversation(sessions, messages, conversation_id);
  if (!conversation) return std::move(conversation).take_error();
  return conversation_snapshot_event(*conversation, cursor);
}

// Lists page thirty entries from a start offset, and the older cursor is the offset of the next
// page. Traced: 31 sessions from 0 give entries 0..29 and cursor "30"; from 30 they give the
// single remaining entry and no cursor; 65 from 30 give 30..59 and cursor "60". Exactly 30
// sessions fit on one page, so no cursor follows. A start equal to the count (5 of 5) is a valid
// empty page.
TEST(ConversationList, PagesByThirtyFromTheCursor) {
  struct Case {
    std::size_t sessions;
    std::string cursor;
    std::size_t count;
    std::string older;  // "" also means no more
  };
  // "+30" parses to 30, so it pages exactly like "30".
  const std::vector<Case> cases = {
      {31, "", 30, "30"}, {31, "30", 1, ""}, {31, "+30", 1, ""},   {30, "", 30, ""},
      {5, "5", 0, ""},    {0, "", 0, ""},    {65, "30", 30, "60"},
  };
  for (const auto& c : cases) {
    // An empty cursor stands for the first page here. Every non-empty cursor in the table parses,
    // so the optional is dereferenced without a check.
    const auto start = c.cursor.empty() ? std::uint64_t{0} : *parse_page_cursor(c.cursor);
    auto page = list_page(sessions_reply(c.sessions), start);
    ASSERT_TRUE(page.ok()) << c.sessions << " " << c.cursor;
    EXPECT_EQ(entries(page->conversations_json), c.count) << c.sessions << " " << c.cursor;
    EXPECT_EQ(page->older_cursor, c.older) << c.sessions << " " << c.cursor;
    // has_more is true exactly when an older cursor is given.
    EXPECT_EQ(page->has_more, !c.older.empty());
  }
  // The entries arrive as the text of a JSON array.
  EXPECT_EQ(list_page(sessions_reply(3), 0)->conversations_json.front(), '[');
  // A start past the end (4 of 3 sessions) is refused, while a start equal to the count is
  // accepted.
  EXPECT_EQ(list_page(sessions_reply(3), 4).error(), "invalid conversation list cursor");
}

// Cursors accept the whole unsigned 64-bit range, one optional leading plus sign and leading
// zeros, so "+007" is 7. One past the maximum overflows and is refused. A bare or doubled plus, a
// minus sign, trailing letters, a leading space and the empty string are refused too.
TEST(ConversationList, CursorMustBeAnUnsigned64BitDecimal) {
  EXPECT_EQ(parse_page_cursor("18446744073709551615"), std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(parse_page_cursor("+007"), std::optional<std::uint64_t>(7));
  for (const char* bad : {"18446744073709551616", "+", "-1", "1a", " 1", "", "++1"})
    EXPECT_FALSE(parse_page_cursor(bad)) << bad;
}

// Traced per session. "a" has no title and gets the default; its exact "working" makes it active;
// its fractional time with an offset is kept verbatim. "b" has an empty title, which becomes one
// space; "Working" differs in case, so it is inactive, and its lower-case separator blanks its
// time. "c" keeps 240 of its 300 title bytes, and its numeric time becomes "". "d.e" and the entry
// without an id are skipped. "f" has a non-string title and a time in another form. "g" has an
// 81-byte time, which is blanked.
TEST(ConversationList, EntriesFollowTheTitleTimeAndLivenessRules) {
  // The title is longer than the 240-byte cut, so the cut shows in the output.
  const std::string long_title(300, 'x');
  auto reply = parse(R"({"sessions":[
    {"session_id":"a","liveness":"working","updated_at":"2026-01-02T03:04:05.6+01:00"},
    {"session_id":"b","title":"","liveness":"Working","updated_at":"2026-01-02t03:04:05Z"},
    {"session_id":"c","title":")" +
                     long_title + R"(","updated_at":12},
    {"session_id":"d.e","title":"skipped"},
    {"title":"no id"},
    {"session_id":"f","title":7,"updated_at":"2026-01-02 CET"},
    {"session_id":"g","updated_at":")" +
                     std::string(81, '1') + R"("}
  ]})");
  auto page = list_page(reply, 0);
  ASSERT_TRUE(page.ok());
  // Keys in byte order, compact; skipped sessions give no entry.
  EXPECT_EQ(
      page->conversations_json,
      R"([{"active":true,"conversation_id":"a","title":"New conversation","updated_at":"2026-01-02T03:04:05.6+01:00"},)"
      R"({"active":false,"conversation_id":"b","title":" ","updated_at":""},)"
      R"({"active":false,"conversation_id":"c","title":")" +
          std::string(240, 'x') +
          R"(","updated_at":""},)"
          R"({"active":false,"conversation_id":"f","title":"New conversation","updated_at":""},)"
          R"({"active":false,"conversation_id":"g","title":"New conversation","updated_at":""}])");
  // A top-level array, a sessions member that is an object, and a reply with no sessions member
  // all fail the whole list with one error text.
  for (const char* bad : {"[]", R"({"sessions":{}})", R"({"items":[]})"})
    EXPECT_EQ(list_page(parse(bad), 0).error(), "invalid local conversation list") << bad;
}

// Builds n messages that alternate user and assistant, starting with a user message at index 0.
// Each content is "m<i> " padded with 'w' up to bytes_each bytes. With the default of 5, index 3
// gives "m3 ww" and index 12 gives "m12 w".
json::Value messages_reply(std::size_t n, std::size_t bytes_each = 5) {
  json::Array list;
  for (std::size_t i = 0; i < n; ++i) {
    std::string text = "m" + std::to_string(i) + " ";
    // When the prefix already reaches bytes_each, the padding is zero, which keeps the unsigned
    // subtraction from wrapping.
    text += std::string(bytes_each > text.size() ? bytes_each - text.size() : 0, 'w');
    list.push_back(json::Value::object({{"role", i % 2 ? "assistant" : "user"}, {"content", text}}));
  }
  return json::Value::object({{"messages", json::Value(std::move(list))}});
}

// One session "c1" marked "working", so every snapshot read against it reports the conversation as
// active.
const json::Value kOneSession = json::Value::object(
    {{"sessions",
      json::Value(json::Array{json::Value::object({{"session_id", "c1"}, {"liveness", "working"}})})}});

// Returns the first four bytes of the oldest message on a page, enough to tell the index the page
// starts at, such as "m40 ".
std::string first_text(const ConversationView& view) {
  return parse(view.messages_json).as_array().front().find("content")->as_string().substr(0, 4);
}

// Snapshots hold up to sixty messages ending just before the cursor, and the cursor counts from
// the oldest message. Traced: 100 messages with no cursor give 40..99 and cursor "40"; from 40
// they give the 40 oldest with nothing older; a cursor equal to the count (100) acts like no
// cursor; cursor 0 gives an empty page with nothing older.
TEST(ConversationSnapshot, PagesBackwardsBySixty) {
  struct Case {
    std::size_t messages;
    std::optional<std::uint64_t> cursor;
    std::size_t count;
    std::string older;
  };
  const std::vector<Case> cases = {
      {100, std::nullopt, 60, "40"}, {100, 40, 40, ""}, {60, std::nullopt, 60, ""}, {100, 0, 0, ""},
      {100, 100, 60, "40"},
  };
  for (const auto& c : cases) {
    auto view = snapshot_page(kOneSession, messages_reply(c.messages), "c1", c.cursor);
    ASSERT_TRUE(view.ok()) << c.messages;
    EXPECT_EQ(entries(view->messages_json), c.count);
    EXPECT_EQ(view->older_cursor, c.older);
    EXPECT_EQ(view->has_more, !c.older.empty());
    EXPECT_TRUE(view->active);
  }
  auto newest = snapshot_page(kOneSession, messages_reply(100), "c1", std::nullopt);
  EXPECT_EQ(first_text(*newest), "m40 ");
  // A cursor past the last message (4 of 3) is refused, while one equal to the count is accepted.
  EXPECT_EQ(snapshot_page(kOneSession, messages_reply(3), "c1", 4).error(), "invalid conversation cursor");
  EXPECT_EQ(snapshot_page(kOneSession, messages_reply(3), "c2", std::nullopt).error(),
            "conversation is unavailable");
  // An id containing a dot is refused as invalid rather than reported as unavailable.
  EXPECT_EQ(snapshot_page(kOneSession, messages_reply(3), "c.1", std::nullopt).error(),
            "invalid conversation id");
  EXPECT_EQ(snapshot_page(kOneSession, parse(R"({"messages":{}})"), "c1", std::nullopt).error(),
            "invalid local conversation snapshot");
  // Liveness is compared exactly, so upper-case "WORKING" does not count as active.
  auto idle = parse(R"({"sessions":[{"session_id":"c1","liveness":"WORKING"}]})");
  EXPECT_FALSE(snapshot_page(idle, messages_reply(1), "c1", std::nullopt)->active);
  // Hidden messages leave a page empty while older ones remain.
  auto hidden = parse(R"({"messages":[)" + std::string(R"({"role":"user","content":"old"},)") + [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += std::string(i ? "," : "") + R"({"role":"tool","content":"x"})";
    return s;
  }() + "]}");
  // One user message is followed by sixty tool messages. The sixty-message window is taken before
  // hidden roles are dropped, so the newest page comes out empty yet points back at index 1 for
  // the single visible message.
  auto empty = snapshot_page(kOneSession, hidden, "c1", std::nullopt);
  EXPECT_EQ(empty->messages_json, "[]");
  EXPECT_TRUE(empty->has_more);
  EXPECT_EQ(empty->older_cursor, "1");
}

TEST(ConversationSnapshot, TooLargePageKeepsItsNewestMessagesAndPointsAtTheRest) {
  // 60 ordinary messages of about 1,000 bytes: the whole page would pass
  // 49,152 bytes, so the phone gets the newest that fit and can page back.
  auto view = snapshot_page(kOneSession, messages_reply(60, 1'000), "c1", std::nullopt);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_LE(view->messages_json.size(), SNAPSHOT_MAX_BYTES);
  const std::size_t kept = entries(view->messages_json);
  EXPECT_LT(kept, 60u);
  EXPECT_GT(kept, 40u);
  EXPECT_TRUE(view->has_more);
  // The cursor is the index of the oldest message kept. With 48 kept, for example, it would be
  // "12", and the older page would then return messages 0..11.
  EXPECT_EQ(view->older_cursor, std::to_string(60 - kept));
  EXPECT_EQ(first_text(*view), "m" + std::to_string(60 - kept) + " ");
  // The older page ends right before the first message kept.
  auto older = snapshot_page(kOneSession, messages_reply(60, 1'000), "c1", 60 - kept);
  // Paging from that cursor returns exactly the messages that were cut off, with nothing older
  // left.
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(entries(older->messages_json), 60 - kept);
  EXPECT_FALSE(older->has_more);
  // Under the same cut, a cursor deep in a long conversation still pages on.
  auto deep = snapshot_page(kOneSession, messages_reply(200, 1'000), "c1", 150);
  ASSERT_TRUE(deep.ok());
  // A cursor of 150 in 200 messages makes the page end at message 149. That page is also cut by
  // size, so the next cursor is 150 minus the count kept rather than 90.
  EXPECT_EQ(deep->older_cursor, std::to_string(150 - entries(deep->messages_json)));
}

// Every page the desktop builds must become an event that can be sealed:
// text the page holds is escaped once more inside its event, so a page within
// its own bound could still pass the event's. Ids and cursors at their longest.
TEST(ConversationSnapshot, EveryPageBecomesASealableEvent) {
  // An id of 128 'c' bytes serves as the conversation id and, below, as every id field of the
  // event.
  const std::string id(128, 'c');
  const json::Value sessions = json::Value::object(
      {{"sessions", json::Value(json::Array{json::Value::object({{"session_id", id}}),
                                            json::Value::object({{"session_id", "c1"}})})}});
  // Builds n user messages whose content is "m<i> " followed by the given body.
  auto reply_of = [](std::size_t n, const std::string& body) {
    json::Array list;
    for (std::size_t i = 0; i < n; ++i)
      list.push_back(
          json::Value::object({{"role", "user"}, {"content", "m" + std::to_string(i) + " " + body}}));
    return json::Value::object({{"messages", json::Value(std::move(list))}});
  };
  struct Case {
    const char* name;
    std::size_t messages;
    std::string body;
    bool cut;  // the page keeps only its newest messages
  };
  // Once escaped in JSON, quotation marks and backslashes take two bytes each and a control
  // character takes six. Each grows again when the page text is escaped inside the event, so these
  // pages must be cut, while 60 messages of 700 plain letters fit whole. A single message of 1,990
  // quotation marks stays as the only message of its page.
  const Case cases[] = {
      {"59 x 400 quotation marks", 59, std::string(400, '"'), true},
      {"60 x 500 backslashes", 60, std::string(500, '\\'), true},
      {"60 x 300 control characters", 60, std::string(300, '\x01'), true},
      {"60 x 700 plain letters", 60, std::string(700, 'w'), false},
      {"one message of 1,990 quotation marks", 1, std::string(1'990, '"'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = snapshot_page(sessions, reply_of(c.messages, c.body), id, std::nullopt);
    ASSERT_TRUE(view.ok()) << view.error();
    const std::size_t kept = entries(view->messages_json);
    // A page keeps its newest message even when that message is large.
    ASSERT_GE(kept, 1u);
    EXPECT_EQ(kept < c.messages, c.cut);
    EXPECT_EQ(view->has_more, kept < c.messages);
    // When the page is cut, the older cursor is the index of the oldest message kept. For example,
    // 60 messages with 45 kept give "15".
    EXPECT_EQ(view->older_cursor, kept < c.messages ? std::to_string(c.messages - kept) : "");
    const std::string newest_kept = "m" + std::to_string(c.messages - kept) + " ";
    // rfind at position 0 tests whether the content starts with the expected "m<i> " prefix.
    EXPECT_EQ(
        parse(view->messages_json).as_array().front().find("content")->as_string().rfind(newest_kept, 0), 0u);

    // A fixed time in milliseconds, used both as the event time and as the snapshot time.
    const std::uint64_t now = 1'700'000'000'000;
    // The event carries a 22-byte event id, the long id in every id field, and a requested cursor
    // of twenty nines, the same digit count as UINT64_MAX.
    remote_protocol::RemoteEvent event{
        std::string(22, 'e'), id, id, now,
        remote_protocol::event::ConversationSnapshot{id, id, now, true, view->messages_json, view->has_more,
                                                     view->older_cursor, std::string(20, '9')}};
    // Validation runs before encoding, and the encoded text must stay within the event bound.
    ASSERT_TRUE(remote_protocol::validate_remote_event(event).ok())
        << remote_protocol::validate_remote_event(event).error();
    auto sealed_text = remote_protocol::encode_remote_event(event);
    ASSERT_TRUE(sealed_text.ok()) << sealed_text.error();
    EXPECT_LE(sealed_text->size(), remote_protocol::MAX_REMOTE_EVENT_BYTES);
  }
}

// Only the first 64 items of an inbox reply are examined. Here 64 pending items of another session
// push c1's item to position 65, so no prompt is found, while the lookup itself still succeeds
// with an empty optional.
TEST(LocalInbox, FirstUsableItemOfTheSessionAmongTheFirstSixtyFour) {
  std::string others;
  for (int i = 0; i < 64; ++i)
    others +=
        R"({"session_id":"other","state":"pending","id":"o)" + std::to_string(i) + R"(","kind":"plan"},)";
  auto beyond = parse(R"({"items":[)" + others +
                      R"({"session_id":"c1","state":"pending","id":"late","kind":"plan"}]})");
  EXPECT_EQ(*inbox_prompt_from_reply(beyond, "c1"), std::nullopt);

  // In order: 7 is not an object; k1's kind "Approval" differs in case; k2 is resolved; "k 3" has
  // a space in its id. That leaves k4 as the first usable item.
  auto mixed = parse(R"({"items":[
    7,
    {"session_id":"c1","state":"pending","id":"k1","kind":"Approval"},
    {"session_id":"c1","state":"resolved","id":"k2","kind":"approval"},
    {"session_id":"c1","state":"pending","id":"k 3","kind":"approval"},
    {"session_id":"c1","state":"pending","id":"k4","kind":"approval","title":"Run shell!","body":""}
  ]})");
  auto found = inbox_prompt_from_reply(mixed, "c1");
  ASSERT_TRUE(found.ok() && *found);
  // The title loses its space and '!' to become the tool "Runshell". With an empty body, the title
  // itself becomes the summary.
  EXPECT_EQ((**found).value, (InboxPrompt{InboxPrompt::Approval{"k4", "Runshell", "Run shell!"}}).value);

  struct Case {
    std::string item;
    remote_protocol::RemoteEventPayload event;
  };
  // Each case is turned into the event the phone receives, with task "t", item "i" and expiry 9.
  // An approval whose title keeps no characters gets the tool "tool". Missing directory texts
  // become a single space, with writable false. A question is rendered as JSON with sorted keys: a
  // missing header becomes "", missing options become [] while null stays null, and allow_text
  // reads true both when absent and when given as "yes". An empty plan body becomes a space.
  const std::vector<Case> cases = {
      {R"({"kind":"approval","title":"!!","body":"why"})",
       remote_protocol::event::ApprovalRequired{"t", "i", "tool", "why", 9}},
      {R"({"kind":"directory","body":"need","data":{"path":"/srv","writable":true}})",
       remote_protocol::event::DirectoryRequested{"t", "i", "need", "/srv", true, 9}},
      {R"({"kind":"directory"})", remote_protocol::event::DirectoryRequested{"t", "i", " ", " ", false, 9}},
      {R"({"kind":"question","title":"Q?"})",
       remote_protocol::event::QuestionRequested{
           "t", "i",
           R"({"allow_text":true,"header":"","multi":false,"options":[],"question":"Q?","questions":[]})",
           9}},
      {R"({"kind":"question","title":"Q","options":null,"multi":true,"allow_text":"yes","header":"H"})",
       remote_protocol::event::QuestionRequested{
           "t", "i",
           R"({"allow_text":true,"header":"H","multi":true,"options":null,"question":"Q","questions":[]})",
           9}},
      {R"({"kind":"plan","body":""})", remote_protocol::event::PlanProposed{"t", "i", " ", 9}},
  };
  for (const auto& c : cases) {
    auto item = parse(c.item);
    // The members every case shares are set here, so each case holds only what its kind reads.
    item.set("session_id", "c1");
    item.set("state", "pending");
    item.set("id", "i");
    auto prompt =
        inbox_prompt_from_reply(json::Value::object({{"items", json::Value(json::Array{item})}}), "c1");
    ASSERT_TRUE(prompt.ok() && *prompt) << c.item;
    EXPECT_EQ(remote_prompt_event(**prompt, "t", 9), c.event) << c.item;
  }
  // A reply whose items member is not an array, or that has no items member, is an error rather
  // than an empty result.
  for (const char* bad : {R"({"items":{}})", "{}", "[]"})
    EXPECT_EQ(inbox_prompt_from_reply(parse(bad), "c1").error(), "invalid local inbox response") << bad;
}

// An answer resolves the pending prompt only when its id matches exactly and its kind fits the
// prompt. Decisions are compared exactly, so "Once" resolves as "deny". An approval command
// against a plan prompt, or with no prompt pending, reads as no longer pending. A question answer
// is passed on as raw text with its quotes unescaped. A plan answer becomes JSON in "interactive"
// mode. A granted directory echoes the prompt's path and writable flag, a refused one blanks both,
// and "D1" does not match "d1".
TEST(LocalInbox, AnswersBecomeResolutionsOnlyForThePendingPrompt) {
  const InboxPrompt approval{InboxPrompt::Approval{"a1", "tool", "s"}};
  const InboxPrompt directory{InboxPrompt::Directory{"d1", "r", "/srv/x", true}};
  const InboxPrompt question{InboxPrompt::Question{"q1", "{}"}};
  const InboxPrompt plan{InboxPrompt::Plan{"p1", "plan"}};
  auto approve = [](std::string id, std::string decision) {
    return TaskCommand{TaskCommand::Approval{std::move(id), std::move(decision)}, {}};
  };
  auto interact = [](std::string id, InteractionAnswer answer) {
    return TaskCommand{TaskCommand::Interaction{std::move(id), std::move(answer)}, {}};
  };
  struct Case {
    std::optional<InboxPrompt> pending;
    TaskCommand command;
    std::string expected;  // a resolution, or the error text
  };
  std::vector<Case> cases;
  cases.push_back({approval, approve("a1", "once"), "once"});
  cases.push_back({approval, approve("a1", "Once"), "deny"});
  cases.push_back({approval, approve("a1", "deny"), "deny"});
  cases.push_back({approval, approve("a2", "once"), "Remote approval is no longer pending"});
  cases.push_back({std::nullopt, approve("a1", "once"), "Remote approval is no longer pending"});
  cases.push_back({plan, approve("p1", "once"), "Remote approval is no longer pending"});
  cases.push_back(
      {question, interact("q1", {InteractionAnswer::Question{"yes \"really\""}}), "yes \"really\""});
  cases.push_back({plan, interact("p1", {InteractionAnswer::Question{"x"}}),
                   "Remote interaction does not match the desktop prompt"});
  cases.push_back({plan, interact("p1", {InteractionAnswer::Plan{"go", true}}),
                   R"({"approved":true,"feedback":"go","mode":"interactive"})"});
  cases.push_back({directory, interact("d1", {InteractionAnswer::Directory{true}}),
                   R"({"granted":true,"path":"/srv/x","writable":true})"});
  cases.push_back({directory, interact("d1", {InteractionAnswer::Directory{false}}),
                   R"({"granted":false,"path":"","writable":false})"});
  cases.push_back({directory, interact("D1", {InteractionAnswer::Directory{true}}),
                   "Remote interaction does not match the desktop prompt"});
  for (auto& c : cases) {
    auto got = inbox_resolution(c.pending, c.command);
    // On success the resolution text is compared, on failure the error text, both against the same
    // expected column.
    EXPECT_EQ(got.ok() ? *got : got.error(), c.expected);
  }
  // A prompt left unanswered resolves by kind: an approval is denied, a directory is refused, a
  // plan is rejected with an expiry note, and a question gets the empty text.
  EXPECT_EQ(expired_resolution(approval), "deny");
  EXPECT_EQ(expired_resolution(directory), R"({"granted":false,"path":"","writable":false})");
  EXPECT_EQ(expired_resolution(question), "");
  EXPECT_EQ(expired_resolution(plan),
            R"({"approved":false,"feedback":"The response expired.","mode":"interactive"})");
}

}  // namespace
}  // namespace velmora::task_bridge
