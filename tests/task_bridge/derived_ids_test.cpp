// The identifiers derived from labelled transcripts.
#include <gtest/gtest.h>

#include "relay_test_crypto.hpp"
#include "velmora/task_bridge/derived_ids.hpp"

namespace velmora::task_bridge {
namespace {

// Digests recomputed with the test's own OpenSSL code, not the desktop's.
std::string expected_id(const std::string& transcript, std::size_t bytes) {
  // Hashes the transcript with SHA-256 and keeps only the first `bytes` bytes of the 32-byte
  // digest before base64url encoding, so each derived id is a digest prefix.
  auto digest = relay::fakes::test_sha256(transcript);
  return relay::fakes::test_b64url_encode(digest.data(), bytes);
}

TEST(DerivedIds, FollowTheirLabelledTranscripts) {
  // bytes is how much of the digest the id keeps, and length is the id's full size. For example,
  // 16 bytes encode to 22 characters, so "remote_" (7) plus 22 gives 29, while 32 bytes give 43
  // characters, so "delivery_" (9) plus 43 gives 52.
  struct Case {
    std::string id, prefix, transcript;
    std::size_t bytes, length;
  };
  const std::vector<Case> cases = {
      {derive_local_session_id("R", "S", "T"), "remote_", "velmora-remote-local-session-v1\nR\nS\nT", 16, 29},
      {derive_prompt_id("plan", "S", "T", 7, ""), "plan_", "velmora-remote-prompt-id-v1\nplan\nS\nT\n7\n", 16,
       27},
      {derive_prompt_id("directory", "S", "T", 0, "call_1"), "directory_",
       "velmora-remote-prompt-id-v1\ndirectory\nS\nT\n0\ncall_1", 16, 32},
      {derive_prompt_id("approval", "S", "T", 18446744073709551615ull, "r"), "approval_",
       "velmora-remote-prompt-id-v1\napproval\nS\nT\n18446744073709551615\nr", 16, 31},
      {derive_delivery_id("R", "S", "T"), "delivery_", "velmora-remote-delivery-v1\nR\nS\nT", 32, 52},
      {derive_stable_event_id("desktop-restarted", "R", "S", "T"), "",
       "velmora-remote-stable-event-v1\ndesktop-restarted\nR\nS\nT", 16, 22},
      {derive_local_metadata_hash("PC", "windows", "1.0"), "",
       "velmora-remote-local-metadata-v1\nPC\nwindows\n1.0", 16, 22},
      // An empty middle part still adds its line feed.
      {derive_local_session_id("R", "", "T"), "remote_", "velmora-remote-local-session-v1\nR\n\nT", 16, 29},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id, c.prefix + expected_id(c.transcript, c.bytes)) << c.transcript;
    EXPECT_EQ(c.id.size(), c.length) << c.transcript;
  }
  EXPECT_NE(derive_local_session_id("R", "S", "T"), derive_local_session_id("R", "S", "t"));
  // The line feeds between parts keep these apart, because one transcript ends in R\n\nT and the
  // other in R\nT\n.
  EXPECT_NE(derive_local_session_id("R", "", "T"), derive_local_session_id("R", "T", ""));
  // The stream id hashes the bare task id with no label, and 8 bytes give 11 characters, so adding
  // "stream_" (7) makes 18.
  const auto stream = derive_stream_id("task-1");
  EXPECT_EQ(stream, "stream_" + expected_id("task-1", 8));
  EXPECT_EQ(stream.size(), 18u);
}

}  // namespace
}  // namespace velmora::task_bridge
