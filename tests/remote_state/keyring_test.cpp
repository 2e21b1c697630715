// The Secret Service store against a real gnome-keyring (CI runs these under
// dbus-run-session with an unlocked keyring).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "velmora/platform_linux/secret_service_store.hpp"
#include "velmora/remote_state/protected_storage.hpp"

namespace velmora::remote {
namespace {

// Two random_device draws make the name unlikely to collide with items left in a real keyring by
// earlier runs.
std::string unique(std::string_view prefix) {
  std::random_device rd;
  return std::string(prefix) + std::to_string(rd()) + std::to_string(rd());
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus the tests are skipped, not failed.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  }
  std::shared_ptr<platform::SecretStore> store = platform_linux::make_secret_service_store();
};

TEST_F(KeyringTest, ItemsAreWrittenReadReplacedAndDeleted) {
  const std::string service = "org.quintarox.velmora.remote.test";
  const std::string account = unique("account-");
  // A missing item is a successful read holding an empty optional, not an error.
  auto missing = store->read_secret(service, account);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  // The first value holds a non-ASCII character; the second write replaces it rather than adding a
  // second item.
  ASSERT_TRUE(store->write_secret(service, account, "first \xC3\xA9").ok());
  ASSERT_TRUE(store->write_secret(service, account, "second").ok());  // replaces
  auto read = store->read_secret(service, account);
  ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "" : read.error());
  EXPECT_EQ(**read, "second");
  // Another account under the same service is a separate item.
  auto other = store->read_secret(service, account + "x");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());

  ASSERT_TRUE(store->delete_secret(service, account).ok());
  // Deleting an item that is already gone still succeeds.
  EXPECT_TRUE(store->delete_secret(service, account).ok());
  EXPECT_FALSE(store->read_secret(service, account)->has_value());
}

TEST_F(KeyringTest, CapabilityRecordThroughTheRealStore) {
  ProtectedRemoteStorage storage(store);
  const std::string route = unique("route");
  ASSERT_TRUE(storage.store_capability_secret(route, CapabilitySecret("bearer-token")).ok());
  // The record sits under kProtectedService at the account kCapabilityAccountPrefix plus the
  // route, stored as a JSON object holding the token.
  auto raw = store->read_secret(kProtectedService, std::string(kCapabilityAccountPrefix) + route);
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_EQ(**raw, R"({"token":"bearer-token"})");
  auto loaded = storage.load_capability_secret(route);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->token, "bearer-token");
  ASSERT_TRUE(storage.delete_capability_secret(route).ok());
  // After deletion, loading succeeds with no record rather than failing.
  EXPECT_FALSE(storage.load_capability_secret(route)->has_value());
}

}  // namespace
}  // namespace velmora::remote
