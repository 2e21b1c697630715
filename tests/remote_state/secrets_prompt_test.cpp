// A locked keyring whose unlock prompt hangs: the lookup reaches the prompt,
// the time-out dismisses it, and the dismissal is never answered (libsecret
// then never reports back at all). The store still gives up within its bound
// plus the short wait for the cancellation, and stays usable afterwards.
// A delete must not pass over the locked item and report success.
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
using HungUnlockPrompt = test::StandInSecretService<true>;

TEST_F(HungUnlockPrompt, CallsGiveUpAndLaterCallsAreBoundedToo) {
  auto store = platform_linux::make_secret_service_store(kBound);
  const std::string svc(kProtectedService);
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"read",
       [&] {
         auto r = store->read_secret(svc, "a");
         return r.ok() ? success() : Status(fail(r.error()));
       }},
      {"write", [&] { return store->write_secret(svc, "a", "secret text"); }},
      {"read after an abandoned call",
       [&] {
         auto r = store->read_secret(svc, "a");
         return r.ok() ? success() : Status(fail(r.error()));
       }},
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
    EXPECT_GE(took, kBound - 20ms);
    EXPECT_LT(took, 3s);
  }
}

// Revoking a phone deletes its capability token; a delete that skipped the
// locked item would report the revocation done while the token stays stored.
TEST_F(HungUnlockPrompt, DeleteOfALockedItemFailsInsteadOfSkippingIt) {
  const std::string svc(kProtectedService);
  const auto started = std::chrono::steady_clock::now();
  Status st = platform_linux::make_secret_service_store(kBound)->delete_secret(svc, "route-1");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "Secret Service did not answer within 300 ms (a locked keyring may be waiting for its password)");
  EXPECT_LT(took, 3s);

  ProtectedRemoteStorage storage(platform_linux::make_secret_service_store(kBound));
  ::testing::internal::CaptureStderr();
  auto deleted = storage.delete_capability_secret("route-1");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(deleted.error(), "protected Remote storage is unavailable");
}

}  // namespace
}  // namespace velmora::remote
