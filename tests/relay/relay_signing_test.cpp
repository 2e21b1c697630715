/*
 * Checks how relay requests are signed. sign_relay_request returns six headers in a fixed order: a
 * bearer token, the route, the role, a millisecond timestamp, a random nonce and a signature. The
 * signature is made over a transcript that relay_request_transcript builds by joining a version
 * tag, the method, path, route, role, timestamp, nonce and the base64url SHA-256 of the body with
 * newlines. The tests rebuild that transcript as the relay would and verify the signature with
 * separate test crypto helpers. They also check that malformed routes, capability tokens and roles
 * are refused with specific messages, and that transcripts and signatures match vectors stored in
 * a JSON file.
 */
#include "velmora/relay/relay_signing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "relay_test_crypto.hpp"
#include "velmora/common/json.hpp"

namespace velmora::relay {
namespace {

using fakes::test_b64url_decode;
using fakes::test_b64url_encode;

// RFC 8032 test 1 secret key.
const remote::Key32 kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                             0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                             0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
const std::string kRoute = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";  // 32 bytes of 0x01
const std::string kToken = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI";  // 32 bytes of 0x02

// Returns the first value for the name, or a "<missing>" marker. A header that is absent then
// fails the equality checks with a visible value instead of an empty one.
std::string header(const RelayHeaders& h, std::string_view name) {
  for (const auto& [n, v] : h)
    if (n == name) return v;
  return "<missing>";
}

TEST(RelayRequestSigning, HeadersAndSignatureVerifyIndependently) {
  // A fixed clock makes the timestamp header predictable, so it must read exactly 1700000000123.
  ManualClock clock(1'700'000'000'123);
  const std::string body = R"({"route_id":"x"})";
  auto headers =
      sign_relay_request("POST", "/v1/devices/revoke", kRoute, "desktop", body, kToken, kSeed, clock);
  ASSERT_TRUE(headers.ok()) << headers.error();
  std::vector<std::string> names;
  for (const auto& [n, v] : *headers) names.push_back(n);
  EXPECT_EQ(names,
            (std::vector<std::string>{"authorization", "X-Velmora-Route-Id", "X-Velmora-Role",
                                      "X-Velmora-Timestamp", "X-Velmora-Nonce", "X-Velmora-Signature"}));
  EXPECT_EQ(header(*headers, "authorization"), "Bearer " + kToken);
  EXPECT_EQ(header(*headers, "X-Velmora-Route-Id"), kRoute);
  EXPECT_EQ(header(*headers, "X-Velmora-Role"), "desktop");
  EXPECT_EQ(header(*headers, "X-Velmora-Timestamp"), "1700000000123");
  const std::string nonce = header(*headers, "X-Velmora-Nonce");
  // 16 random bytes are 128 bits. Unpadded base64url needs 22 characters for them (21 carry 126
  // bits). Likewise the 64-byte Ed25519 signature needs 86 characters.
  ASSERT_EQ(nonce.size(), 22u);
  ASSERT_EQ(test_b64url_decode(nonce)->size(), 16u);
  const std::string signature = header(*headers, "X-Velmora-Signature");
  ASSERT_EQ(signature.size(), 86u);

  // The relay's view: rebuild the transcript from the headers alone.
  const std::string transcript = std::string("velmora-relay-auth-v1") + "\nPOST\n/v1/devices/revoke\n" +
                                 kRoute + "\ndesktop\n1700000000123\n" + nonce + "\n" +
                                 test_b64url_encode(fakes::test_sha256(body));
  EXPECT_EQ(relay_request_transcript("POST", "/v1/devices/revoke", kRoute, "desktop", "1700000000123", nonce,
                                     test_b64url_encode(fakes::test_sha256(body))),
            transcript);
  const auto pub = fakes::test_ed25519_public(kSeed);
  EXPECT_TRUE(fakes::test_ed25519_verify(pub, transcript, *test_b64url_decode(signature)));
  // Appending one byte to the transcript must make verification fail, which shows the signature is
  // bound to the exact transcript.
  EXPECT_FALSE(fakes::test_ed25519_verify(pub, transcript + "x", *test_b64url_decode(signature)));
}

TEST(RelayRequestSigning, EmptyBodyFreshNonceAndEpochClamp) {
  // A clock set before the epoch is clamped, so the timestamp header reads "0" instead of a
  // negative number.
  ManualClock clock(-5);
  auto a = sign_relay_request("GET", "/v1/routes/status", kRoute, "desktop", "", kToken, kSeed, clock);
  auto b = sign_relay_request("GET", "/v1/routes/status", kRoute, "desktop", "", kToken, kSeed, clock);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(header(*a, "X-Velmora-Timestamp"), "0");
  // The clock and all inputs are the same for both calls, so the different nonces, and the
  // different signatures that follow, can only come from fresh randomness.
  EXPECT_NE(header(*a, "X-Velmora-Nonce"), header(*b, "X-Velmora-Nonce"));
  EXPECT_NE(header(*a, "X-Velmora-Signature"), header(*b, "X-Velmora-Signature"));
  const std::string transcript =
      relay_request_transcript("GET", "/v1/routes/status", kRoute, "desktop", "0",
                               header(*a, "X-Velmora-Nonce"), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  // The transcript has eight fields: the tag, method, path, route, role, timestamp, nonce and
  // digest. Joining them takes seven newlines, including for an empty body.
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 7);
  EXPECT_TRUE(fakes::test_ed25519_verify(fakes::test_ed25519_public(kSeed), transcript,
                                         *test_b64url_decode(header(*a, "X-Velmora-Signature"))));
}

TEST(RelayRequestSigning, RefusesBadInputs) {
  // 43 base64url characters carry 258 bits, but a route is 256 bits. The 2 spare low bits of the
  // last character must be zero, and "F" sets one of them.
  const std::string bad_bits = kRoute.substr(0, 42) + "F";  // low bits of the last character set
  struct Case {
    std::string route, token, role, error;
  };
  // The routes in the cases have 42 characters, 44 characters, a padding "=", or nonzero spare
  // bits. Two of these route cases also carry the bad token "bad" and still report the route, so
  // the route is checked before the token. Control characters in the role (newline, DEL) are
  // refused, while a tab and a non-ASCII letter are accepted.
  const Case cases[] = {
      {kRoute.substr(1), kToken, "desktop", "invalid Remote route"},
      {kRoute + "A", "bad", "desktop", "invalid Remote route"},
      {kRoute + "=", kToken, "desktop", "invalid Remote route"},
      {bad_bits, "bad", "desktop", "invalid Remote route"},
      {kRoute, kToken.substr(1), "desktop", "invalid Remote capability"},
      {kRoute, kToken, "desk\ntop", "invalid Remote auth header"},
      {kRoute, kToken, std::string("desk\x7f", 5), "invalid Remote auth header"},
      {kRoute, kToken, "desk\ttop", ""},
      {kRoute, kToken, "d\u00e9sktop", ""},
  };
  for (const auto& c : cases) {
    auto r = sign_relay_request("GET", "/v1/connect", c.route, c.role, "", c.token, kSeed);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.role;
    } else {
      ASSERT_FALSE(r.ok()) << c.route << " " << c.role;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Vectors computed by Node's crypto (tests/data/relay/request_signing_vectors.mjs).
TEST(RelayRequestSigning, MatchesIndependentVectors) {
  // The data folder comes from the VELMORA_TESTDATA_DIR macro. A missing file fails the test with
  // a named message instead of a JSON parse error.
  std::ifstream in(std::string(VELMORA_TESTDATA_DIR) + "/relay/request_signing_vectors.json");
  ASSERT_TRUE(in) << "missing request_signing_vectors.json";
  std::stringstream text;
  text << in.rdbuf();
  auto vectors = json::parse(text.str());
  ASSERT_TRUE(vectors.ok() && vectors->is_array()) << vectors.error();
  // The file must hold exactly two vectors.
  ASSERT_EQ(vectors->as_array().size(), 2u);
  for (const auto& v : vectors->as_array()) {
    auto field = [&](std::string_view name) { return v.find(name)->as_string(); };
    SCOPED_TRACE(field("name"));
    auto seed_bytes = test_b64url_decode(field("seed"));
    // A decoded seed of any length other than 32 bytes would overflow or underfill the Key32 copy
    // below, so its size is asserted first.
    ASSERT_TRUE(seed_bytes && seed_bytes->size() == 32);
    remote::Key32 seed{};
    std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
    const std::string digest = test_b64url_encode(fakes::test_sha256(field("body")));
    const std::string transcript =
        relay_request_transcript(field("method"), field("path"), field("route_id"), field("role"),
                                 field("timestamp"), field("nonce"), digest);
    EXPECT_EQ(transcript, field("transcript"));
    auto signature = remote::ed25519_sign(seed, remote::as_bytes(transcript));
    ASSERT_TRUE(signature.ok());
    EXPECT_EQ(test_b64url_encode(signature->data(), signature->size()), field("signature"));

    // A whole signed request (fresh nonce) verifies under the vector's public key.
    ManualClock clock(std::stoll(field("timestamp")));
    auto headers = sign_relay_request(field("method"), field("path"), field("route_id"), field("role"),
                                      field("body"), field("token"), seed, clock);
    ASSERT_TRUE(headers.ok()) << headers.error();
    // The relay's view takes every field from the vector except the nonce. The nonce comes from
    // the new headers, since sign_relay_request draws a fresh one each time.
    const std::string relay_view = "velmora-relay-auth-v1\n" + field("method") + "\n" + field("path") + "\n" +
                                   field("route_id") + "\n" + field("role") + "\n" + field("timestamp") +
                                   "\n" + header(*headers, "X-Velmora-Nonce") + "\n" + digest;
    auto pub = test_b64url_decode(field("public_key"));
    ASSERT_TRUE(pub && pub->size() == 32);
    EXPECT_TRUE(fakes::test_ed25519_verify(*pub, relay_view,
                                           *test_b64url_decode(header(*headers, "X-Velmora-Signature"))));
  }
}

}  // namespace
}  // namespace velmora::relay
