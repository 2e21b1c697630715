// Transcription: the resampler, the quarter-second rule, the model checks,
// the transcript's UTF-8 and white-space rules, and real whisper.cpp runs over
// a generated tiny model that answers every recording with " hello".
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "velmora/dictation/speech_engine.hpp"
#include "velmora/dictation/transcription.hpp"
#include "whisper_tiny_model.hpp"

namespace velmora::dictation {
namespace {

namespace fs = std::filesystem;

std::vector<float> ramp(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
  return s;
}

std::vector<float> tone(std::uint32_t rate, double seconds, double hz = 440.0) {
  std::vector<float> s(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return s;
}

using TempDir = velmora::test::TempDir;

// ---------------------------------------------------------------- resampling

TEST(ResampleTo16k, EdgeCasesOfCommonRates) {
  {  // 48 kHz: every third sample, exactly.
    const auto in = ramp(48000);
    const auto out = resample_to_16k(in, 48000);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 16000u);
    for (std::size_t i = 0; i < out->size(); ++i) ASSERT_EQ((*out)[i], in[3 * i]) << i;
  }
  {  // 44.1 kHz: out[1] lies between s[2] and s[3] at 0.75625.
    const auto in = ramp(44100);
    const auto out = resample_to_16k(in, 44100);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 16000u);
    const float frac = 0.75625f;
    EXPECT_FLOAT_EQ((*out)[1], (1.0f - frac) * in[2] + frac * in[3]);
    EXPECT_EQ((*out)[0], in[0]);
  }
  {  // 8 kHz: doubled; the last output (pos 7999.5) repeats s[7999].
    const auto in = ramp(8000);
    const auto out = resample_to_16k(in, 8000);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 16000u);
    EXPECT_EQ(out->back(), in[7999]);
    EXPECT_FLOAT_EQ((*out)[3], 0.5f * in[1] + 0.5f * in[2]);
  }
}

TEST(ResampleTo16k, LengthsAcrossDeviceRatesStayInRange) {
  const std::uint32_t rates[] = {8000,  11025, 16000, 22050, 24000,  32000,
                                 44100, 48000, 88200, 96000, 176400, 192000};
  for (std::uint32_t rate : rates) {
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{rate / 4},
                            std::size_t{rate} + 7, std::size_t{3 * rate + 1}}) {
      const auto in = ramp(len);
      const auto out = resample_to_16k(in, rate);
      ASSERT_TRUE(out.ok()) << rate << " " << len;
      EXPECT_EQ(out->size(), static_cast<std::size_t>(std::uint64_t{len} * 16000 / rate))
          << rate << " " << len;
      // Interpolation never leaves the input's range; an index past the end
      // would (and AddressSanitizer would see the read).
      for (float v : *out) {
        ASSERT_GE(v, -0.5f) << rate << " " << len;
        ASSERT_LE(v, 0.5f) << rate << " " << len;
      }
    }
  }
}

TEST(ResampleTo16k, RefusesRatesItCannotDivideBy) {
  const auto in = ramp(100);
  const auto zero = resample_to_16k(in, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Could not transcribe the recording: the microphone reported no sample rate.");

  // 1 Hz would ask for 16,000 outputs per input: far past whisper.cpp's count.
  const auto huge = resample_to_16k(ramp(200000), 1);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "Could not transcribe the recording: the recording is too long.");
}

// ------------------------------------------------------- before whisper.cpp

TEST(TranscribeRecording, QuarterSecondRuleAndMissingModel) {
  TempDir dir;
  const fs::path missing = dir.path() / "models" / "ggml-base.en.bin";
  constexpr const char* kNotInstalled = "The local voice model is not installed yet.";
  struct Case {
    std::uint32_t rate;
    std::size_t samples;
    bool empty_text;
  };
  for (const Case& c : {Case{16000, 3999, true}, Case{16000, 4000, false}, Case{48000, 11999, true},
                        Case{48000, 12000, false}, Case{44100, 11024, true}, Case{44100, 11025, false}}) {
    const auto result = transcribe_recording(ramp(c.samples), c.rate, missing);
    if (c.empty_text) {
      ASSERT_TRUE(result.ok()) << c.rate << " " << c.samples << ": " << result.error();
      EXPECT_EQ(*result, "");
    } else {
      ASSERT_FALSE(result.ok()) << c.rate << " " << c.samples;
      EXPECT_EQ(result.error(), kNotInstalled);
    }
  }
  // A rate of 0 passes the length test for any length; it is refused, not divided by.
  const auto zero = transcribe_recording(ramp(10), 0, missing);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Could not transcribe the recording: the microphone reported no sample rate.");
}

TEST(TranscribeSamples, ModelFileChecks) {
  TempDir dir;
  const auto samples = tone(16000, 1.0);

  // A folder where the model should be is not an installed model.
  fs::create_directories(dir.path() / "folder.bin");
  auto folder = transcribe_samples(samples, dir.path() / "folder.bin");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "The local voice model is not installed yet.");

  const fs::path not_text = dir.path() / "model-\xff.bin";
  std::ofstream(not_text) << "x";
  auto bad_name = transcribe_samples(samples, not_text);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error(), "The local voice model path is not valid text.");

  // Not a model at all, and a real model cut short inside its tensor data.
  const fs::path garbage = dir.path() / "garbage.bin";
  std::ofstream(garbage) << "this is not a whisper model, just text\n";
  const fs::path truncated = dir.path() / "truncated.bin";
  ASSERT_TRUE(velmora::testing::write_tiny_whisper_model(truncated));
  fs::resize_file(truncated, fs::file_size(truncated) - 1000);
  for (const fs::path& corrupt : {garbage, truncated}) {
    auto result = transcribe_samples(samples, corrupt);
    ASSERT_FALSE(result.ok()) << corrupt;
    EXPECT_EQ(result.error(),
              "Could not load the local voice model: Failed to create a new whisper context.");
  }
}

TEST(StopDictation, AnswersOfTheWorkerArePassedOn) {
  SpeechEngine no_worker;  // no channel: the worker is gone
  auto gone = stop_dictation(no_worker);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Dictation is unavailable because its audio worker stopped.");

  TempDir dir;
  auto engine = create_speech_engine(dir.path(), nullptr);
  ASSERT_TRUE(engine.ok()) << engine.error();
  auto idle = stop_dictation(**engine);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error(), "Dictation is not recording.");
}

// ------------------------------------------------------------ transcript text

TEST(JoinSegmentTexts, JoinsTrimsAndChecksUtf8) {
  struct Case {
    std::vector<const char*> segments;
    bool ok;
    std::string expected;  // the text, or the message
  };
  const std::string prefix = "Could not read the transcript: ";
  const std::string bad = prefix + "Invalid UTF-8 detected in a string from Whisper. Index: ";
  const Case cases[] = {
      {{" Hello there.", " How are you?"}, true, "Hello there. How are you?"},
      {{}, true, ""},
      {{"   "}, true, ""},
      // Unicode white space (ideographic space, paragraph separator, NBSP) trims too.
      {{"\xe3\x80\x80\xc2\xa0word\xe2\x80\xa9"}, true, "word"},
      {{" caf\xc3\xa9 \xf0\x9f\x98\x80"}, true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {{" fine", nullptr}, false, prefix + "Whisper returned a null pointer."},
      {{"ab\xff"}, false, bad + "2, Length: 1."},
      {{"\xe2\x28\xa1"}, false, bad + "0, Length: 1."},
      {{"ab\xf0\x9f\x98\x28"}, false, bad + "2, Length: 3."},
      {{"\xed\xa0\x80"}, false, bad + "0, Length: 1."},  // a surrogate
      {{"\xc0\xaf"}, false, bad + "0, Length: 1."},      // an overlong form
      {{" ok", "x\xe2\x82"}, false, bad + "1."},         // ends inside a sequence
  };
  for (const Case& c : cases) {
    const auto result = join_segment_texts(c.segments);
    ASSERT_EQ(result.ok(), c.ok) << c.expected;
    EXPECT_EQ(c.ok ? *result : result.error(), c.expected);
  }
}

// -------------------------------------------------------- real whisper.cpp

class TinyModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = dir_.path() / "ggml-base.en.bin";
    ASSERT_TRUE(velmora::testing::write_tiny_whisper_model(model_));
  }
  TempDir dir_;
  fs::path model_;
};

TEST_F(TinyModelTest, ToneAtTheDeviceRateTranscribesQuietly) {
  // whisper.cpp and ggml log every load; none of it may reach our stderr.
  ::testing::internal::CaptureStderr();
  const auto result = transcribe_recording(tone(48000, 1.0), 48000, model_);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(stderr_text, "");
  // The model's one segment, " hello", read from the decoding state and trimmed.
  EXPECT_EQ(*result, "hello");
}

TEST_F(TinyModelTest, TwoTranscriptionsSideBySide) {
  Result<std::string> first = fail("not run"), second = fail("not run");
  const auto samples = tone(16000, 1.0, 300.0);
  std::thread a([&] { first = transcribe_samples(samples, model_); });
  std::thread b([&] { second = transcribe_samples(samples, model_); });
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*first, "hello");
  EXPECT_EQ(*second, "hello");
}

}  // namespace
}  // namespace velmora::dictation
