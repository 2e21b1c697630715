// The Windows `ver` check as a pure function, its UTF-8 decoding, and the
// progress record's shape.
#include <gtest/gtest.h>

#include "velmora/dictation/model_files.hpp"

namespace velmora::dictation {
namespace {

constexpr const char* kReason = "Voice Input requires Windows 10 22H2 or Windows 11.";

TEST(WindowsVoiceInputSupport, ReadsTheBuildFromTheFirstRunWithTwoDots) {
  const struct {
    std::optional<std::string> output;
    std::string summary;
    bool supported;
  } cases[] = {
      {"\r\nMicrosoft Windows [Version 10.0.19045.3803]\r\n", "Microsoft Windows [Version 10.0.19045.3803] · x64",
       true},
      {"Microsoft Windows [Version 10.0.19044.1288]", "Microsoft Windows [Version 10.0.19044.1288] · x64", false},
      {"Microsoft Windows [Version 10.0.22631.4460]", "Microsoft Windows [Version 10.0.22631.4460] · x64", true},
      {"Windows 10.0", "Windows 10.0 · x64", false},                        // one dot only
      {"v 10.0.19044 then 10.0.22631", "v 10.0.19044 then 10.0.22631 · x64", false},  // the first run decides
      {"build 10.0 and 6.3.22000", "build 10.0 and 6.3.22000 · x64", true},  // a one-dot run is passed over
      {"10.0.4294967295", "10.0.4294967295 · x64", true},                   // largest 32-bit build
      {"10.0.4294967296", "10.0.4294967296 · x64", false},                  // overflow: no number
      {"10.0.", "10.0. · x64", false},                                      // empty third field
      {"10..19045", "10..19045 · x64", true},                               // the third field is what counts
      {"", " · x64", false},                                                // ran, printed nothing
      {std::nullopt, "Windows (unknown version) · x64", false},             // could not start
      {"\xC2\xA0 Version 10.0.19045\xFF\xE2\x80\xA9", "Version 10.0.19045\xEF\xBF\xBD · x64", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.value_or("<no process>"));
    const VoiceInputSupport support =
        windows_voice_input_support(c.output ? std::optional<std::string_view>(*c.output) : std::nullopt);
    EXPECT_EQ(support.device_summary, c.summary);
    EXPECT_EQ(support.supported, c.supported);
    EXPECT_EQ(support.compatibility_reason, c.supported ? std::nullopt : std::optional<std::string>(kReason));
  }
  EXPECT_EQ(MIN_WINDOWS_BUILD, 19045u);
}

TEST(WindowsVoiceInputSupport, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x99", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x99"},  // é € 🎙 stay
      {"a\xFFz", "a" + fffd + "z"},
      {"\xC0\x80", fffd + fffd},                // overlong: each byte on its own
      {"\xE2\x82z", fffd + "z"},                // a cut sequence is one replacement
      {"\xF0\x9F\x8E", fffd},                   // cut at the end
      {"\xED\xA0\x80", fffd + fffd + fffd},     // surrogate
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
