/*
 * Tests the Remote event codec and validator. Covered are round trips of one sample per type,
 * member counts and sender roles from the type table, exact compact escaping, the byte limits, and
 * the order in which reading reports errors. Per-type and common-member value rules are covered as
 * well. Reading parses JSON, checks the version and type, requires the member set to equal the
 * type's field set, reads each member as its wire type, and then checks values. Those value errors
 * use the same messages as validate_remote_event. Errors are compared as whole strings.
 */
#include "velmora/remote_protocol/remote_event.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "event_samples.hpp"
#include "velmora/common/json.hpp"

namespace velmora::remote_protocol {
namespace {

using testing::kSampleCreatedAt;
using testing::sample_event;
using testing::sample_payloads;

// The four common members plus "v", without braces, so with_common can add "type" and the type's
// own members after them.
const std::string kCommon =
    R"("v":1,"event_id":"e1","device_id":"d1","session_id":"s1","created_at":1700000000000)";

// own is appended unchanged after a comma, so a caller can pass extra, missing or repeated members
// on purpose.
std::string with_common(std::string_view type, std::string_view own) {
  std::string out = "{" + kCommon + R"(,"type":")" + std::string(type) + "\"";
  if (!own.empty()) out += "," + std::string(own);
  return out + "}";
}

TEST(RemoteEventCodec, EveryTypeRoundTripsInTableOrder) {
  const auto payloads = sample_payloads();
  ASSERT_EQ(payloads.size(), REMOTE_EVENT_TYPE_COUNT);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(remote_event_type_name(i));
    // The variant index is the type number and its position in the name table, so a reordered
    // sample list fails here.
    ASSERT_EQ(payloads[i].index(), i);
    RemoteEvent event = sample_event(payloads[i]);
    ASSERT_TRUE(validate_remote_event(event).ok()) << validate_remote_event(event).error();
    auto text = encode_remote_event(event);
    ASSERT_TRUE(text.ok()) << text.error();
    auto back = decode_remote_event(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, event);

    // The written members are exactly the type's field set, in its order.
    auto parsed = json::parse(*text);
    ASSERT_TRUE(parsed.ok());
    std::vector<std::string_view> written;
    // The comparison relies on the parsed object listing members in the order they were written.
    for (const auto& m : parsed->as_object()) written.push_back(m.first);
    auto fields = remote_event_field_set(remote_event_type_name(i));
    ASSERT_TRUE(fields.ok());
    EXPECT_EQ(written, *fields);
  }
}

TEST(RemoteEventCodec, MemberCountsAndRoleMasksMatchTheTypeTable) {
  // Each count includes v, type and the four common members. Device.online (index 27) has 6, with
  // nothing of its own; task.cancel (index 1) has 7, its one own member being task_id.
  const std::size_t counts[32] = {8, 7, 8,  12, 8,  9, 9,  9,  14, 10, 9, 9, 9, 10, 10, 11,
                                  9, 9, 12, 9,  10, 9, 10, 10, 14, 7,  9, 6, 6, 6,  9,  8};
  const std::string_view phone_only[] = {
      "task.create",        "task.cancel",         "conversation.list.request",
      "conversation.open",  "conversation.create", "conversation.continue",
      "approval.approved",  "approval.rejected",   "directory.responded",
      "question.responded", "plan.responded"};
  for (std::size_t i = 0; i < 32; ++i) {
    auto fields = remote_event_field_set(remote_event_type_name(i));
    ASSERT_TRUE(fields.ok());
    EXPECT_EQ(fields->size(), counts[i]) << remote_event_type_name(i);
    // Types from index 27 on (online, offline, busy, metadata, revoked) may come from either side.
    // Of the rest, those named in phone_only come only from the phone and all others only from the
    // desktop.
    const bool both = i >= 27;
    const bool phone = both || std::find(std::begin(phone_only), std::end(phone_only),
                                         remote_event_type_name(i)) != std::end(phone_only);
    EXPECT_EQ(phone_may_send(i), phone) << i;
    EXPECT_EQ(desktop_may_send(i), both || !phone) << i;
  }
  // Type names are matched case-sensitively.
  EXPECT_EQ(remote_event_field_set("Task.Create").error(), "unsupported Remote event type");
  // Index 32 is one past the table and gives an empty name rather than an error.
  EXPECT_TRUE(remote_event_type_name(32).empty());
}

TEST(RemoteEventCodec, WritesCompactTextWithExactEscaping) {
  // Written order is v, type, then the common members, with no whitespace anywhere.
  EXPECT_EQ(*encode_remote_event(sample_event(event::DeviceBusy{}, "device")),
            R"({"v":1,"type":"device.busy","event_id":"evt_1","device_id":"device-1","session_id":"device",)"
            R"("created_at":1700000000000})");
  RemoteEvent e =
      sample_event(event::MessageDelta{"t1", "s1", std::string("a\"\\\b\t\n\f\r\x01\x1f\x7f/\u00e9")});
  EXPECT_EQ(
      *encode_remote_event(e),
      R"({"v":1,"type":"message.delta","event_id":"evt_1","device_id":"device-1","session_id":"session-1",)"
      R"("created_at":1700000000000,"task_id":"t1","stream_id":"s1",)"
      "\"delta\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\u00e9\"}");
  e = sample_event(event::ToolCompleted{"t1", "c1", false, "{}"});
  // A false boolean is written as false, and output_json is written as a quoted string rather than
  // as raw JSON.
  EXPECT_NE(encode_remote_event(e)->find(R"("succeeded":false,"output_json":"{}"})"), std::string::npos);
}

TEST(RemoteEventCodec, WriterRefusesOversizedAndNonUtf8Events) {
  // 48k characters of three bytes each pass validation but exceed 64 KiB as text.
  std::string big;
  // 30,000 three-byte characters give 90,000 bytes of content, under message.completed's
  // 49,152-character limit but over the event's byte limit.
  for (int i = 0; i < 30'000; ++i) big += "\u20ac";
  RemoteEvent e = sample_event(event::MessageCompleted{"t1", "s1", big});
  ASSERT_TRUE(validate_remote_event(e).ok());
  EXPECT_EQ(encode_remote_event(e).error(), "Remote event is too large");
  e = sample_event(event::MessageCompleted{"t1", "s1", "bad \xff byte"});
  // A byte that is not UTF-8 is refused at encoding with a general message rather than a size or
  // field message.
  EXPECT_EQ(encode_remote_event(e).error(), "could not encode Remote event");
}

TEST(RemoteEventCodec, ReaderLengthBounds) {
  std::string text = with_common("device.online", "");
  // As with Relay frames, a text exactly MAX_REMOTE_EVENT_BYTES long is accepted and one byte more
  // is not.
  text.append(MAX_REMOTE_EVENT_BYTES - text.size(), ' ');
  EXPECT_TRUE(decode_remote_event(text).ok());
  text.push_back(' ');
  EXPECT_EQ(decode_remote_event(text).error(), "Remote event is too large");
  // Empty text gets the same size error, so the length check has a lower bound as well.
  EXPECT_EQ(decode_remote_event("").error(), "Remote event is too large");
}

TEST(RemoteEventCodec, ReaderErrorsInOrder) {
  // Nesting 200 deep inside an object is refused as a parse error, not as a field error.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    std::string error;
  };
  // The cases follow the reading order: parse failures, then version (a missing or non-integer v),
  // then type, then the exact member set (an extra or a missing member both count), then member
  // types, then values. For created_at, 2^53, 1.5, null and -1 all fail at the type read.
  const Case cases[] = {
      {"[]", "invalid Remote event"},
      {"\"device.online\"", "invalid Remote event"},
      {with_common("device.online", "") + "x", "invalid Remote event"},
      {"{\"a\":" + deep + "}", "invalid Remote event"},
      {"{\"v\":1,\"type\":\"device.online\",\"x\":\"\xc3\x28\"}", "invalid Remote event"},
      {R"({"type":"device.online"})", "unsupported Remote event version"},
      {R"({"v":2,"type":"nope"})", "unsupported Remote event version"},
      {R"({"v":1.0,"type":"device.online"})", "unsupported Remote event version"},
      {R"({"v":"1","type":"device.online"})", "unsupported Remote event version"},
      {R"({"v":1})", "invalid type"},
      {R"({"v":1,"type":7})", "invalid type"},
      {R"({"v":1,"type":"Device.Online"})", "unsupported Remote event type"},
      {with_common("device.online", R"("extra":1)"), "unexpected Remote event fields"},
      {with_common("task.failed", R"("task_id":"t1","error_code":"x","x":"")"),
       "unexpected Remote event fields"},
      {with_common("task.failed", R"("task_id":"t1","error_code":"x")"), "unexpected Remote event fields"},
      {with_common("task.cancel", R"("task_id":null)"), "invalid task_id"},
      {with_common("approval.required",
                   R"("task_id":"t","approval_id":"a","tool_name":"x","summary":"s","expires_at":-1)"),
       "invalid expires_at"},
      {with_common("directory.responded", R"("task_id":"t","request_id":"r","granted":1)"),
       "invalid granted"},
      {R"({"v":1,"type":"device.online","event_id":"e","device_id":"d","session_id":"s","created_at":9007199254740992})",
       "invalid created_at"},
      {R"({"v":1,"type":"device.online","event_id":"e","device_id":"d","session_id":"s","created_at":1.5})",
       "invalid created_at"},
      {R"({"v":1,"type":"device.online","event_id":"e","device_id":"d","session_id":"s","created_at":null})",
       "invalid created_at"},
      {R"({"v":1,"type":"device.online","event_id":"e","device_id":"d","session_id":"s","created_at":-1})",
       "invalid created_at"},
      // Own members are read before the common ones ...
      {R"({"v":1,"type":"task.cancel","event_id":5,"device_id":"d","session_id":"s","created_at":1,"task_id":5})",
       "invalid task_id"},
      // ... but value checks start with the common ones.
      {R"({"v":1,"type":"task.cancel","event_id":"a.b","device_id":"d","session_id":"s","created_at":1,"task_id":"x y"})",
       "invalid Remote event_id"},
  };
  for (const auto& c : cases) {
    auto r = decode_remote_event(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(RemoteEventCodec, ReaderAcceptsLimitsAndRepeatedKeys) {
  auto r = decode_remote_event(
      R"({"v":1,"type":"device.online","event_id":"e","device_id":"d","session_id":"s","created_at":9007199254740991})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->created_at, 9007199254740991ULL);
  // An empty before_cursor is read as valid.
  r = decode_remote_event(with_common("conversation.list.request", R"("request_id":"r","before_cursor":"")"));
  EXPECT_TRUE(r.ok());
  // The later value of a repeated member counts, and the member counts once.
  r = decode_remote_event(with_common("task.cancel", R"("task_id":"bad id","task_id":"good")"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<event::TaskCancel>(r->payload).task_id, "good");
  // When the later value breaks a rule, it is still read as a string and then fails the value
  // check, with the "Remote" form of the message.
  r = decode_remote_event(with_common("task.cancel", R"("task_id":"good","task_id":"bad id")"));
  EXPECT_EQ(r.error(), "invalid Remote task_id");
}

// JSON-text members hold any valid JSON: repeated names and numbers beyond a
// double's range pass and their text is kept as sent; integer members refuse them.
TEST(RemoteEventCodec, JsonTextMembersAndBigNumbers) {
  struct Case {
    std::string created_at;
    std::string input_json;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"1", R"({"a":1,"a":2})", ""},
      {"1", R"({"a":{"b":1,"b":[1e400]},"a":null})", ""},
      {"1", R"([1e400,-1e400,1e-400])", ""},
      {"1", R"({"n":-1E+999})", ""},
      {"1", R"({"a":1,)", "invalid Remote tool input"},
      {"1e400", "{}", "invalid created_at"},
      {"-1e400", "{}", "invalid created_at"},
      {"1e-400", "{}", "invalid created_at"},
  };
  for (const auto& c : cases) {
    // json::quote turns input_json into a JSON string member, so the event carries the JSON text
    // inside a string.
    const std::string text =
        R"({"v":1,"type":"tool.started","event_id":"e","device_id":"d","session_id":"s",)"
        R"("created_at":)" +
        c.created_at + R"(,"task_id":"t","call_id":"c","tool_name":"x","input_json":)" +
        json::quote(c.input_json) + "}";
    auto r = decode_remote_event(text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << text << ": " << r.error();
      // The text stays exactly as sent; a number such as 1e400 is kept as written, not converted.
      EXPECT_EQ(std::get<event::ToolStarted>(r->payload).input_json, c.input_json);
      auto again = encode_remote_event(*r);
      ASSERT_TRUE(again.ok()) << again.error();
      // Re-encoding gives byte-identical text, so member order and the input_json text survive the
      // round trip.
      EXPECT_EQ(*again, text);
    } else {
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(r.error(), c.error) << text;
    }
  }
}

struct ValidationCase {
  const char* name;
  RemoteEventPayload payload;
  std::string error;  // empty: passes
};

std::string chars(std::size_t n, const char* unit = "a") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(RemoteEventValidation, TypeRulesTable) {
  using namespace event;
  // Every sample event is created at this time, so at + 1 is the earliest expiry that passes.
  const std::uint64_t at = kSampleCreatedAt;
  // A trailing slash, an explicit port, a query or plain http each make the upload URL fail.
  const std::string url(ARTIFACT_UPLOAD_URL);
  // Builds an artifact event with task "t" and id "a"; the hash defaults to the 32-byte sample
  // value.
  auto artifact = [&](std::string name, std::string media, std::uint64_t size, std::string dl,
                      std::uint64_t exp, std::string hash = testing::kSampleKey32) {
    return ArtifactCreated{"t",           "a", std::move(name), std::move(media), size, std::move(hash),
                           std::move(dl), exp};
  };
  // The limits are inclusive character counts: task content 32,768, delta 16,384, message 49,152,
  // path 16,384, summary 4,096, failure message 2,048, filename 255 and device name 128. An expiry
  // must be strictly after created_at and at most PROMPT_LIFETIME_MS after it. A cursor is at most
  // 20 decimal digits, with no sign or point.
  const ValidationCase cases[] = {
      {"content 32768 multibyte", TaskCreate{"t", chars(32'768, "\u00e9")}, ""},
      {"content 32769", TaskCreate{"t", chars(32'769)}, "invalid Remote task content"},
      {"content empty", TaskCreate{"t", ""}, "invalid Remote task content"},
      {"content NUL", TaskCreate{"t", std::string("a\0b", 3)}, "invalid Remote task content"},
      {"task id dot", TaskCancel{"t.1"}, "invalid Remote task_id"},
      {"conversation content", ConversationContinue{"c", "t", ""}, "invalid Remote conversation content"},
      {"delta limit", MessageDelta{"t", "s", chars(16'385)}, "invalid Remote stream delta"},
      {"stream id", MessageDelta{"t", "", "x"}, "invalid Remote stream_id"},
      {"message limit", MessageCompleted{"t", "s", chars(49'153)}, "invalid Remote message content"},
      {"empty reason", DirectoryRequested{"t", "r", "", "", false, at + 1}, ""},
      {"path 16385", DirectoryRequested{"t", "r", "", chars(16'385), false, at + 1},
       "invalid Remote directory path"},
      {"input null", ToolStarted{"t", "c", "x", "null"}, ""},
      {"input number", ToolStarted{"t", "c", "x", "12"}, ""},
      {"input unclosed", ToolStarted{"t", "c", "x", "{\"a\":1"}, "invalid Remote tool input"},
      {"tool name", ToolStarted{"t", "c", "bad name", "1"}, "invalid Remote tool name"},
      {"output empty", ToolCompleted{"t", "c", true, ""}, "invalid Remote tool output"},
      {"prompt array", QuestionRequested{"t", "q", "[]", at + 1}, "invalid Remote question prompt"},
      {"prompt not json", QuestionRequested{"t", "q", "{", at + 1}, "invalid Remote question prompt"},
      {"cursor 20 digits", ConversationListRequest{"r", chars(20, "9")}, ""},
      {"cursor 21 digits", ConversationListRequest{"r", chars(21, "9")}, "invalid conversation cursor"},
      {"cursor minus", ConversationListRequest{"r", "-1"}, "invalid conversation cursor"},
      {"cursor point", ConversationOpen{"r", "c", "1.5"}, "invalid conversation cursor"},
      {"revision", ConversationListSnapshot{"r", MAX_WIRE_INTEGER + 1, "[]", false, "", ""},
       "invalid conversation revision"},
      {"list json", ConversationListSnapshot{"r", 1, "", false, "", ""}, "invalid Remote conversation list"},
      {"messages json", ConversationSnapshot{"r", "c", 1, true, "x", false, "", ""},
       "invalid Remote conversation messages"},
      {"list error code", ConversationListFailed{"r", "Bad"}, "invalid conversation error code"},
      {"unavailable code", ConversationUnavailable{"r", "c", "", false}, "invalid conversation error code"},
      {"approve deny", ApprovalApproved{"t", "a", "deny"}, "invalid Remote approval scope"},
      {"reject once", ApprovalRejected{"t", "a", "once"}, "invalid Remote rejection scope"},
      {"approval id", ApprovalApproved{"t", "", "once"}, "invalid Remote approval_id"},
      {"summary", ApprovalRequired{"t", "a", "x", chars(4'097), at + 1}, "invalid Remote approval summary"},
      {"expiry max", ApprovalRequired{"t", "a", "x", "s", at + PROMPT_LIFETIME_MS}, ""},
      {"expiry over", ApprovalRequired{"t", "a", "x", "s", at + PROMPT_LIFETIME_MS + 1},
       "invalid Remote approval expiry"},
      {"expiry equal", PlanProposed{"t", "p", "x", at}, "invalid Remote plan request expiry"},
      {"question expiry", QuestionRequested{"t", "q", "{}", at}, "invalid Remote question request expiry"},
      {"directory expiry", DirectoryRequested{"t", "r", "", "", false, 0},
       "invalid Remote directory request expiry"},
      {"plan empty", PlanProposed{"t", "p", "", at + 1}, "invalid Remote plan"},
      {"feedback", PlanResponded{"t", "p", true, chars(16'385)}, "invalid Remote plan feedback"},
      {"answer", QuestionResponded{"t", "q", std::string("\0", 1)}, "invalid Remote question answer"},
      {"failure code upper", TaskFailed{"t", "Bad", "m"}, "invalid Remote task failure"},
      {"failure empty message", TaskFailed{"t", "bad", ""}, "invalid Remote task failure"},
      {"failure long", TaskFailed{"t", "bad", chars(2'049)}, "invalid Remote task failure"},
      {"artifact ok", artifact("a.txt", "text/plain", MAX_LOCAL_ARTIFACT_BYTES, url, at + 1), ""},
      {"artifact size", artifact("a.txt", "text/plain", MAX_LOCAL_ARTIFACT_BYTES + 1, url, at + 1),
       "invalid Remote artifact size"},
      {"url slash", artifact("a", "a/b", 1, url + "/", at + 1), "invalid Remote artifact URL"},
      {"url port", artifact("a", "a/b", 1, "https://relay.velmora.app:443/v1/artifacts", at + 1),
       "invalid Remote artifact URL"},
      {"url query", artifact("a", "a/b", 1, url + "?x=1", at + 1), "invalid Remote artifact URL"},
      {"url http", artifact("a", "a/b", 1, "http://relay.velmora.app/v1/artifacts", at + 1),
       "invalid Remote artifact URL"},
      {"name dotdot", artifact("..", "a/b", 1, url, at + 1), "invalid Remote artifact filename"},
      {"name slash", artifact("a/b", "a/b", 1, url, at + 1), "invalid Remote artifact filename"},
      {"name backslash", artifact("a\\b", "a/b", 1, url, at + 1), "invalid Remote artifact filename"},
      {"name spaces", artifact("  \u3000 ", "a/b", 1, url, at + 1), "invalid Remote artifact filename"},
      {"name C1 control", artifact("a\u0085b", "a/b", 1, url, at + 1), "invalid Remote artifact filename"},
      {"name 256", artifact(chars(256), "a/b", 1, url, at + 1), "invalid Remote artifact filename"},
      {"media no subtype", artifact("a", "text/", 1, url, at + 1), "invalid Remote media type"},
      {"media no type", artifact("a", "/plain", 1, url, at + 1), "invalid Remote media type"},
      {"media two slashes", artifact("a", "a/b/c", 1, url, at + 1), "invalid Remote media type"},
      {"media params", artifact("a", "text/plain;charset=utf-8", 1, url, at + 1),
       "invalid Remote media type"},
      {"hash short", artifact("a", "a/b", 1, url, at + 1, testing::kSampleKey16),
       "invalid Remote artifact hash"},
      {"hash bits", artifact("a", "a/b", 1, url, at + 1, chars(42, "A") + "B"),
       "invalid Remote artifact hash"},
      {"artifact expiry", artifact("a", "a/b", 1, url, at), "invalid Remote artifact expiry"},
      {"platform", DeviceMetadata{"PC", "linux", "1.0"}, "invalid Remote device platform"},
      {"device name blank", DeviceMetadata{" \t", "ios", "1.0"}, "invalid Remote device name"},
      {"device name long", DeviceMetadata{chars(129), "ios", "1.0"}, "invalid Remote device name"},
      {"app version", DeviceMetadata{"PC", "android", ".1"}, "invalid Remote app version"},
      {"app version build", DeviceMetadata{"PC", "macos", "1.2.3-beta+45"}, ""},
      {"revoked role", DeviceRevoked{"phone", testing::kSampleKey16}, "invalid Remote revoked role"},
      {"revoked key 21", DeviceRevoked{"desktop", chars(21, "A")}, "invalid Remote revoked key"},
      {"revoked key 23", DeviceRevoked{"desktop", chars(23, "A")}, "invalid Remote revoked key"},
  };
  for (const auto& c : cases) {
    // Each payload is wrapped in common members that pass on their own, so any error comes from
    // the payload's rules.
    const Status s = validate_remote_event(sample_event(c.payload));
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), c.error) << c.name;
    }
  }
}

TEST(RemoteEventValidation, CommonMembers) {
  RemoteEvent e = sample_event(event::DeviceBusy{});
  EXPECT_TRUE(validate_remote_event(e).ok());
  // Each case breaks one common member on a copy of an event that passes, so exactly that member's
  // error must appear.
  const std::pair<std::function<void(RemoteEvent&)>, std::string> cases[] = {
      {[](RemoteEvent& x) { x.event_id = chars(129); }, "invalid Remote event_id"},
      {[](RemoteEvent& x) { x.event_id = "a.b"; }, "invalid Remote event_id"},
      {[](RemoteEvent& x) { x.device_id = ""; }, "invalid Remote device_id"},
      {[](RemoteEvent& x) { x.session_id = "caf\u00e9"; }, "invalid Remote session_id"},
      {[](RemoteEvent& x) { x.created_at = MAX_WIRE_INTEGER + 1; }, "invalid Remote event timestamp"},
  };
  for (const auto& [mutate, error] : cases) {
    RemoteEvent copy = e;
    mutate(copy);
    EXPECT_EQ(validate_remote_event(copy).error(), error);
  }
  // 128 characters and a created_at of 0 both pass, so 128 is the inclusive id limit and 0 is a
  // valid timestamp.
  e.event_id = chars(128);
  e.created_at = 0;
  EXPECT_TRUE(validate_remote_event(e).ok());
}

}  // namespace
}  // namespace velmora::remote_protocol
