// Without a reachable Secret Service every Remote secret operation reports
// the storage as unavailable; nothing falls back to another store.
#include <gtest/gtest.h>

#include <cstdlib>

#include "velmora/platform_linux/secret_service_store.hpp"
#include "velmora/remote_state/protected_storage.hpp"

namespace velmora::remote {
namespace {

TEST(KeyringAbsent, EveryOperationReportsUnavailable) {
  // Before the process first reaches D-Bus: point it at a bus that is not there.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus", 1);
  auto store = platform_linux::make_secret_service_store();
  auto raw = store->read_secret(kProtectedService, "desktop-identity-v1");
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().rfind("Secret Service is not reachable: ", 0), 0u) << raw.error();

  ProtectedRemoteStorage storage(store);
  EXPECT_EQ(storage.load_desktop_identity().error(), "protected Remote storage is unavailable");
  EXPECT_EQ(storage.store_capability_secret("r", CapabilitySecret("t")).error(),
            "protected Remote storage is unavailable");
  EXPECT_EQ(storage.delete_capability_secret("r").error(), "protected Remote storage is unavailable");
}

}  // namespace
}  // namespace velmora::remote
