// Confirming a pairing: the commit over fake stores, and the whole command
// against the relay double on 127.0.0.1.
#include <gtest/gtest.h>

#include "pairing_service_fixture.hpp"
#include "pairing_steps.hpp"
#include "secret_text.hpp"

namespace velmora::pairing {
namespace {

using testing::PairingServiceTest;
using testing::TestPhone;
using testing::test_route_id;
namespace rf = relay::fakes;

class ConfirmCommitTest : public PairingServiceTest {};

TEST_F(ConfirmCommitTest, CommitSavesTheDeviceLastAndDropsThePairing) {
  const std::string existing = add_device(1, rf::test_b64url_encode(rf::TestBytes(32, 1)));
  const std::string route = test_route_id(2);
  const TestPhone phone = TestPhone::make(2);
  set_pairing(route, phone);
  clock->set(1'800'000'000'123);

  auto view = commit_confirmed_pairing(*service, route, phone.public_key, phone.key_id, desktop_key_id());
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(*view->find("status"), json::Value("connecting"));
  EXPECT_TRUE(view->find("pairing")->is_null());
  const auto& devices = view->find("devices")->as_array();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(*devices[1].find("id"), json::Value(route));
  EXPECT_EQ(*devices[1].find("status"), json::Value("offline"));

  const auto disk = on_disk();
  ASSERT_EQ(disk.devices.size(), 2u);
  EXPECT_EQ(disk.devices[0].route_id, existing);
  remote::PersistedDevice expected;
  expected.route_id = route;
  expected.name = "Mobile device";
  expected.platform = "unknown";
  expected.app_version = "0";
  expected.paired_at_ms = 1'800'000'000'123;
  expected.peer_identity_public_key = phone.public_key;
  expected.peer_key_id = phone.key_id;
  expected.local_capability_key_id = desktop_key_id();
  expected.next_outgoing_sequence = 1;
  EXPECT_EQ(disk.devices[1], expected);
  EXPECT_FALSE(memory().active_pairing.has_value());
  EXPECT_EQ(memory().persisted, disk);
}

TEST_F(ConfirmCommitTest, CommitRefusesWhenThePairingOfTheRouteIsGone) {
  const std::string route = test_route_id(2);
  const TestPhone phone = TestPhone::make(2);
  struct Case {
    const char* name;
    std::optional<std::string> pairing_route;  // none: no pairing at all
  };
  for (const Case& c : {Case{"no pairing", std::nullopt}, Case{"another route", test_route_id(3)}}) {
    SCOPED_TRACE(c.name);
    if (c.pairing_route) set_pairing(*c.pairing_route, phone);
    const int saves = flaky->saves;
    auto view = commit_confirmed_pairing(*service, route, phone.public_key, phone.key_id, desktop_key_id());
    EXPECT_EQ(view.error(), "Remote pairing changed while confirming");
    EXPECT_EQ(flaky->saves, saves);
    EXPECT_TRUE(memory().persisted.devices.empty());
    EXPECT_EQ(memory().active_pairing.has_value(), c.pairing_route.has_value());
  }
}

TEST_F(ConfirmCommitTest, FailedSaveKeepsThePairingAndTheState) {
  const std::string route = test_route_id(2);
  const TestPhone phone = TestPhone::make(2);
  set_pairing(route, phone);
  flaky->fail_saves = true;
  auto view = commit_confirmed_pairing(*service, route, phone.public_key, phone.key_id, desktop_key_id());
  EXPECT_EQ(view.error(), "could not write Remote state: disk full");
  EXPECT_TRUE(memory().persisted.devices.empty());
  ASSERT_TRUE(memory().active_pairing.has_value());
  EXPECT_EQ(memory().active_pairing->route_id, route);
}

// Undoing a failed commit's capability entry must spare the entry of a device
// that another confirmation of the same pairing has saved meanwhile.
TEST_F(ConfirmCommitTest, DiscardSparesTheEntryOfASavedDevice) {
  const std::string paired = add_device(1, rf::test_b64url_encode(rf::TestBytes(32, 1)));
  discard_uncommitted_capability(inner(), paired);
  EXPECT_TRUE(capability_entry(paired).has_value());
  EXPECT_TRUE(reloads().ok());

  const std::string orphan = test_route_id(5);
  ASSERT_TRUE(inner().protected_storage().store_capability_secret(orphan, remote::CapabilitySecret("x")).ok());
  discard_uncommitted_capability(inner(), orphan);
  EXPECT_FALSE(capability_entry(orphan).has_value());

  // A failing delete is dropped without a failure of its own.
  ASSERT_TRUE(inner().protected_storage().store_capability_secret(orphan, remote::CapabilitySecret("x")).ok());
  secrets->fail_deletes = true;
  discard_uncommitted_capability(inner(), orphan);
  EXPECT_TRUE(capability_entry(orphan).has_value());
}

TEST(ConfirmRequestBody, MembersAreWrittenInKeyOrder) {
  EXPECT_EQ(json::write(confirm_request_body("R", "P", "T", "M")),
            R"({"approve":true,"desktop_confirm_token":"T","mobile_public_key":"M","pairing_id":"P","route_id":"R"})");
}

// A shrunk string keeps its old bytes past its size; the wipe must reach them.
TEST(SecretText, WipeCoversTheWholeCapacityAndEveryJsonString) {
  std::string token(64, 'k');
  token.resize(3);
  wipe_text(token);
  for (std::size_t i = 0; i < token.capacity(); ++i) ASSERT_EQ(token.data()[i], '\0') << i;

  auto reply = *json::parse(R"({"capability":{"token":"secret-token-value-longer-than-sso","role":"desktop"}})");
  wipe_json_strings(reply);
  const std::string& inner_token = reply.as_object()[0].second.as_object()[0].second.as_string();
  for (char c : inner_token) ASSERT_EQ(c, '\0');
}

}  // namespace
}  // namespace velmora::pairing
