/*
 * Tests the Relay frame codec: decoding each frame kind, the exact error for each way a frame is
 * refused, the byte limit checked before parsing, exact compact output, and the encoder's
 * refusals. Decoding accepts five kinds, but encoding writes only ack and ciphertext frames and
 * reports the other three as server-only. Errors are compared as whole strings, so changing a
 * message or the order of the checks breaks these tables.
 */
#include "velmora/remote_protocol/relay_frame.hpp"

#include <gtest/gtest.h>

namespace velmora::remote_protocol {
namespace {

const std::string kId = "AAAAAAAAAAAAAAAAAAAAAA";        // 16 bytes
const std::string kNonce = "AAAAAAAAAAAAAAAA";           // 12 bytes
const std::string kCipher16 = "AAAAAAAAAAAAAAAAAAAAAA";  // 16 bytes

// The sequence is spliced in unquoted, so a test can put out-of-range or malformed numbers there;
// ack and sent_at stay fixed at 0 and 5.
std::string ciphertext_frame(const std::string& id, const std::string& seq, const std::string& nonce,
                             const std::string& cipher) {
  return R"({"v":1,"type":"relay.ciphertext","message_id":")" + id + R"(","sequence":)" + seq +
         R"(,"ack":0,"sent_at":5,"nonce":")" + nonce + R"(","ciphertext":")" + cipher + R"("})";
}

TEST(RelayFrameCodec, DecodesEveryKind) {
  EXPECT_EQ(*decode_relay_frame(R"({"v":1,"type":"relay.ack","ack":0})"), RelayFrame(RelayAck{0}));
  // Member order in the input does not matter; "v" may come last.
  EXPECT_EQ(*decode_relay_frame(R"({"type":"relay.accepted","sequence":1,"v":1})"),
            RelayFrame(RelayAccepted{1}));
  EXPECT_EQ(*decode_relay_frame(R"({"v":1,"type":"relay.error","code":"sequence_replay"})"),
            RelayFrame(RelayError{"sequence_replay"}));
  // The state "offline" reads as false in RelayPresence.
  EXPECT_EQ(
      *decode_relay_frame(R"({"v":1,"type":"relay.presence","role":"mobile","state":"offline","at":9})"),
      RelayFrame(RelayPresence{"mobile", false, 9}));
  // message_id, nonce and ciphertext stay base64url text in the decoded value; they are checked
  // but not turned into bytes.
  EXPECT_EQ(*decode_relay_frame(ciphertext_frame(kId, "7", kNonce, kCipher16)),
            RelayFrame(RelayCiphertext{kId, 7, 0, 5, kNonce, kCipher16}));
  // A repeated key counts once with its later value.
  EXPECT_EQ(*decode_relay_frame(R"({"v":1,"type":"relay.ack","ack":-1,"ack":3})"), RelayFrame(RelayAck{3}));
}

TEST(RelayFrameCodec, DecodeErrorsTable) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Checks run in a fixed order: parsing (any syntax fault, trailing text, invalid UTF-8 or
  // 300-deep nesting gives one generic message), then version, type, exact member set and each
  // value. "invalid <member>" means the member did not read as its wire type. "invalid Relay ..."
  // means it read but broke a rule: sequence 0 gives the latter, 2^53 the former. An exponent is
  // refused even for whole numbers such as 1e2.
  const Case cases[] = {
      {"[]", "invalid Relay frame"},
      {"\"relay.ack\"", "invalid Relay frame"},
      {"{\"v\":1,\"type\":\"relay.ack\",\"ack\":1} x", "invalid Relay frame"},
      {"{\"v\":1,\"type\":\"relay.error\",\"code\":\"\xff\"}", "invalid Relay frame"},
      {"velmora.pong ", "invalid Relay frame"},
      {std::string(300, '[') + std::string(300, ']'), "invalid Relay frame"},
      {R"({"v":1.0,"type":"relay.ack","ack":1})", "invalid Relay frame version"},
      {R"({"v":"1","type":"relay.ack","ack":1})", "invalid Relay frame version"},
      {R"({"type":"relay.ack","ack":1})", "invalid Relay frame version"},
      {R"({"v":2,"type":"relay.unknown"})", "invalid Relay frame version"},
      {R"({"v":1,"ack":1})", "invalid type"},
      {R"({"v":1,"type":"Relay.Ack","ack":1})", "unsupported Relay frame"},
      {R"({"v":1,"type":"relay.ack","ack":1,"x":1})", "unexpected Relay frame fields"},
      {R"({"v":1,"type":"relay.ack"})", "unexpected Relay frame fields"},
      {R"({"v":1,"type":"relay.ack","Ack":1})", "unexpected Relay frame fields"},
      {R"({"v":1,"type":"relay.ack","ack":-1})", "invalid ack"},
      {R"({"v":1,"type":"relay.ack","ack":9007199254740992})", "invalid ack"},
      {R"({"v":1,"type":"relay.ack","ack":1e2})", "invalid ack"},
      {R"({"v":1,"type":"relay.ack","ack":1e400})", "invalid ack"},
      {R"({"v":1,"type":"relay.ack","ack":-1e400})", "invalid ack"},
      {R"({"v":1,"type":"relay.ack","ack":1e-400})", "invalid ack"},
      {R"({"v":1e400,"type":"relay.ack","ack":1})", "invalid Relay frame version"},
      {R"({"v":1,"type":"relay.accepted","sequence":0})", "invalid Relay accepted sequence"},
      {R"({"v":1,"type":"relay.error","code":""})", "invalid Relay error code"},
      {R"({"v":1,"type":"relay.error","code":"Bad"})", "invalid Relay error code"},
      {R"({"v":1,"type":"relay.error","code":")" + std::string(65, 'a') + "\"}", "invalid Relay error code"},
      {R"({"v":1,"type":"relay.error","code":5})", "invalid code"},
      {R"({"v":1,"type":"relay.presence","role":"phone","state":"away","at":1})",
       "invalid Relay presence role"},
      {R"({"v":1,"type":"relay.presence","role":"desktop","state":"away","at":1})",
       "invalid Relay presence state"},
      {R"({"v":1,"type":"relay.presence","role":"desktop","state":"online","at":true})", "invalid at"},
      {ciphertext_frame(kId, "0", kNonce, kCipher16), "invalid Relay sequence"},
      {ciphertext_frame(kId, "9007199254740992", kNonce, kCipher16), "invalid sequence"},
      {ciphertext_frame(kId.substr(1), "1", kNonce, kCipher16), "invalid Relay message ID"},
      {ciphertext_frame(kId.substr(1) + "B", "1", kNonce, kCipher16), "invalid Relay message ID"},
      {ciphertext_frame(kId, "1", kNonce + "A", kCipher16), "invalid Relay nonce"},
      {ciphertext_frame(kId, "1", kNonce, "AAAAAAAAAAAAAAAAAAAA"), "invalid Relay ciphertext"},  // 15 bytes
      {ciphertext_frame(kId, "1", kNonce, kCipher16 + "=="), "invalid Relay ciphertext"},
      {ciphertext_frame(kId, "1", kNonce, "AAAAAAAAAAAAAAAAAAAA+/"), "invalid Relay ciphertext"},
  };
  for (const auto& c : cases) {
    auto r = decode_relay_frame(c.text);
    // Output is cut at 120 characters so the 600-character nesting case stays readable.
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 120);
    EXPECT_EQ(r.error(), c.error) << c.text.substr(0, 120);
  }
}

TEST(RelayFrameCodec, SizeBoundIsTestedBeforeParsing) {
  std::string text = R"({"v":1,"type":"relay.ack","ack":1})";
  // Padding with spaces up to exactly MAX_RELAY_FRAME_BYTES still decodes, so the limit is
  // inclusive.
  text.append(MAX_RELAY_FRAME_BYTES - text.size(), ' ');
  EXPECT_TRUE(decode_relay_frame(text).ok());
  text.push_back(' ');
  EXPECT_EQ(decode_relay_frame(text).error(), "Relay frame is too large");
  // Pure '[' text gets the size error, not the parse error, which shows the length is checked
  // before any parsing.
  EXPECT_EQ(decode_relay_frame(std::string(MAX_RELAY_FRAME_BYTES + 1, '[')).error(),
            "Relay frame is too large");
}

TEST(RelayFrameCodec, EncodesExactCompactText) {
  EXPECT_EQ(*encode_relay_frame(RelayAck{7}), R"({"v":1,"type":"relay.ack","ack":7})");
  // sent_at is a 13-digit millisecond value and must come out as plain digits.
  const RelayCiphertext c{kId, 3, 2, 1700000000000, kNonce, kCipher16};
  const std::string text = *encode_relay_frame(c);
  // Fixes the member order: v, type, message_id, sequence, ack, sent_at, nonce, ciphertext, with
  // no spaces.
  EXPECT_EQ(text, R"({"v":1,"type":"relay.ciphertext","message_id":")" + kId +
                      R"(","sequence":3,"ack":2,"sent_at":1700000000000,"nonce":")" + kNonce +
                      R"(","ciphertext":")" + kCipher16 + R"("})");
  EXPECT_EQ(*decode_relay_frame(text), RelayFrame(c));
}

TEST(RelayFrameCodec, EncodeErrors) {
  // The encoder enforces the same 2^53 - 1 ceiling that the decoder applies to ack.
  EXPECT_EQ(encode_relay_frame(RelayAck{9007199254740992ULL}).error(), "invalid Relay ACK");
  EXPECT_EQ(encode_relay_frame(RelayAccepted{1}).error(), "server-only Relay frame");
  EXPECT_EQ(encode_relay_frame(RelayError{"x"}).error(), "server-only Relay frame");
  EXPECT_EQ(encode_relay_frame(RelayPresence{"mobile", true, 1}).error(), "server-only Relay frame");
  EXPECT_EQ(encode_relay_frame(RelayCiphertext{kId, 0, 0, 0, kNonce, kCipher16}).error(),
            "invalid Relay sequence");
  // An out-of-range ack inside a ciphertext frame is reported as "invalid Relay sequence", so that
  // message covers both counters.
  EXPECT_EQ(encode_relay_frame(RelayCiphertext{kId, 1, 9007199254740992ULL, 0, kNonce, kCipher16}).error(),
            "invalid Relay sequence");
  // The largest ciphertext is valid on its own but the finished frame exceeds the bound.
  const std::string max_cipher(349'526, 'A');  // ceil(262144 * 4 / 3) characters, zero leftover bits
  EXPECT_EQ(encode_relay_frame(RelayCiphertext{kId, 1, 0, 0, kNonce, max_cipher}).error(),
            "Relay frame is too large");
  // Two more characters make 349,528, which decodes to 262,146 bytes. The ciphertext check refuses
  // that before the frame size is considered.
  EXPECT_EQ(encode_relay_frame(RelayCiphertext{kId, 1, 0, 0, kNonce, max_cipher + "AA"}).error(),
            "invalid Relay ciphertext");
}

}  // namespace
}  // namespace velmora::remote_protocol
