// A Secret Service that owns its name but never answers (as gnome-keyring
// does while its unlock prompt waits for nobody): every store call gives up
// within its bound, names the cause, and the Remote layer reports its own
// unavailable text without logging the secret.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "secrets_bus_fixture.hpp"
#include "velmora/platform_linux/secret_service_store.hpp"
#include "velmora/remote_state/protected_storage.hpp"

namespace velmora::remote {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 300ms;
using SilentSecretService = test::StandInSecretService<false>;

TEST_F(SilentSecretService, EveryCallGivesUpWithinItsBound) {
  auto store = platform_linux::make_secret_service_store(kBound);
  const std::string svc(kProtectedService);
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"read",
       [&] {
         auto r = store->read_secret(svc, "a");
         return r.ok() ? success() : Status(fail(r.error()));
       }},
      {"write", [&] { return store->write_secret(svc, "a", "secret text"); }},
      {"delete", [&] { return store->delete_secret(svc, "a"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    Status st = call();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(
        st.error(),
        "Secret Service did not answer within 300 ms (a locked keyring may be waiting for its password)");
    // It did wait for the service (reached, not refused), and not much longer.
    EXPECT_GE(took, kBound - 20ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(SilentSecretService, RemoteStorageReportsUnavailableAndLogsTheCauseNotTheSecret) {
  ProtectedRemoteStorage storage(platform_linux::make_secret_service_store(kBound));
  ::testing::internal::CaptureStderr();
  auto identity = storage.load_desktop_identity();
  auto stored = storage.store_capability_secret("route-1", CapabilitySecret("bearer-token-7f3a"));
  auto deleted = storage.delete_capability_secret("route-1");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(identity.error(), "protected Remote storage is unavailable");
  EXPECT_EQ(stored.error(), "protected Remote storage is unavailable");
  EXPECT_EQ(deleted.error(), "protected Remote storage is unavailable");
  EXPECT_NE(log.find("did not answer within 300 ms"), std::string::npos) << log;
  EXPECT_EQ(log.find("bearer-token-7f3a"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora::remote
