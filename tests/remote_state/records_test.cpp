// remote.json records: the exact pretty form, the reader's defaults and the
// exact text of every reader failure.
#include "velmora/remote_state/records.hpp"
#include "file_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::remote {
namespace {

using velmora::test::read_file;

// Pins down the remote.json record layer: encode_remote_state_text must give a byte-exact pretty
// form that matches a testdata file and the generic json::write_pretty layout;
// write_remote_state_text must stream that same text in pieces to a sink that can stop it;
// decode_remote_state_text, read_persisted_device and read_persisted_task must fill defaults,
// accept object and array forms and produce exact failure texts. sample_state builds one device
// and one task with text that needs escaping, a pending frame and the largest u64, and the
// pretty-form and round-trip tests share it. The parse helper and kDeviceCore feed the reader
// tests.
PersistedRemoteState sample_state() {
  PersistedRemoteState s;
  s.desktop_id = "AAAAAAAAAAAAAAAAAAAAAA";
  s.identity_public_key = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA";
  s.exchange_public_key = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA";
  PersistedDevice d;
  d.route_id = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDA";
  d.name = "Ana's \"phone\" \xc3\xa9\n";
  d.platform = "ios";
  d.app_version = "2.4.1";
  d.paired_at_ms = 1700000000123;
  d.peer_identity_public_key = "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEA";
  d.peer_key_id = "FFFFFFFFFFFFFFFFFFFFFA";
  d.local_capability_key_id = "AAAAAAAAAAAAAAAAAAAAAA";
  d.next_outgoing_sequence = 2;
  d.pending.push_back({1, "{\"v\":1}"});
  s.devices.push_back(d);
  PersistedRemoteTask t;
  t.route_id = d.route_id;
  t.task_id = "task-1";
  t.remote_session_id = "session_1";
  t.local_session_id = "remote_x";
  t.created_at_ms = 18446744073709551615ULL;
  t.pending_approval_id = "approval_1";
  t.pending_approval_expires_at_ms = 1700000086400;
  t.consumed_interaction_ids = {"consumed_a", "consumed_b"};
  s.tasks.push_back(t);
  return s;
}

TEST(RemoteStateText, PrettyFormIsByteExactAndRoundTrips) {
  const std::string expected =
      read_file(std::string(VELMORA_TESTDATA_DIR) + "/remote_state/state_pretty.json");
  // Stops the test at once if the testdata file could not be read, before any byte comparison.
  ASSERT_FALSE(expected.empty());
  const auto state = sample_state();
  const std::string text = encode_remote_state_text(state);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(encode_remote_state_text(state), text);  // saving twice gives the same bytes
  // Decoding the written text must give a state equal field by field to the original, including
  // the u64 maximum in created_at_ms.
  auto back = decode_remote_state_text(text);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, state);
}

// The state's own writer must lay out any shape exactly as the generic pretty
// writer would: several devices, one without pending frames, optional values
// set and unset, escapes in every kind of text.
TEST(RemoteStateText, LayoutMatchesGenericPrettyWriterForAnyShape) {
  // The second device has a route with a tab and a control byte, no pending frames,
  // last_seen_at_ms set to zero and an empty metadata hash, so optionals set to zero or to empty
  // text are laid out next to unset ones.
  auto s = sample_state();
  PersistedDevice second = s.devices.front();
  second.route_id = "second\t\x01";
  second.pending.clear();
  second.last_seen_at_ms = 0;
  second.peer_exchange_public_key = "\\";
  second.last_local_metadata_hash = "";
  s.devices.push_back(second);
  // The first device gains a frame at the u64 maximum with non-ASCII text, and a second task flips
  // completed and sets the interaction fields.
  s.devices.front().pending.push_back({18446744073709551615ULL, "\x7f\xe2\x82\xac"});
  PersistedRemoteTask t = s.tasks.front();
  t.completed = true;
  t.consumed_approval_ids = {"a"};
  t.consumed_interaction_ids.clear();
  t.pending_interaction_kind = "question";
  t.pending_interaction_expires_at_ms = 7;
  s.tasks.push_back(t);
  s.enabled = false;
  const std::string text = encode_remote_state_text(s);
  // Parsing the output and writing it again with the generic writer must give back the same text,
  // which checks the layout without a file.
  auto tree = json::parse(text);
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(json::write_pretty(*tree), text);
}

TEST(RemoteStateText, EmptyListsStayOnTheirKeyLine) {
  // A state with only desktop_id set: both lists are empty and must be written as [] on their key
  // lines, with tasks last.
  PersistedRemoteState s;
  s.desktop_id = "d";
  const std::string text = encode_remote_state_text(s);
  EXPECT_NE(text.find("\n  \"devices\": [],\n  \"tasks\": []\n}"), std::string::npos) << text;
  // The closing brace is the last character, so no trailing newline is written.
  EXPECT_EQ(text.back(), '}');
}

// Uses EXPECT rather than ASSERT so it can return a value; on bad input it flags the test and
// returns a default json::Value so the reader call still runs.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The members a device object needs for the reader to accept it with everything else absent;
// objects built from it isolate one extra member or fault.
constexpr const char* kDeviceCore =
    R"("route_id":"r","name":"n","platform":"ios","paired_at_ms":5,"peer_identity_public_key":"k",)"
    R"("peer_key_id":"p","local_capability_key_id":"c")";

TEST(RemoteStateText, WrittenInPiecesAddsUpToTheTextAndStopsAtAFailedWrite) {
  auto state = sample_state();
  // 400 more copies of the task make the text too large to arrive as one piece, which the piece
  // count then confirms.
  for (int i = 0; i < 400; ++i) {
    auto task = state.tasks.front();
    task.task_id = "task-" + std::to_string(i);
    state.tasks.push_back(task);
  }
  const std::string text = encode_remote_state_text(state);
  std::string joined;
  int pieces = 0;
  // The sink appends each piece and returns true to keep going; the joined pieces must equal the
  // whole-text encoder's output.
  EXPECT_TRUE(write_remote_state_text(state, [&](std::string_view piece) {
    joined.append(piece);
    ++pieces;
    return true;
  }));
  EXPECT_EQ(joined, text);
  EXPECT_GT(pieces, 1);  // the text is larger than one piece

  int calls = 0;
  // A sink that returns false on its first piece stops the writer at once: it is called exactly
  // once and the writer returns false.
  EXPECT_FALSE(write_remote_state_text(state, [&](std::string_view) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);
}

TEST(PersistedDeviceReader, DefaultsForAbsentFields) {
  // Defaults: app_version "0", next_outgoing_sequence 1, the other three counters 0, optionals
  // absent and no pending frames; the sum checks the three counters together.
  auto d = read_persisted_device(parse(std::string("{") + kDeviceCore + "}"));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->app_version, "0");
  EXPECT_FALSE(d->last_seen_at_ms);
  EXPECT_FALSE(d->peer_exchange_public_key);
  EXPECT_FALSE(d->last_local_metadata_hash);
  EXPECT_EQ(d->next_outgoing_sequence, 1u);
  EXPECT_EQ(d->last_incoming_sequence + d->last_peer_ack + d->last_relay_accepted_sequence, 0u);
  EXPECT_TRUE(d->pending.empty());

  // Array form: the first ten fields, the rest defaulted.
  auto a = read_persisted_device(parse(R"(["r","n","ios","1.0",5,null,"k","x","p","c"])"));
  // The ten values map in kDeviceNames order, so "x" at index 7 lands in peer_exchange_public_key
  // and the null at index 5 leaves last_seen_at_ms absent.
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->peer_exchange_public_key, "x");
  EXPECT_EQ(a->next_outgoing_sequence, 1u);

  auto task = read_persisted_task(parse(R"({"route_id":"r","task_id":"t","remote_session_id":"s",)"
                                        R"("local_session_id":"l","created_at_ms":0})"));
  // Task defaults are completed false and no consumed ids; an array of just the five leading
  // values is accepted too.
  ASSERT_TRUE(task.ok()) << task.error();
  EXPECT_FALSE(task->completed);
  EXPECT_TRUE(task->consumed_approval_ids.empty());
  EXPECT_TRUE(read_persisted_task(parse(R"(["r","t","s","l",0])")).ok());
}

// The tail of every unknown-field message for a device, listing all sixteen fields in the order
// the array form uses, the same 16 the length errors name.
const std::string kDeviceNames =
    "expected one of `route_id`, `name`, `platform`, `app_version`, `paired_at_ms`, `last_seen_at_ms`, "
    "`peer_identity_public_key`, `peer_exchange_public_key`, `peer_key_id`, `local_capability_key_id`, "
    "`last_local_metadata_hash`, `next_outgoing_sequence`, `last_incoming_sequence`, `last_peer_ack`, "
    "`last_relay_accepted_sequence`, `pending`";

TEST(PersistedRecordReader, FailureTexts) {
  const std::string core = kDeviceCore;
  // Appends one member to kDeviceCore, so the only fault in the object is the one under test.
  auto device = [&](const std::string& extra) { return "{" + core + extra + "}"; };
  // Lacks both name and peer_key_id, yet name is the one reported: missing fields are named in
  // declaration order, just as {} names route_id first.
  const std::string no_name =
      R"({"route_id":"r","platform":"ios","paired_at_ms":5,"peer_identity_public_key":"k",)"
      R"("local_capability_key_id":"c"})";
  struct Case {
    std::string json;
    bool task;
    std::string error;
  };
  // When an object has several faults, the first in sorted key order wins: "aaa" sorts before
  // "name", so the unknown field is named, while "zzz" sorts after it, so the null name is.
  // Numbers that are not non-negative integers within u64 are named as floating point with a
  // decimal point: one past the u64 maximum prints as 18446744073709551616.0 and 1e3 as 1000.0,
  // while -1 is an integer and so an invalid value. 17 elements is one more than the 16 fields.
  const Case cases[] = {
      {"{}", false, "missing field `route_id`"},
      {no_name, false, "missing field `name`"},
      {R"({"route_id":"r","name":"n","platform":"ios","peer_identity_public_key":"k","peer_key_id":"p","local_capability_key_id":"c"})",
       false, "missing field `paired_at_ms`"},
      {device(R"(,"Route_id":"x")"), false, "unknown field `Route_id`, " + kDeviceNames},
      {R"({"aaa":1,"name":null})", false, "unknown field `aaa`, " + kDeviceNames},
      {R"({"zzz":1,"name":null})", false, "invalid type: null, expected a string"},
      // Faults met in file order are named as a visit in key order meets them.
      {R"({"name":"n","route_id":5,"aaa":1})", false, "unknown field `aaa`, " + kDeviceNames},
      {R"({"zzz":1,"route_id":"r","name":5})", false, "invalid type: integer `5`, expected a string"},
      {R"({"paired_at_ms":18446744073709551616})", false,
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"paired_at_ms":1.0})", false, "invalid type: floating point `1.0`, expected u64"},
      {R"({"paired_at_ms":1e3})", false, "invalid type: floating point `1000.0`, expected u64"},
      // Beyond a double's range: named like any number with an exponent.
      {R"({"paired_at_ms":1e400})", false, "invalid type: floating point `inf`, expected u64"},
      {R"({"paired_at_ms":-1e400})", false, "invalid type: floating point `-inf`, expected u64"},
      {R"({"paired_at_ms":1e-400})", false, "invalid type: floating point `0.0`, expected u64"},
      {R"({"paired_at_ms":-0})", false, "invalid type: floating point `-0.0`, expected u64"},
      {R"({"paired_at_ms":"5"})", false, "invalid type: string \"5\", expected u64"},
      {R"({"paired_at_ms":-1})", false, "invalid value: integer `-1`, expected u64"},
      {R"({"pending":null})", false, "invalid type: null, expected a sequence"},
      {R"({"pending":[{"raw":"x"}]})", false, "missing field `sequence`"},
      {R"({"pending":[[1]]})", false,
       "invalid length 1, expected struct PersistedPendingFrame with 2 elements"},
      {R"({"pending":[[1,"x",2]]})", false, "invalid length 3, expected fewer elements in array"},
      {R"(["r","n","ios","1",5,null,"k",null,"p"])", false,
       "invalid length 9, expected struct PersistedDevice with 16 elements"},
      {R"(["r","n","ios"])", false, "invalid length 4, expected struct PersistedDevice with 16 elements"},
      {R"(["r","n","ios","1",5,null,"k",null,"p","c",null,1,0,0,0,[],1])", false,
       "invalid length 17, expected fewer elements in array"},
      {R"("device")", false, "invalid type: string \"device\", expected struct PersistedDevice"},
      {"true", false, "invalid type: boolean `true`, expected struct PersistedDevice"},
      {"7", true, "invalid type: integer `7`, expected struct PersistedRemoteTask"},
      {"null", true, "invalid type: null, expected struct PersistedRemoteTask"},
      {R"(["r","t","s","l"])", true,
       "invalid length 4, expected struct PersistedRemoteTask with 13 elements"},
      {R"({"completed":null})", true, "invalid type: null, expected a boolean"},
      {R"({"consumed_approval_ids":null})", true, "invalid type: null, expected a sequence"},
      {R"({"consumed_approval_ids":[7]})", true, "invalid type: integer `7`, expected a string"},
      {R"({"route_id":"r","task_id":"t","remote_session_id":"s","local_session_id":"l"})", true,
       "missing field `created_at_ms`"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.json);
    // Each case is read as a task or as a device, as its flag says, and only the error text is
    // compared.
    std::string got = c.task ? read_persisted_task(value).error() : read_persisted_device(value).error();
    EXPECT_EQ(got, c.error) << c.json;
  }
  // The largest u64 is read; null in an optional field means absent.
  auto max = read_persisted_device(parse(device(R"(,"last_seen_at_ms":18446744073709551615)")));
  ASSERT_TRUE(max.ok()) << max.error();
  EXPECT_EQ(*max->last_seen_at_ms, 18446744073709551615ULL);
}

TEST(RemoteStateText, LoadingDecisions) {
  // The four members a loadable version-3 state needs besides schema_version; devices and tasks
  // may be absent.
  const std::string head =
      R"("enabled":true,"desktop_id":"d","identity_public_key":"i","exchange_public_key":"e")";
  struct Case {
    std::string text;
    enum { none, state, failure } outcome;
    std::string error;
  };
  // A missing, string, fractional, negative, out-of-range or version-2 schema_version, or a top
  // level that is not an object, means no stored state rather than an error, even with other
  // members present; 4 is refused as unsupported; 3 is read strictly. Empty text, a leading
  // byte-order mark and a cut-off object fail with the invalid-state prefix.
  const Case cases[] = {
      {"{}", Case::none, ""},
      {"[]", Case::none, ""},
      {"5", Case::none, ""},
      {R"({"schema_version":"3"})", Case::none, ""},
      {R"({"schema_version":3.0})", Case::none, ""},
      {R"({"schema_version":-1})", Case::none, ""},
      {R"({"schema_version":2,"x":1})", Case::none, ""},
      {R"({"schema_version":1e400})", Case::none, ""},
      {R"({"schema_version":4})", Case::failure, "unsupported Remote state version 4"},
      {"{\"schema_version\":3," + head + "}", Case::state, ""},
      {"{\"schema_version\":3," + head + ",\"extra\":1}", Case::failure,
       "Remote state is invalid: unknown field `extra`, expected one of `schema_version`, `enabled`, "
       "`desktop_id`, `identity_public_key`, `exchange_public_key`, `devices`, `tasks`"},
      {"{\"schema_version\":3," + head + R"(,"devices":[{"pending":[{"raw":"x"}]}]})", Case::failure,
       "Remote state is invalid: missing field `sequence`"},
      // A repeated key is read once with its later value, at any depth.
      {"{\"schema_version\":3," + head + ",\"devices\":[1],\"devices\":[]}", Case::state, ""},
      {"{\"schema_version\":3,\"schema_version\":4}", Case::failure, "unsupported Remote state version 4"},
      {"{\"schema_version\":4,\"schema_version\":3," + head + "}", Case::state, ""},
      {"{\"schema_version\":3," + head + R"(,"devices":[{"pending":[{"raw":"x","raw":"y"}]}]})",
       Case::failure, "Remote state is invalid: missing field `sequence`"},
      {"", Case::failure, ""},
      {"\xEF\xBB\xBF{}", Case::failure, ""},
      {"{\"schema_version\":3,", Case::failure, ""},
  };
  for (const auto& c : cases) {
    auto out = decode_remote_state_text(c.text);
    switch (c.outcome) {
      case Case::none:
        ASSERT_TRUE(out.ok()) << c.text << ": " << out.error();
        EXPECT_FALSE(out->has_value()) << c.text;
        break;
      case Case::state:
        ASSERT_TRUE(out.ok()) << c.text << ": " << out.error();
        ASSERT_TRUE(out->has_value());
        EXPECT_TRUE((*out)->devices.empty() && (*out)->tasks.empty());
        break;
      case Case::failure:
        ASSERT_FALSE(out.ok()) << c.text;
        // An empty expected error checks only the prefix, for syntax failures whose detail text
        // the test does not fix.
        if (!c.error.empty()) EXPECT_EQ(out.error(), c.error);
        else EXPECT_EQ(out.error().rfind("Remote state is invalid: ", 0), 0u) << out.error();
        break;
    }
  }
  // A repeated enabled takes its later false value, so the decoder keeps the last duplicate, not
  // the first.
  auto later = decode_remote_state_text("{\"schema_version\":3," + head + ",\"enabled\":false}");
  ASSERT_TRUE(later.ok() && later->has_value()) << later.error();
  EXPECT_FALSE((*later)->enabled);
}

}  // namespace
}  // namespace velmora::remote
