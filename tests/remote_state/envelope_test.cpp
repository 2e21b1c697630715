// Envelopes against an independent reference (Node's crypto, vectors under
// tests/data/remote_state) and a phone written against OpenSSL directly.
#include "velmora/remote_state/envelope.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "remote_test_support.hpp"
#include "test_phone.hpp"
#include "velmora/remote_crypto/base64url.hpp"

namespace velmora::remote {
namespace {

using testing::filled;

// Reads the whole reference vector file under VELMORA_TESTDATA_DIR into a string and parses it as
// one JSON value, which every fixture instance then shares through the member v.
json::Value vectors() {
  std::ifstream in(std::string(VELMORA_TESTDATA_DIR) + "/remote_state/envelope_vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return *json::parse(ss.str());
}

const std::string& text(const json::Value& v, std::string_view key) { return v.find(key)->as_string(); }
std::uint64_t number(const json::Value& v, std::string_view key) {
  std::uint64_t n = 0;
  v.find(key)->get_u64(n);
  return n;
}

class EnvelopeTest : public ::testing::Test {
 protected:
  // Runs after the default member initializers, so v is already loaded. The fixed seeds must give
  // the desktop keys the reference expects, and the device record pins the phone's identity, key
  // id and exchange key taken from the same vectors.
  EnvelopeTest() {
    keys.identity_seed = filled(1);
    keys.exchange_secret = filled(101);
    device.route_id = text(v, "route_id");
    device.peer_identity_public_key = text(*v.find("phone"), "identity");
    device.peer_key_id = text(*v.find("phone"), "keyId");
    device.local_capability_key_id = text(*v.find("desktop"), "keyId");
    device.peer_exchange_public_key = text(*v.find("phone"), "exchange");
  }

  // Only sequence, nonce and ciphertext come from the vector. The other frame fields are fixed
  // filler that opening does not check beyond the message ID's form.
  remote_protocol::RelayCiphertext frame(const std::string& vector_name) const {
    const json::Value& vec = *v.find(vector_name);
    remote_protocol::RelayCiphertext f;
    f.message_id = std::string(22, 'A');
    f.sequence = number(vec, "sequence");
    f.ack = 0;
    f.sent_at = 1;
    f.nonce = text(vec, "nonce");
    f.ciphertext = text(vec, "ciphertext");
    return f;
  }

  // device_id is the desktop's own key id and DeviceOnline is a payload the desktop may send, so
  // this event passes every sender and role check in seal_envelope.
  remote_protocol::RemoteEvent desktop_event(std::string session = "session-1") const {
    remote_protocol::RemoteEvent e;
    e.event_id = "evt-x";
    e.device_id = text(*v.find("desktop"), "keyId");
    e.session_id = std::move(session);
    e.created_at = 1'700'000'000'000;
    e.payload = remote_protocol::event::DeviceOnline{};
    return e;
  }

  // The phone gets its own fixed seeds and learns only the desktop's public identity and exchange
  // keys.
  velmora::fakes::TestPhone phone() const {
    return velmora::fakes::TestPhone(filled(3), filled(7), device.route_id,
                                     text(*v.find("desktop"), "identity"),
                                     text(*v.find("desktop"), "exchange"));
  }

  // Declared before keys and device, so it is loaded before the constructor body reads it.
  json::Value v = vectors();
  DesktopKeys keys;
  PersistedDevice device;
};

TEST_F(EnvelopeTest, TranscriptValuesMatchTheReference) {
  EXPECT_EQ(b64url_encode(ed25519_public_key(keys)), text(*v.find("desktop"), "identity"));
  EXPECT_EQ(envelope_key_id(ed25519_public_key(keys)), text(*v.find("desktop"), "keyId"));
  EXPECT_EQ(b64url_encode(session_hash("session-1")), text(v, "session_hash_of_session_1"));
  EXPECT_EQ(b64url_encode(type_hash("task.create")), text(v, "type_hash_of_task_create"));
  // The same input hashed for the two purposes must differ, so a session hash can never stand in
  // for a type hash.
  EXPECT_NE(session_hash("x"), type_hash("x"));
  auto link = derive_link_key(keys, device.route_id, *device.peer_exchange_public_key,
                              text(*v.find("desktop"), "identity"), device.peer_identity_public_key,
                              text(*v.find("desktop"), "exchange"));
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(b64url_encode(*link), text(v, "link_key"));
  // Swapping the identity keys in the info gives another key.
  auto swapped = derive_link_key(keys, device.route_id, *device.peer_exchange_public_key,
                                 device.peer_identity_public_key, text(*v.find("desktop"), "identity"),
                                 text(*v.find("desktop"), "exchange"));
  // The link key depends on the order of the two identity keys, not just on which keys are
  // present.
  EXPECT_NE(*swapped, *link);
  // A 32-byte key is 43 unpadded base64url characters. The cases are padding, a character outside
  // the URL-safe alphabet, one character short and one too long.
  for (const std::string& bad :
       {std::string(43, 'A') + "=", std::string(42, 'A') + "+", std::string(42, 'A'), std::string(44, 'A')})
    EXPECT_EQ(derive_link_key(keys, "r", bad, "a", "b", "c").error(), "invalid peer exchange key") << bad;

  // Sixteen zero bytes encode as 22 'A' characters, so the expected text shows field order and
  // newline separators. The empty argument still gets its own line, and 9007199254740991 (2^53 −
  // 1) is written in full decimal.
  const Hash16 h{};
  EXPECT_EQ(
      envelope_aad("r", "s", "t", "u", "", h, h, 9'007'199'254'740'991),
      "velmora-remote-aad-v1\nr\ns\nt\nu\n\nAAAAAAAAAAAAAAAAAAAAAA\nAAAAAAAAAAAAAAAAAAAAAA\n9007199254740991");
}

TEST_F(EnvelopeTest, SealMatchesTheReferenceByteForByte) {
  const json::Value& vec = *v.find("desktop_to_phone");
  auto event = remote_protocol::decode_remote_event(text(vec, "event_json"));
  ASSERT_TRUE(event.ok()) << event.error();
  std::array<std::uint8_t, 12> nonce{};
  nonce.fill(9);
  // A fixed nonce of twelve 9-bytes removes the randomness, so the output can be compared with the
  // reference byte for byte.
  auto sealed = detail::seal_envelope_with(keys, device, number(vec, "sequence"), 0, *event, nonce, "m", 5);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(sealed->nonce, text(vec, "nonce"));
  EXPECT_EQ(sealed->ciphertext, text(vec, "ciphertext"));
}

TEST_F(EnvelopeTest, OpensTheReferencePhoneEnvelope) {
  for (bool pinned : {true, false}) {
    if (!pinned) device.peer_exchange_public_key.reset();
    auto opened = open_envelope(keys, device, frame("phone_to_desktop"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->sender_exchange_key, text(*v.find("phone"), "exchange"));
    EXPECT_EQ(*remote_protocol::encode_remote_event(opened->event),
              text(*v.find("phone_to_desktop"), "event_json"));
  }
  // message_id, ack and sent_at are outside the envelope's protection.
  auto f = frame("phone_to_desktop");
  f.message_id = std::string(21, 'B') + "A";
  f.ack = 99;
  f.sent_at = 12345;
  // Changing those fields still opens, because they are not signed or authenticated.
  EXPECT_TRUE(open_envelope(keys, device, f).ok());
}

TEST_F(EnvelopeTest, RoundTripWithAnIndependentPhone) {
  const auto p = phone();
  auto sealed = seal_envelope(keys, device, 3, 2, desktop_event());
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(sealed->sequence, 3u);
  EXPECT_EQ(sealed->ack, 2u);
  EXPECT_EQ(sealed->message_id.size(), 22u);
  // The phone must be given the same sequence, 3, that was sealed, because the sequence is bound
  // into the envelope.
  auto json_text = p.open(3, sealed->nonce, sealed->ciphertext);
  ASSERT_TRUE(json_text);
  EXPECT_EQ(*json_text, *remote_protocol::encode_remote_event(desktop_event()));
  EXPECT_FALSE(p.open(4, sealed->nonce, sealed->ciphertext));  // bound to its sequence

  // Two seals of one event differ in nonce, ciphertext and message id.
  auto again = seal_envelope(keys, device, 3, 2, desktop_event());
  EXPECT_NE(again->nonce, sealed->nonce);
  EXPECT_NE(again->ciphertext, sealed->ciphertext);
  EXPECT_NE(again->message_id, sealed->message_id);

  const std::string event_json =
      R"({"v":1,"type":"device.metadata","event_id":"e1","device_id":")" + p.key_id() +
      R"(","session_id":"s1","created_at":5,"device_name":"Pixel","platform":"android",)"
      R"("app_version":"3.0"})";
  // The session and type passed here match the JSON. Passing other values would give the binding
  // mismatch checked at the end of OpenFailuresInOrder.
  auto from_phone = p.seal(11, event_json, "s1", "device.metadata");
  // Sequence 11 must equal the one the phone sealed with, or the signature check fails.
  remote_protocol::RelayCiphertext f{std::string(22, 'A'), 11, 0, 1, from_phone.nonce, from_phone.ciphertext};
  auto opened = open_envelope(keys, device, f);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*remote_protocol::encode_remote_event(opened->event), event_json);
}

TEST_F(EnvelopeTest, SealRefusals) {
  // Turns each result into comparable text: "ok" on success, otherwise the error message.
  auto with = [&](std::uint64_t seq, std::uint64_t ack, const remote_protocol::RemoteEvent& e,
                  const PersistedDevice& d) {
    auto r = seal_envelope(keys, d, seq, ack, e);
    return r.ok() ? std::string("ok") : r.error();
  };
  const auto e = desktop_event();
  // Sequence 0 is refused, while ack 0 is accepted. Both sequence and ack are refused at 2^53, and
  // 2^53 − 1 is the largest sequence accepted.
  EXPECT_EQ(with(0, 0, e, device), "invalid Remote sequence");
  EXPECT_EQ(with(9'007'199'254'740'992ULL, 0, e, device), "invalid Remote sequence");
  EXPECT_EQ(with(1, 9'007'199'254'740'992ULL, e, device), "invalid Remote sequence");
  EXPECT_EQ(with(9'007'199'254'740'991ULL, 0, e, device), "ok");
  auto create = e;
  create.payload = remote_protocol::event::TaskCreate{"t", "hi"};
  // A task.create payload is refused when the desktop is the sender.
  EXPECT_EQ(with(1, 0, create, device), "Remote event role is forbidden");
  auto other_sender = e;
  other_sender.device_id = device.peer_key_id;
  // The event's device_id must be the desktop's own key id. Using the peer's id is refused.
  EXPECT_EQ(with(1, 0, other_sender, device), "Remote event sender mismatch");
  auto no_key = device;
  no_key.peer_exchange_public_key.reset();
  EXPECT_EQ(with(1, 0, e, no_key), "peer exchange key is not established");
  auto bad_key = device;
  bad_key.peer_exchange_public_key = std::string(42, 'A');
  EXPECT_EQ(with(1, 0, e, bad_key), "invalid peer exchange key");
  auto invalid = e;
  invalid.session_id = "bad id";
  EXPECT_NE(with(1, 0, invalid, no_key), "ok");
  // When both the key and the session are bad, the missing key is reported, so that check comes
  // before event validation.
  EXPECT_EQ(with(1, 0, invalid, no_key), "peer exchange key is not established");  // the key is named first
}

TEST_F(EnvelopeTest, EventSizeLimit) {
  // Two-byte characters let the JSON text reach the byte limit within the
  // content's character limit.
  auto sized = [&](std::size_t json_bytes) {
    auto ev = desktop_event();
    ev.payload = remote_protocol::event::MessageCompleted{"t", "s", ""};
    const std::size_t base = remote_protocol::encode_remote_event(ev)->size();
    std::string content;
    for (int i = 0; i < 20'000; ++i) content += "\xC3\xA9";
    content += std::string(json_bytes - base - content.size(), 'm');
    ev.payload = remote_protocol::event::MessageCompleted{"t", "s", content};
    return ev;
  };
  auto exact = sized(65'536);
  ASSERT_EQ(remote_protocol::encode_remote_event(exact)->size(), 65'536u);
  auto sealed = seal_envelope(keys, device, 1, 0, exact);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  // 65,684 − 65,536 gives 148 bytes of envelope overhead around a maximum-size event.
  EXPECT_EQ(b64url_decode(sealed->ciphertext)->size(), 65'684u);
  // One byte over the 65,536-byte limit is refused before anything is sealed.
  EXPECT_EQ(seal_envelope(keys, device, 1, 0, sized(65'537)).error(), "Remote event is too large");
}

TEST_F(EnvelopeTest, OpenFailuresInOrder) {
  auto open_text = [&](const remote_protocol::RelayCiphertext& f, const PersistedDevice& d) {
    auto r = open_envelope(keys, d, f);
    return r.ok() ? std::string("ok") : r.error();
  };
  const auto good = frame("phone_to_desktop");
  // The raw envelope bytes, which the cases below cut, pad or alter bit by bit.
  const Bytes env = *b64url_decode(good.ciphertext);
  auto with_env = [&](const Bytes& bytes) {
    auto f = good;
    f.ciphertext = b64url_encode(bytes);
    return f;
  };

  auto bad_id = good;
  bad_id.message_id = "x";
  EXPECT_EQ(open_text(bad_id, device), "invalid Relay message ID");
  for (std::size_t n : {11u, 13u}) {
    auto f = good;
    f.nonce = b64url_encode(Bytes(n, 1));
    EXPECT_EQ(open_text(f, device), "invalid Relay nonce");
  }
  auto padded = good;
  padded.ciphertext += "=";
  EXPECT_NE(open_text(padded, device), "ok");

  Bytes short_env(env.begin(), env.begin() + 148);
  EXPECT_EQ(open_text(with_env(short_env), device), "invalid Remote envelope");
  Bytes long_env = env;
  long_env.resize(261'121, 0);
  EXPECT_EQ(open_text(with_env(long_env), device), "invalid Remote envelope");
  long_env.resize(261'120);  // passes the size test, fails later
  EXPECT_EQ(open_text(with_env(long_env), device), "Remote signature verification failed");
  Bytes at_min(env.begin(), env.begin() + 149);
  EXPECT_EQ(open_text(with_env(at_min), device), "Remote signature verification failed");
  Bytes magic = env;
  // Altering an early header byte fails as a malformed envelope, not as a bad signature, so the
  // header is checked first.
  magic[3] = '2';
  EXPECT_EQ(open_text(with_env(magic), device), "invalid Remote envelope");

  // A pinned key that differs is refused before the signature is looked at.
  auto pinned = device;
  // This pinned key differs from the one inside the envelope.
  pinned.peer_exchange_public_key = b64url_encode(filled(9));
  Bytes garbage_sig = env;
  garbage_sig[100] ^= 1;
  EXPECT_EQ(open_text(with_env(garbage_sig), pinned), "Remote exchange key changed");

  // No x for y = 2; y = p; negative zero: each is "invalid peer identity",
  // not a failed signature.
  Key32 y2{}, y_p{}, negative_zero{};
  y2[0] = 2;
  y_p.fill(0xFF);
  // The 32 bytes are little-endian. Byte 31 holds the top bits, and its high bit is the Ed25519
  // sign bit of x, which negative_zero sets.
  y_p[0] = 0xED;
  y_p[31] = 0x7F;
  negative_zero[0] = 1;
  negative_zero[31] = 0x80;
  for (const Key32& key : {y2, y_p, negative_zero}) {
    auto no_point = device;
    no_point.peer_identity_public_key = b64url_encode(key);
    EXPECT_EQ(open_text(good, no_point), "invalid peer identity") << no_point.peer_identity_public_key;
  }
  auto short_identity = device;
  short_identity.peer_identity_public_key.pop_back();
  // An identity one character short is also refused before any signature work.
  EXPECT_EQ(open_text(good, short_identity), "invalid peer identity");

  for (std::size_t offset : {std::size_t{36}, std::size_t{52}, std::size_t{68}, std::size_t{131},
                             std::size_t{132}, env.size() - 1}) {
    Bytes changed = env;
    // Flipping a bit at any of these offsets, including the last byte, fails verification, so each
    // lies inside the signed data.
    changed[offset] ^= 0x40;
    EXPECT_EQ(open_text(with_env(changed), device), "Remote signature verification failed") << offset;
  }
  Bytes other_exchange = env;  // unpinned: the signature covers the key
  other_exchange[10] ^= 1;
  auto unpinned = device;
  unpinned.peer_exchange_public_key.reset();
  EXPECT_EQ(open_text(with_env(other_exchange), unpinned), "Remote signature verification failed");
  auto other_sequence = good;
  other_sequence.sequence += 1;
  // The frame's sequence and nonce are outside the envelope bytes, yet changing either breaks the
  // signature, so both are signed.
  EXPECT_EQ(open_text(other_sequence, device), "Remote signature verification failed");
  auto other_nonce = good;
  other_nonce.nonce = b64url_encode(Bytes(12, 6));
  EXPECT_EQ(open_text(other_nonce, device), "Remote signature verification failed");

  // These vectors carry valid signatures, so the later stages fail in turn: decryption, then the
  // role check, then the device, session and type binding.
  EXPECT_EQ(open_text(frame("phone_bad_tag"), device), "Remote decryption failed");
  EXPECT_EQ(open_text(frame("phone_forbidden_role"), device), "Remote event role is forbidden");
  for (const char* name : {"phone_other_device", "phone_other_session", "phone_other_type"})
    EXPECT_EQ(open_text(frame(name), device), "Remote envelope binding mismatch") << name;
}

}  // namespace
}  // namespace velmora::remote
