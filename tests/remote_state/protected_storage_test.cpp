// The Remote secrets' records over an in-memory secret store.
#include "velmora/remote_state/protected_storage.hpp"

#include <gtest/gtest.h>

#include "remote_fakes.hpp"
#include "remote_test_support.hpp"

namespace velmora::remote {
namespace {

// Drives ProtectedRemoteStorage against fakes::MemorySecretStore, reading and planting record text
// directly in the fake under the protected service name, so each test can check the exact bytes
// the storage writes and how it judges bytes it did not write. The identity record and the
// per-route capability records are checked for their compact written form, the JSON shapes the
// reader accepts or refuses, a size cap counted in UTF-16 units, strict UTF-8, and the error each
// call returns once the store reports itself unavailable. The fixture gives every test a fresh
// store, so records never carry over between tests.
const std::string kService(kProtectedService);
const std::string kIdentity(kIdentityAccount);

class ProtectedStorageTest : public ::testing::Test {
 protected:
  // Declared before storage so it is built first; storage is constructed from this pointer, and
  // the tests write through one and inspect through the other.
  std::shared_ptr<fakes::MemorySecretStore> store = std::make_shared<fakes::MemorySecretStore>();
  ProtectedRemoteStorage storage{store};
};

TEST_F(ProtectedStorageTest, IdentityRecordRoundTripsInItsCompactForm) {
  // An empty store reads as ok with no value, not as an error.
  auto none = storage.load_desktop_identity();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const auto keys = testing::fixed_desktop_keys(7);
  ASSERT_TRUE(storage.store_desktop_identity(keys).ok());
  auto text = store->get(kService, kIdentity);
  ASSERT_TRUE(text);
  // The compact form has no spaces and puts exchange_secret first: 20 characters of prefix, 43 per
  // encoded key, 19 between them and 2 closing, so 20 + 43 + 19 + 43 + 2 = 127.
  EXPECT_EQ(text->size(), 127u);
  EXPECT_EQ(*text, "{\"exchange_secret\":\"" + b64url_encode(keys.exchange_secret) +
                       "\",\"identity_seed\":\"" + b64url_encode(keys.identity_seed) + "\"}");
  // Reading back must decode both keys to the exact bytes that were stored.
  auto back = storage.load_desktop_identity();
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->identity_seed, keys.identity_seed);
  EXPECT_EQ((*back)->exchange_secret, keys.exchange_secret);
}

TEST_F(ProtectedStorageTest, IdentityRecordForms) {
  // 43 base64url characters is the key length these cases accept; the cases with 42 and 44
  // characters are refused.
  const std::string k43(43, 'A');
  struct Case {
    std::string text;
    bool accepted;
  };
  // Accepted: whitespace around tokens and either member order. Refused: an unknown member, a
  // missing key, a non-string, a wrong length, text after the object and a number beyond a
  // double's range. A duplicate is refused only when its later value is itself bad.
  const Case cases[] = {
      {" { \"identity_seed\" : \"" + k43 + "\" ,\n \"exchange_secret\":\"" + k43 + "\" } ", true},
      {"{\"identity_seed\":\"" + k43 + "\",\"exchange_secret\":\"" + k43 + "\",\"x\":1}", false},
      {"{\"identity_seed\":\"" + k43 + "\"}", false},
      {"{\"identity_seed\":5,\"exchange_secret\":\"" + k43 + "\"}", false},
      {"{\"identity_seed\":\"" + k43.substr(1) + "\",\"exchange_secret\":\"" + k43 + "\"}", false},
      {"{\"identity_seed\":\"" + k43 + "A\",\"exchange_secret\":\"" + k43 + "\"}", false},
      {"{\"identity_seed\":\"" + k43 + "\",\"exchange_secret\":\"" + k43 + "\"} x", false},
      // A repeated name: the later value counts.
      {"{\"identity_seed\":5,\"exchange_secret\":\"" + k43 + "\",\"identity_seed\":\"" + k43 + "\"}", true},
      {"{\"identity_seed\":\"" + k43 + "\",\"exchange_secret\":\"" + k43 + "\",\"identity_seed\":\"x\"}",
       false},
      {"{\"identity_seed\":\"" + k43 + "\",\"exchange_secret\":1e400}", false},
  };
  // Each case overwrites the same account, so every load sees only that case's text; every refusal
  // carries one shared message that does not say which rule failed.
  for (const auto& c : cases) {
    store->put(kService, kIdentity, c.text);
    auto loaded = storage.load_desktop_identity();
    if (c.accepted) {
      EXPECT_TRUE(loaded.ok() && loaded->has_value()) << c.text;
    } else {
      ASSERT_FALSE(loaded.ok()) << c.text;
      EXPECT_EQ(loaded.error(), "protected Remote identity is invalid");
    }
  }
}

TEST_F(ProtectedStorageTest, CapabilityRecords) {
  const std::string route = "route-1";
  const std::string account = std::string(kCapabilityAccountPrefix) + route;
  // The token holds a double quote, so the written record must show it escaped with a backslash
  // inside the JSON string.
  ASSERT_TRUE(storage.store_capability_secret(route, CapabilitySecret("tok\"en")).ok());
  EXPECT_EQ(store->get(kService, account), "{\"token\":\"tok\\\"en\"}");
  auto loaded = storage.load_capability_secret(route);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->token, "tok\"en");

  struct Case {
    const char* text;
    bool accepted;
  };
  // Unlike the identity record, a one-element array holding the token is accepted, and a repeated
  // token member is refused even when both values are strings; unknown members, trailing text, a
  // non-string token and an empty object are refused too.
  const Case cases[] = {
      {R"(["t"])", true},
      {R"({"token":"t","x":1})", false},
      {R"({"token":"t","token":"u"})", false},
      {R"({"token":"t"} x)", false},
      {R"({"token":5})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    store->put(kService, account, c.text);
    auto got = storage.load_capability_secret(route);
    if (c.accepted) {
      EXPECT_TRUE(got.ok() && got->has_value()) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error(), "protected Remote capability is invalid");
    }
  }

  ASSERT_TRUE(storage.delete_capability_secret(route).ok());
  EXPECT_TRUE(storage.delete_capability_secret(route).ok());  // missing counts as deleted
  // After deletion a load reports no value, the same as a record that was never stored.
  auto gone = storage.load_capability_secret(route);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(ProtectedStorageTest, SizeCapAndUnavailableStore) {
  // 1,280 UTF-16 units of record text fit; one more does not, and nothing is written.
  const std::size_t overhead = std::string("{\"token\":\"\"}").size();
  // overhead is 12 characters, so 1268 'x' make a record of exactly 1280 units and 1269 make 1281.
  ASSERT_TRUE(storage.store_capability_secret("a", CapabilitySecret(std::string(1280 - overhead, 'x'))).ok());
  auto big = storage.store_capability_secret("b", CapabilitySecret(std::string(1281 - overhead, 'x')));
  // An oversize record gets the same message as a missing store, and the check comes before any
  // write, as the empty account for "b" shows.
  EXPECT_EQ(big.error(), "protected Remote storage is unavailable");
  EXPECT_FALSE(store->get(kService, std::string(kCapabilityAccountPrefix) + "b"));
  // A character outside the BMP counts two units.
  auto astral = storage.store_capability_secret(
      "c", CapabilitySecret(std::string(1279 - overhead, 'x') + "\xF0\x9F\x98\x80"));
  // 12 + 1267 'x' + 2 units for the four-byte character gives 1281 units, one past the cap.
  EXPECT_FALSE(astral.ok());

  // From here the fake fails every call; load, store and delete each report it with the same
  // unavailable message.
  store->unavailable = true;
  EXPECT_EQ(storage.load_desktop_identity().error(), "protected Remote storage is unavailable");
  EXPECT_EQ(storage.store_desktop_identity(testing::fixed_desktop_keys()).error(),
            "protected Remote storage is unavailable");
  EXPECT_EQ(storage.delete_capability_secret("a").error(), "protected Remote storage is unavailable");
}

TEST_F(ProtectedStorageTest, RecordTextMustBeStrictUtf8) {
  const std::string account = std::string(kCapabilityAccountPrefix) + "r";
  // An overlong "/", a surrogate and a character past U+10FFFF: each has
  // the shape of a sequence and is not UTF-8.
  for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    // The encoder refuses the bad bytes before writing, so the account stays empty.
    auto stored = storage.store_capability_secret("r", CapabilitySecret("t" + bad));
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "could not encode Remote capability");
    EXPECT_FALSE(store->get(kService, account));
    // Planting the same bytes directly shows the reader treats text that is not UTF-8 as a storage
    // failure, not as an invalid capability.
    store->put(kService, account, "{\"token\":\"t" + bad + "\"}");
    auto loaded = storage.load_capability_secret("r");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "protected Remote storage is unavailable");
    // Clearing the planted record lets each loop iteration start from an empty account.
    ASSERT_TRUE(storage.delete_capability_secret("r").ok());
  }
}

}  // namespace
}  // namespace velmora::remote
