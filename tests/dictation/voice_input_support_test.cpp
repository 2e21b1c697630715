// The lossy UTF-8 decoding and the progress record's shape.
#include <gtest/gtest.h>

#include "velmora/dictation/model_files.hpp"

namespace velmora::dictation {
namespace {

TEST(DecodeUtf8Lossy, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x99", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x99"},  // é € 🎙 stay
      {"a\xFFz", "a" + fffd + "z"},
      {"\xC0\x80", fffd + fffd},                        // overlong: each byte on its own
      {"\xE2\x82z", fffd + "z"},                        // a cut sequence is one replacement
      {"\xF0\x9F\x8E", fffd},                           // cut at the end
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(DownloadProgress, WritesItsKeysInOrder) {
  EXPECT_EQ(json::write(write_download_progress({524288, MODEL_BYTES})),
            R"({"downloaded_bytes":524288,"total_bytes":147964211})");
}

}  // namespace
}  // namespace velmora::dictation
