// Revoking a device: the state steps over fake stores, and the whole command
// against the relay double on 127.0.0.1.
#include <gtest/gtest.h>

#include "pairing_service_fixture.hpp"
#include "pairing_steps.hpp"

namespace velmora::pairing {
namespace {

using testing::PairingServiceTest;
using testing::test_route_id;
namespace rf = relay::fakes;

class RevocationStateTest : public PairingServiceTest {
 protected:
  void SetUp() override {
    PairingServiceTest::SetUp();
    first = add_device(1, rf::test_b64url_encode(rf::TestBytes(32, 1)));
    target = add_device(2, rf::test_b64url_encode(rf::TestBytes(32, 2)));
    last = add_device(3, rf::test_b64url_encode(rf::TestBytes(32, 3)));
    add_task(first, "t1");
    add_task(target, "t2");
    add_task(last, "t3");
    add_task(target, "t4");
    mark_routes(target);
    mark_routes(last);
  }
  std::string first, target, last;
};

TEST_F(RevocationStateTest, RemovesTheDeviceItsTasksEntryAndRouteMarks) {
  auto view = remove_revoked_device(inner(), target);
  ASSERT_TRUE(view.ok()) << view.error();
  const auto state = memory();
  ASSERT_EQ(state.persisted.devices.size(), 2u);
  EXPECT_EQ(state.persisted.devices[0].route_id, first);
  EXPECT_EQ(state.persisted.devices[1].route_id, last);
  ASSERT_EQ(state.persisted.tasks.size(), 2u);
  EXPECT_EQ(state.persisted.tasks[0].task_id, "t1");
  EXPECT_EQ(state.persisted.tasks[1].task_id, "t3");
  EXPECT_FALSE(state.online_routes.contains(target));
  EXPECT_FALSE(state.busy_routes.contains(target));
  EXPECT_TRUE(state.busy_routes.contains(last));
  EXPECT_EQ(on_disk(), state.persisted);
  EXPECT_FALSE(capability_entry(target).has_value());
  EXPECT_TRUE(capability_entry(first).has_value());
  EXPECT_EQ(view->find("devices")->as_array().size(), 2u);
  EXPECT_TRUE(reloads().ok());
}

TEST_F(RevocationStateTest, FailedSaveChangesNothing) {
  const auto before = memory();
  flaky->fail_saves = true;
  EXPECT_EQ(remove_revoked_device(inner(), target).error(), "could not write Remote state: disk full");
  EXPECT_EQ(memory().persisted, before.persisted);
  EXPECT_TRUE(memory().online_routes.contains(target));
  EXPECT_TRUE(capability_entry(target).has_value());
  EXPECT_EQ(on_disk(), before.persisted);
}

// The file must never list a device without its entry: a failed delete puts
// the device back into remote.json.
TEST_F(RevocationStateTest, FailedDeleteWritesTheDeviceBack) {
  const auto before = memory();
  const int saves = flaky->saves;
  secrets->fail_deletes = true;
  EXPECT_EQ(remove_revoked_device(inner(), target).error(), "protected Remote storage is unavailable");
  EXPECT_EQ(flaky->saves, saves + 2);
  EXPECT_EQ(memory().persisted, before.persisted);
  EXPECT_TRUE(memory().busy_routes.contains(target));
  EXPECT_EQ(on_disk(), before.persisted);
  EXPECT_TRUE(capability_entry(target).has_value());
  secrets->fail_deletes = false;
  EXPECT_TRUE(reloads().ok());
}

TEST_F(RevocationStateTest, ADeviceAlreadyGoneStillSucceeds) {
  ASSERT_TRUE(remove_revoked_device(inner(), target).ok());
  auto again = remove_revoked_device(inner(), target);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(memory().persisted.devices.size(), 2u);
}

TEST_F(RevocationStateTest, RevokingTheOnlyDeviceLeavesRemoteReady) {
  ASSERT_TRUE(remove_revoked_device(inner(), first).ok());
  ASSERT_TRUE(remove_revoked_device(inner(), last).ok());
  auto view = remove_revoked_device(inner(), target);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(*view->find("status"), json::Value("ready"));
  EXPECT_TRUE(memory().persisted.tasks.empty());
}

TEST(RevocationRequestBody, ExactBytes) {
  EXPECT_EQ(revocation_request_body("R", "K"), R"({"route_id":"R","target_key_id":"K","target_role":"mobile"})");
}

}  // namespace
}  // namespace velmora::pairing
