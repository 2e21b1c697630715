// Secret texts leave no freed copy behind: the helper that builds them, the
// bearer header of a signed relay request and the protected records. The
// probe looks into every block this thread frees while it is armed.
#include "velmora/remote_crypto/secret_text.hpp"

#include <gtest/gtest.h>

#include "freed_text_probe.hpp"
#include "velmora/relay/relay_signing.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/protected_storage.hpp"

namespace velmora::remote {
namespace {

using velmora::testing::FreedTextProbe;

const std::string kToken = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI";  // 32 bytes of 0x02

TEST(SecretText, JoinedInOneBufferThatIsNeverRegrown) {
  const std::string expected = "Bearer " + kToken;
  {
    // The probe sees the careless way: the token's own copy is freed as it grows.
    FreedTextProbe probe(kToken);
    { std::string careless = "Bearer " + std::string(kToken); }
    EXPECT_GT(probe.hits(), 0);
  }
  FreedTextProbe probe(kToken);
  {
    std::string joined = join_secret({"Bearer ", kToken});
    EXPECT_EQ(joined, expected);
    wipe_text(joined);
  }
  EXPECT_EQ(probe.hits(), 0);
}

TEST(SecretText, SignedRequestLeavesNoFreedCopyOfTheToken) {
  const Key32 seed{1};
  const std::string route = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
  FreedTextProbe probe(kToken);
  {
    auto headers = relay::sign_relay_request("GET", "/v1/connect", route, "desktop", "", kToken, seed);
    ASSERT_TRUE(headers.ok());
    for (auto& [name, value] : *headers) wipe_text(value);
  }
  EXPECT_EQ(probe.hits(), 0);
}

TEST(SecretText, ProtectedRecordsLeaveNoFreedCopyOfTheirSecrets) {
  DesktopKeys keys;
  keys.identity_seed.fill(0x11);
  keys.exchange_secret.fill(0x22);
  for (const std::string& secret : {b64url_encode(keys.identity_seed), b64url_encode(keys.exchange_secret)}) {
    FreedTextProbe probe(secret);
    {
      std::string record = ProtectedRemoteStorage::encode_identity_record(keys);
      wipe_text(record);
    }
    EXPECT_EQ(probe.hits(), 0) << secret;
  }
  const CapabilitySecret capability(kToken);
  FreedTextProbe probe(kToken);
  {
    std::string record = ProtectedRemoteStorage::encode_capability_record(capability);
    wipe_text(record);
  }
  EXPECT_EQ(probe.hits(), 0);
}

}  // namespace
}  // namespace velmora::remote
