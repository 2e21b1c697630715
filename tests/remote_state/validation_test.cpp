// The load checks of stored devices and tasks, rule by rule.
#include "velmora/remote_state/validation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "remote_test_support.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"

namespace velmora::remote {
namespace {

using testing::fixed_desktop_keys;
using testing::paired_device;

// Builds a real encoded relay ciphertext frame with the given sequence and ack, and fixed-length
// ID, nonce and body. The pending-window cases need raw entries that decode, so that the later
// checks on frame kind, sequence and ack are reached at all.
std::string ciphertext_frame(std::uint64_t sequence, std::uint64_t ack) {
  remote_protocol::RelayCiphertext f;
  f.message_id = std::string(22, 'A');
  f.sequence = sequence;
  f.ack = ack;
  f.sent_at = 1;
  f.nonce = std::string(16, 'A');
  f.ciphertext = b64url_encode(std::vector<std::uint8_t>(160, 7));
  return *remote_protocol::encode_relay_frame(remote_protocol::RelayFrame(f));
}

// Replaces the device's send state. It sets the last relay-accepted sequence, the next outgoing
// sequence, and one pending entry per listed sequence, whose raw text is a matching ciphertext
// frame with ack 0.
void with_pending(PersistedDevice& d, std::uint64_t accepted, std::initializer_list<std::uint64_t> sequences,
                  std::uint64_t next) {
  d.last_relay_accepted_sequence = accepted;
  d.next_outgoing_sequence = next;
  d.pending.clear();
  for (auto s : sequences) d.pending.push_back({s, ciphertext_frame(s, 0)});
}

// Each case starts from a freshly paired device and changes one thing. The expected errors also
// show the order of the checks: "empty texts" blanks every field yet reports only the route error,
// so the route is checked before identity, key IDs and metadata.
TEST(ValidatePersistedDevice, RulesInOrder) {
  const auto keys = fixed_desktop_keys();
  // A second device paired with seed 9. Its key ID is well formed but belongs to another key, so
  // copying it in passes the format checks and fails only at the fingerprint comparison.
  const auto other = paired_device(keys, 9);
  struct Case {
    const char* name;
    std::function<void(PersistedDevice&)> edit;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"fresh", [](PersistedDevice&) {}, nullptr},
      {"empty texts", [](PersistedDevice& d) { d = PersistedDevice{}; }, "invalid Remote route"},
      {"route", [](PersistedDevice& d) { d.route_id += "="; }, "invalid Remote route"},
      {"identity", [](PersistedDevice& d) { d.peer_identity_public_key.pop_back(); },
       "invalid Remote identity"},
      {"key id", [](PersistedDevice& d) { d.peer_key_id = "short"; }, "invalid Remote key ID"},
      {"capability id", [](PersistedDevice& d) { d.local_capability_key_id += "A"; },
       "invalid Remote capability ID"},
      {"peer fingerprint", [&](PersistedDevice& d) { d.peer_key_id = other.peer_key_id; },
       "Remote key fingerprint mismatch"},
      {"desktop fingerprint", [&](PersistedDevice& d) { d.local_capability_key_id = other.peer_key_id; },
       "Remote key fingerprint mismatch"},
      {"blank name", [](PersistedDevice& d) { d.name = "   "; }, "invalid Remote device metadata"},
      {"long name", [](PersistedDevice& d) { d.name = std::string(129, 'n'); },
       "invalid Remote device metadata"},
      {"128-byte name", [](PersistedDevice& d) { d.name = std::string(128, 'n'); }, nullptr},
      {"tab in name", [](PersistedDevice& d) { d.name = "a\tb"; }, "invalid Remote device metadata"},
      {"U+0085 in name", [](PersistedDevice& d) { d.name = "a\xC2\x85"; }, "invalid Remote device metadata"},
      {"platform windows", [](PersistedDevice& d) { d.platform = "windows"; },
       "invalid Remote device metadata"},
      {"platform Android", [](PersistedDevice& d) { d.platform = "Android"; },
       "invalid Remote device metadata"},
      {"app version", [](PersistedDevice& d) { d.app_version = "-1"; }, "invalid Remote device metadata"},
      {"exchange key", [](PersistedDevice& d) { d.peer_exchange_public_key = "x"; },
       "invalid Remote exchange key"},
      {"metadata hash", [](PersistedDevice& d) { d.last_local_metadata_hash = std::string(43, 'A'); },
       "invalid Remote metadata hash"},
      {"next 0", [](PersistedDevice& d) { d.next_outgoing_sequence = 0; }, "invalid Remote sequence state"},
      {"next above 2^53-1", [](PersistedDevice& d) { d.next_outgoing_sequence = MAX_REMOTE_SEQUENCE + 1; },
       "invalid Remote sequence state"},
      {"incoming above 2^53-1",
       [](PersistedDevice& d) { d.last_incoming_sequence = MAX_REMOTE_SEQUENCE + 1; },
       "invalid Remote sequence state"},
      {"65 pending",
       [](PersistedDevice& d) {
         // The raws are "x", which is not a frame, yet the expected error is the sequence-state
         // one. So the count of 65 pending entries is rejected before any raw text is decoded.
         d.next_outgoing_sequence = 66;
         for (std::uint64_t s = 1; s <= 65; ++s) d.pending.push_back({s, "x"});
       },
       "invalid Remote sequence state"},
      {"window 5,6,7 next 8",
       [](PersistedDevice& d) {
         // Accepted 4, pending 5, 6 and 7, next 8: the window runs on without a gap from the
         // accepted point up to the next sequence, which is valid.
         with_pending(d, 4, {5, 6, 7}, 8);
       },
       nullptr},
      {"window 5,6,7 next 9",
       [](PersistedDevice& d) {
         // Same window, but next 9 leaves sequence 8 neither pending nor next, which is reported
         // as a bad tail.
         with_pending(d, 4, {5, 6, 7}, 9);
       },
       "invalid Remote pending sequence tail"},
      {"window 5,7",
       [](PersistedDevice& d) {
         // The gap is inside the window (6 is missing), which gives the window error rather than
         // the tail error.
         with_pending(d, 4, {5, 7}, 8);
       },
       "invalid Remote pending window"},
      {"raw too long",
       [](PersistedDevice& d) {
         with_pending(d, 0, {1}, 2);
         // 262,145 bytes is 2^18 + 1. Spaces do not decode as a frame, yet the expected error is
         // the window one, so the length limit is checked before decoding.
         d.pending[0].raw = std::string(262'145, ' ');
       },
       "invalid Remote pending window"},
      {"raw not a frame",
       [](PersistedDevice& d) {
         with_pending(d, 0, {1}, 2);
         // Text that does not decode gets the relay decoder's own error, passed through unchanged.
         d.pending[0].raw = "nope";
       },
       "invalid Relay frame"},
      {"raw is relay.ack",
       [](PersistedDevice& d) {
         with_pending(d, 0, {1}, 2);
         // A well-formed frame of the wrong kind: an acknowledgement cannot stand as a pending
         // outgoing message.
         d.pending[0].raw =
             *remote_protocol::encode_relay_frame(remote_protocol::RelayFrame(remote_protocol::RelayAck{0}));
       },
       "invalid Remote pending frame"},
      {"raw with other sequence",
       [](PersistedDevice& d) {
         with_pending(d, 0, {1}, 2);
         // The frame decodes as ciphertext, but its sequence 2 differs from the entry's sequence
         // 1.
         d.pending[0].raw = ciphertext_frame(2, 0);
       },
       "invalid Remote pending frame"},
      {"raw acknowledging the future",
       [](PersistedDevice& d) {
         with_pending(d, 0, {1}, 2);
         // Ack 3 on a freshly paired device is refused, while the ack 0 that with_pending writes
         // passes.
         d.pending[0].raw = ciphertext_frame(1, 3);
       },
       "invalid Remote pending frame"},
  };
  // Every case gets a new device from seed 3, so no edit carries over into the next case.
  for (const auto& c : cases) {
    PersistedDevice d = paired_device(keys, 3);
    c.edit(d);
    auto result = validate_persisted_device(d, keys);
    if (!c.error) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    } else {
      // ASSERT rather than EXPECT, so that error() is never read from a result that unexpectedly
      // succeeded.
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(ValidatePersistedTask, RulesInOrder) {
  // The only known route. A task naming any other route fails, and the last check below passes an
  // empty set.
  const std::unordered_set<std::string> routes{"route"};
  // The smallest task the validator accepts; each case edits a fresh copy.
  auto base = [] {
    PersistedRemoteTask t;
    t.route_id = "route";
    t.task_id = "task";
    t.remote_session_id = "session";
    t.local_session_id = "local";
    return t;
  };
  struct Case {
    const char* name;
    std::function<void(PersistedRemoteTask&)> edit;
    const char* error;
  };
  std::vector<std::string> many;
  // Thirty-three distinct IDs, c0 to c32. The rejection can only come from their count, not from
  // repetition.
  for (int i = 0; i < 33; ++i) many.push_back("c" + std::to_string(i));
  const Case cases[] = {
      {"fresh", [](PersistedRemoteTask&) {}, nullptr},
      {"unknown route", [](PersistedRemoteTask& t) { t.route_id = "other"; }, "invalid Remote task state"},
      {"bad task id", [](PersistedRemoteTask& t) { t.task_id = "a.b"; }, "invalid Remote task state"},
      {"created too late", [](PersistedRemoteTask& t) { t.created_at_ms = MAX_REMOTE_SEQUENCE + 1; },
       "invalid Remote task state"},
      {"approval without expiry", [](PersistedRemoteTask& t) { t.pending_approval_id = "a"; },
       "invalid Remote task state"},
      {"two prompts",
       [](PersistedRemoteTask& t) {
         // An approval and an interaction, each complete with ID and expiry, pending at once: a
         // task holds at most one prompt.
         t.pending_approval_id = "a";
         t.pending_approval_expires_at_ms = 1;
         t.pending_interaction_id = "i";
         t.pending_interaction_kind = "plan";
         t.pending_interaction_expires_at_ms = 1;
       },
       "invalid Remote task state"},
      {"completed with prompt",
       [](PersistedRemoteTask& t) {
         // A completed task may not still hold a pending interaction.
         t.completed = true;
         t.pending_interaction_id = "i";
         t.pending_interaction_kind = "plan";
         t.pending_interaction_expires_at_ms = 1;
       },
       "invalid Remote task state"},
      {"kind Plan",
       [](PersistedRemoteTask& t) {
         t.pending_interaction_id = "i";
         // The only difference from the kind used in the other cases is the capital letter.
         t.pending_interaction_kind = "Plan";
         t.pending_interaction_expires_at_ms = 1;
       },
       "invalid Remote task state"},
      {"33 consumed", [&](PersistedRemoteTask& t) { t.consumed_approval_ids = many; },
       "invalid Remote task state"},
      {"pending approval consumed",
       [](PersistedRemoteTask& t) {
         // An approval both pending and already consumed is contradictory and gets the
         // approval-specific error.
         t.pending_approval_id = "a";
         t.pending_approval_expires_at_ms = 1;
         t.consumed_approval_ids = {"a"};
       },
       "invalid Remote approval state"},
      {"repeated consumed approval",
       [](PersistedRemoteTask& t) {
         // Duplicates within the consumed list are refused even though the list is far below the
         // count limit.
         t.consumed_approval_ids = {"a", "a"};
       },
       "invalid Remote approval state"},
      {"repeated consumed interaction",
       [](PersistedRemoteTask& t) {
         // The interaction list has its own error text, separate from the approval one.
         t.consumed_interaction_ids = {"a", "a"};
       },
       "invalid Remote interaction state"},
  };
  for (const auto& c : cases) {
    auto t = base();
    c.edit(t);
    auto result = validate_persisted_task(t, routes);
    if (!c.error) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
  // With no known routes, even the base task fails the route check.
  EXPECT_FALSE(validate_persisted_task(base(), {}).ok());
}

TEST(KeyHelpers, IdentifierAndVersionRules) {
  EXPECT_FALSE(is_valid_identifier(""));
  // 128 characters is the longest accepted identifier; 129 fails.
  EXPECT_TRUE(is_valid_identifier(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_identifier(std::string(129, 'a')));
  // The dot, the space and the non-ASCII bytes all fall outside the allowed characters: ASCII
  // letters, digits, '-' and '_'.
  for (const char* bad : {"a.b", "a b", "\xC3\xA9"}) EXPECT_FALSE(is_valid_identifier(bad)) << bad;
  EXPECT_TRUE(is_valid_identifier("Az09-_"));
  for (const char* good : {"7", "1.2.3", "1.2.3-beta+45"}) EXPECT_TRUE(is_valid_app_version(good)) << good;
  // A version must start with a digit and contain no space; the empty string fails.
  for (const char* bad : {"", ".1", "-1", "1 2"}) EXPECT_FALSE(is_valid_app_version(bad)) << bad;
  // 32 characters is the longest accepted version.
  EXPECT_FALSE(is_valid_app_version(std::string(33, '1')));
  EXPECT_TRUE(is_valid_app_version(std::string(32, '1')));
}

TEST(KeyHelpers, JsonFieldReadersAndIdentityCheck) {
  const std::string id(22, 'A');
  // route_id holds 43 base64url characters, which encode 32 bytes. n is a number. bad holds 22
  // characters plus one more, so 23, one too many for a 16-byte ID.
  auto obj = *json::parse(R"({"route_id":")" + std::string(43, 'A') + R"(","n":5,"bad":")" + id + "B\"}");
  EXPECT_EQ(*json_key32_field(obj, "route_id"), std::string(43, 'A'));
  // A field of the wrong JSON type gets the same message form, naming the field, as a missing or
  // malformed one.
  EXPECT_EQ(json_key32_field(obj, "n").error(), "invalid Relay n");
  EXPECT_EQ(json_id16_field(obj, "missing").error(), "invalid Relay missing");
  EXPECT_EQ(json_id16_field(obj, "bad").error(), "invalid Relay bad");
  // A non-object value is refused with the field's name rather than a separate type error.
  EXPECT_EQ(json_id16_field(json::Value(5), "route_id").error(), "invalid Relay route_id");
  EXPECT_EQ(*map_key32_field(obj.as_object(), "route_id"), std::string(43, 'A'));

  const auto keys = fixed_desktop_keys();
  auto state = new_remote_state(keys);
  EXPECT_TRUE(verify_desktop_identity(state, keys).ok());
  state.desktop_id = std::string(22, 'A');
  // Changing the stored desktop ID alone is enough to break the match with the keys.
  EXPECT_EQ(verify_desktop_identity(state, keys).error(), "Remote identity does not match protected storage");

  auto device = paired_device(keys, 3);
  // A freshly paired device has no peer exchange key yet. Once one is set, a malformed one gives a
  // different error.
  EXPECT_EQ(artifact_key_agreement(keys, device).error(), "peer exchange key is not established");
  device.peer_exchange_public_key = "x";
  EXPECT_EQ(artifact_key_agreement(keys, device).error(), "invalid peer exchange key");
}

}  // namespace
}  // namespace velmora::remote
