// Kept fuzzing inputs: every stored frame and event either fails cleanly or
// reads, writes back and reads again to the same value.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "velmora/remote_protocol/relay_frame.hpp"
#include "velmora/remote_protocol/remote_event.hpp"

namespace velmora::remote_protocol {
namespace {

// Reads each file in the folder as raw bytes, paired with its filename; the order is whatever
// directory iteration gives. An empty folder counts as a failure, so the tests cannot pass
// vacuously.
std::vector<std::pair<std::string, std::string>> corpus(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(VELMORA_TESTDATA_DIR) +
                                                               "/remote_protocol/" + folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.emplace_back(entry.path().filename().string(), ss.str());
  }
  EXPECT_FALSE(out.empty());
  return out;
}

TEST(CodecCorpus, FramesRoundTripOrFailCleanly) {
  for (const auto& [name, text] : corpus("frames")) {
    auto frame = decode_relay_frame(text);
    // Input that fails to decode is acceptable; only frames that do decode must round-trip.
    if (!frame.ok()) continue;
    auto written = encode_relay_frame(*frame);
    // A decoded frame may be a kind the encoder refuses to write, and that must be the only reason
    // encoding fails.
    if (!written.ok()) {
      EXPECT_EQ(written.error(), "server-only Relay frame") << name;
      continue;
    }
    auto again = decode_relay_frame(*written);
    ASSERT_TRUE(again.ok()) << name;
    // Decoded values are compared, not text, so stored spacing, member order or repeated keys do
    // not matter.
    EXPECT_EQ(*again, *frame) << name;
  }
}

TEST(CodecCorpus, EventsRoundTripOrFailCleanly) {
  for (const auto& [name, text] : corpus("events")) {
    auto event = decode_remote_event(text);
    if (!event.ok()) continue;
    auto written = encode_remote_event(*event);
    // Unlike frames, every decoded event must encode again.
    ASSERT_TRUE(written.ok()) << name;
    auto again = decode_remote_event(*written);
    ASSERT_TRUE(again.ok()) << name;
    EXPECT_EQ(*again, *event) << name;
  }
}

}  // namespace
}  // namespace velmora::remote_protocol
