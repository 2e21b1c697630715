// The primitives against published vectors: wycheproof and the RFCs' own.
#include "velmora/remote_crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_hex.hpp"
#include "velmora/common/json.hpp"

namespace velmora::remote {
namespace {

using testing::from_hex;
using testing::hex_array;
using testing::to_hex;

// One vector file from tests/data/wycheproof, checked for the shape the tests
// walk (groups holding tests), so a missing or damaged copy fails with a
// message instead of crashing.
Result<json::Value> load_wycheproof(const std::string& name) {
  // The data directory comes from the VELMORA_TESTDATA_DIR macro, so the path does not depend on
  // the working directory.
  const std::string path = std::string(VELMORA_TESTDATA_DIR) + "/wycheproof/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  // bad() reports a read error during the buffer copy. An empty file is not caught here; it fails
  // later, at parsing or at the group check.
  if (in.bad()) return fail("cannot read " + path);
  auto parsed = json::parse(ss.str());
  if (!parsed.ok()) return fail(path + " is not JSON: " + parsed.error());
  // These shape checks let the tests dereference find("testGroups") and each group's find("tests")
  // without null checks of their own.
  const json::Value* groups = parsed->is_object() ? parsed->find("testGroups") : nullptr;
  if (!groups || !groups->is_array() || groups->as_array().empty()) return fail(path + " has no test groups");
  for (const auto& group : groups->as_array()) {
    const json::Value* tests = group.is_object() ? group.find("tests") : nullptr;
    if (!tests || !tests->is_array()) return fail(path + " has a group without tests");
    for (const auto& t : tests->as_array())
      if (!t.is_object()) return fail(path + " has a test that is not an object");
  }
  return std::move(parsed).value();
}

// A missing or non-array "flags" member and non-string entries all count as the flag being absent;
// a match must be exact.
bool has_flag(const json::Value& test, std::string_view flag) {
  if (const auto* flags = test.find("flags"); flags && flags->is_array())
    for (const auto& f : flags->as_array())
      if (f.is_string() && f.as_string() == flag) return true;
  return false;
}

// A field of a group or test; null, with a failure recorded, when it is absent.
const json::Value& field(const json::Value& v, std::string_view key) {
  // The static null value keeps the returned reference valid. It also lets a test go on and report
  // every missing field, not just the first.
  static const json::Value none;
  const json::Value* found = v.is_object() ? v.find(key) : nullptr;
  if (!found) {
    ADD_FAILURE() << "vector field \"" << key << "\" is missing";
    return none;
  }
  return *found;
}

// Gives 0 when the field is absent (already reported by field()) or is a JSON null; it fails only
// for a present non-integer or a value outside uint64.
std::uint64_t number(const json::Value& v, std::string_view key) {
  std::uint64_t n = 0;
  const json::Value& f = field(v, key);
  if (!f.is_null() && (!f.is_integer() || !f.get_u64(n)))
    ADD_FAILURE() << "vector field \"" << key << "\" is not a count";
  return n;
}

// Does its own lookup, so one message covers both an absent member and a non-string. It returns a
// static empty string so the caller's reference stays valid.
const std::string& str(const json::Value& v, std::string_view key) {
  static const std::string missing;
  const json::Value* field = v.is_object() ? v.find(key) : nullptr;
  if (!field || !field->is_string()) {
    ADD_FAILURE() << "vector field \"" << key << "\" is missing or not a string";
    return missing;
  }
  return field->as_string();
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    // Only the seed is given. The public key is derived from it and checked, then a signature is
    // made, checked and verified under that derived key.
    auto seed = hex_array<32>(c.seed);
    auto pub = ed25519_public_key_from_seed(seed);
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(to_hex(*pub), c.pub);
    auto msg = from_hex(c.msg);
    // Ed25519 signing is deterministic, so the same seed and message must reproduce the fixed
    // signature exactly.
    auto sig = ed25519_sign(seed, msg);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(to_hex(*sig), c.sig);
    EXPECT_TRUE(ed25519_verify(*pub, msg, *sig));
  }
}

TEST(Ed25519, WycheproofVerify) {
  auto doc = load_wycheproof("ed25519_test.json");
  ASSERT_TRUE(doc.ok()) << doc.error();
  int checked = 0;
  // load_wycheproof already confirmed these members exist and are arrays, so the raw find results
  // are used directly.
  for (const auto& group : doc->find("testGroups")->as_array()) {
    auto pk = from_hex(str(field(group, "publicKey"), "pk"));
    // The copy into Key32 below depends on exactly 32 bytes, so a wrong-length key stops the whole
    // test.
    ASSERT_EQ(pk.size(), 32u);
    Key32 key{};
    std::copy(pk.begin(), pk.end(), key.begin());
    for (const auto& t : group.find("tests")->as_array()) {
      // Any result other than "valid" must make verification return false.
      const bool valid = str(t, "result") == "valid";
      EXPECT_EQ(ed25519_verify(key, from_hex(str(t, "msg")), from_hex(str(t, "sig"))), valid)
          << "tcId " << number(t, "tcId");
      ++checked;
    }
  }
  // The count catches a vector file that loads but holds almost no tests.
  EXPECT_GT(checked, 100);
}

TEST(Ed25519, PointValidity) {
  // The base point's y (4/5) is valid; y = 2 has no x on the curve; y = p is
  // not canonical; x = 0 with the sign bit is negative zero.
  EXPECT_TRUE(ed25519_is_valid_point(
      hex_array<32>("5866666666666666666666666666666666666666666666666666666666666666")));
  // Encodings are little-endian, so byte 0 holds the low bits of y and byte 31 holds the top bits
  // plus the sign of x.
  Key32 y2{};
  y2[0] = 2;
  EXPECT_FALSE(ed25519_is_valid_point(y2));
  EXPECT_FALSE(ed25519_is_valid_point(
      hex_array<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  Key32 one{};
  one[0] = 1;
  EXPECT_TRUE(ed25519_is_valid_point(one));  // the neutral element decodes
  // Bit 255 is the sign of x; setting it on the y = 1 encoding gives the one that must be refused.
  one[31] = 0x80;
  EXPECT_FALSE(ed25519_is_valid_point(one));
  // A valid signature made by a key does not verify under a non-point.
  Key32 seed{};
  auto sig = ed25519_sign(seed, as_bytes("m"));
  ASSERT_TRUE(sig.ok());
  // The key decodes to no point, so verification must fail whatever the signature says.
  EXPECT_FALSE(ed25519_verify(y2, as_bytes("m"), *sig));
}

// OpenSSL's own decoder maps these encodings onto real points (it reduces y
// and ignores the sign of x = 0), so verification must refuse them itself.
// Each small-order key verifies the signature (R, S = 0) for some messages;
// its non-canonical twin must not, for the same message.
TEST(Ed25519, NonCanonicalKeyEncodingsNeverVerify) {
  struct Case {
    const char* canonical;  // key and R of the signature
    const char* twin;
  } cases[] = {
      // neutral element (y = 1) against negative zero and y = p + 1
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "0100000000000000000000000000000000000000000000000000000000000080"},
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      // (0, -1) against its negative zero
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    const Key32 canonical = hex_array<32>(c.canonical), twin = hex_array<32>(c.twin);
    Signature64 sig{};
    // Signature64{} zero-fills, so copying 32 bytes sets the first half to the point and leaves
    // the second half zero.
    std::copy(canonical.begin(), canonical.end(), sig.begin());
    int verified = 0;
    for (int i = 0; i < 32; ++i) {
      const std::string message = "m" + std::to_string(i);
      if (!ed25519_verify(canonical, as_bytes(message), sig)) continue;
      ++verified;
      // The twin is tried only on messages the canonical key accepted, so a pass here would come
      // from the encoding alone.
      EXPECT_FALSE(ed25519_verify(twin, as_bytes(message), sig)) << c.twin << " " << message;
    }
    EXPECT_GT(verified, 0) << c.canonical;
    EXPECT_FALSE(ed25519_is_valid_point(twin)) << c.twin;
  }
}

TEST(X25519, Rfc7748Vectors) {
  auto scalar = hex_array<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = hex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  // A single scalar multiplication of a given u-coordinate, checked against fixed output.
  auto out = x25519_shared_secret(scalar, u);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(to_hex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  auto alice = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_key_from_secret(alice);
  auto bob_pub = x25519_public_key_from_secret(bob);
  ASSERT_TRUE(alice_pub.ok() && bob_pub.ok());
  EXPECT_EQ(to_hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key; both must reach the same value.
  auto k1 = x25519_shared_secret(alice, *bob_pub);
  auto k2 = x25519_shared_secret(bob, *alice_pub);
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_EQ(to_hex(*k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);
}

TEST(X25519, WycheproofAndZeroSecretRefused) {
  auto doc = load_wycheproof("x25519_test.json");
  ASSERT_TRUE(doc.ok()) << doc.error();
  int zero = 0;
  for (const auto& group : doc->find("testGroups")->as_array()) {
    for (const auto& t : group.find("tests")->as_array()) {
      auto out = x25519_shared_secret(hex_array<32>(str(t, "private")), hex_array<32>(str(t, "public")));
      // Cases flagged ZeroSharedSecret must come back as an error rather than as a secret.
      if (has_flag(t, "ZeroSharedSecret")) {
        ++zero;
        EXPECT_FALSE(out.ok()) << "tcId " << number(t, "tcId");
      } else {
        // ASSERT rather than EXPECT, because *out is dereferenced on the next line.
        ASSERT_TRUE(out.ok()) << "tcId " << number(t, "tcId");
        EXPECT_EQ(to_hex(*out), str(t, "shared")) << "tcId " << number(t, "tcId");
      }
    }
  }
  // Proves the file actually exercised the refusal path at least once.
  EXPECT_GT(zero, 0);
}

TEST(Hkdf, WycheproofIncludingRfc5869) {
  auto doc = load_wycheproof("hkdf_sha256_test.json");
  ASSERT_TRUE(doc.ok()) << doc.error();
  for (const auto& group : doc->find("testGroups")->as_array()) {
    for (const auto& t : group.find("tests")->as_array()) {
      std::uint64_t size = 0;
      size = number(t, "size");
      auto out =
          hkdf_sha256(from_hex(str(t, "ikm")), from_hex(str(t, "salt")), from_hex(str(t, "info")), size);
      // Any other result must make hkdf_sha256 return an error.
      if (str(t, "result") == "valid") {
        ASSERT_TRUE(out.ok()) << "tcId " << number(t, "tcId");
        EXPECT_EQ(to_hex(*out), str(t, "okm"));
      } else {
        EXPECT_FALSE(out.ok()) << "tcId " << number(t, "tcId");
      }
    }
  }
}

TEST(AesGcm, Wycheproof256) {
  auto doc = load_wycheproof("aes_gcm_test.json");
  ASSERT_TRUE(doc.ok()) << doc.error();
  int checked = 0;
  for (const auto& group : doc->find("testGroups")->as_array()) {
    std::uint64_t key_bits = 0;
    key_bits = number(group, "keySize");
    std::uint64_t iv_bits = 0;
    iv_bits = number(group, "ivSize");
    if (key_bits != 256 || iv_bits != 96) continue;  // Remote uses 12-byte nonces only
    for (const auto& t : group.find("tests")->as_array()) {
      auto key = hex_array<32>(str(t, "key"));
      auto iv = from_hex(str(t, "iv"));
      auto aad = from_hex(str(t, "aad"));
      auto ct = from_hex(str(t, "ct"));
      auto tag = from_hex(str(t, "tag"));
      // The sealed form is ciphertext followed by the tag, so the expected sealed bytes are built
      // by appending tag to ct.
      auto sealed_expected = ct;
      sealed_expected.insert(sealed_expected.end(), tag.begin(), tag.end());
      const bool valid = str(t, "result") == "valid";
      // Opening is tried for every case, but sealing only for valid ones; an invalid case's bytes
      // are not what sealing would produce.
      auto opened = aes256gcm_open(key, iv, aad, sealed_expected);
      EXPECT_EQ(opened.ok(), valid) << "tcId " << number(t, "tcId");
      if (valid && opened.ok()) {
        EXPECT_EQ(to_hex(*opened), str(t, "msg"));
        auto sealed = aes256gcm_seal(key, iv, aad, from_hex(str(t, "msg")));
        ASSERT_TRUE(sealed.ok());
        EXPECT_EQ(*sealed, sealed_expected);
      }
      ++checked;
    }
  }
  // Guards against the group filter above skipping nearly every test.
  EXPECT_GT(checked, 50);
}

TEST(AesGcm, InPlaceMatchesCopyingFormAndWipesOnFailure) {
  Key32 key{};
  key.fill(7);
  const std::array<std::uint8_t, 12> nonce{1, 2, 3};
  const std::string aad = "aad";
  std::vector<std::uint8_t> text(1000);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i);
  const auto sealed = aes256gcm_seal(key, nonce, as_bytes(aad), text);
  ASSERT_TRUE(sealed.ok());

  auto buffer = text;
  // The 16 extra bytes are room for the tag that seal_in_place writes. Once filled, the buffer
  // must equal the copying seal's output byte for byte.
  buffer.resize(text.size() + 16);
  ASSERT_TRUE(aes256gcm_seal_in_place(key, nonce, as_bytes(aad), buffer).ok());
  EXPECT_EQ(buffer, *sealed);
  ASSERT_TRUE(aes256gcm_open_in_place(key, nonce, as_bytes(aad), buffer).ok());
  // After opening in place, the plaintext occupies the first text.size() bytes; only those are
  // compared.
  EXPECT_TRUE(std::equal(text.begin(), text.end(), buffer.begin()));

  auto tampered = *sealed;
  // Flipping one tag bit must make authentication fail.
  tampered.back() ^= 1;
  EXPECT_FALSE(aes256gcm_open_in_place(key, nonce, as_bytes(aad), tampered).ok());
  // After a failed open, the plaintext region is all zero, so no unauthenticated bytes are left
  // for a caller to read; the tag bytes are not checked.
  EXPECT_TRUE(std::all_of(tampered.begin(), tampered.end() - 16, [](std::uint8_t b) { return b == 0; }));
  std::vector<std::uint8_t> short_buffer(15);
  // 15 bytes cannot even hold a tag, so the call must fail before any decryption.
  EXPECT_FALSE(aes256gcm_open_in_place(key, nonce, as_bytes(aad), short_buffer).ok());
}

TEST(Random, DrawsDistinctBytes) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(random_bytes(a).ok());
  ASSERT_TRUE(random_bytes(b).ok());
  // Two independent 32-byte draws match only if the source is broken.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velmora::remote
