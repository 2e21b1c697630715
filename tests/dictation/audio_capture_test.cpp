// The input callbacks' frame folding, the recording cap and the level meter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "velmora/dictation/audio_capture.hpp"

namespace velmora::dictation {
namespace {

// Selects which push_frames_* entry a case uses. I16 and U16 inputs are cast from double to the
// integer sample type before the push.
enum class Format { F32, I16, U16 };

struct PushCase {
  const char* name;
  Format format;
  std::size_t channels;
  // input is written as doubles so one table can hold float and integer samples alike.
  std::vector<double> input;  // converted to the format's sample type
  std::vector<float> expected;
};

// One table drives all three entries: this converts the case's samples to the format's type and
// calls the matching push function.
void push(RecordingBuffer& buffer, Format format, std::size_t channels, const std::vector<double>& input) {
  switch (format) {
    case Format::F32: {
      std::vector<float> v(input.begin(), input.end());
      push_frames_f32(buffer, v, channels);
      break;
    }
    case Format::I16: {
      std::vector<std::int16_t> v;
      for (double s : input) v.push_back(static_cast<std::int16_t>(s));
      push_frames_i16(buffer, v, channels);
      break;
    }
    case Format::U16: {
      std::vector<std::uint16_t> v;
      for (double s : input) v.push_back(static_cast<std::uint16_t>(s));
      push_frames_u16(buffer, v, channels);
      break;
    }
  }
}

// Each frame of channels samples becomes one mean sample, and a trailing partial frame is averaged
// over the samples it has. Stereo 0.1, 0.3, -0.5, 0.25, 0.7 gives 0.2, -0.125 and 0.7 alone. i16
// divides by 32767, so -32768 lands just below -1. u16 maps 0..65535 to -1..1 by s / 65535 * 2 -
// 1.
TEST(PushFrames, FoldsEachFrameToItsMean) {
  const PushCase cases[] = {
      {"f32 stereo, trailing half frame alone",
       Format::F32,
       2,
       {0.1, 0.3, -0.5, 0.25, 0.7},
       {0.2f, -0.125f, 0.7f}},
      {"f32 three channels, partial frame of two", Format::F32, 3, {0.3, 0.3, 0.3, 0.2, 0.4}, {0.3f, 0.3f}},
      {"f32 no channels counts as mono", Format::F32, 0, {0.25, -0.25}, {0.25f, -0.25f}},
      {"f32 empty block", Format::F32, 2, {}, {}},
      {"i16 full scale over 32767",
       Format::I16,
       1,
       {32767, -32767, 0, 16384},
       {1.0f, -1.0f, 0.0f, 16384.0f / 32767.0f}},
      {"i16 minimum lies below -1", Format::I16, 1, {-32768}, {-32768.0f / 32767.0f}},
      {"i16 stereo", Format::I16, 2, {32767, -32767}, {0.0f}},
      {"u16 ends and middle",
       Format::U16,
       1,
       {0, 65535, 32768},
       {-1.0f, 1.0f, (32768.0f / 65535.0f) * 2.0f - 1.0f}},
      {"u16 stereo", Format::U16, 2, {0, 65535, 65535, 65535}, {0.0f, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer for each case, so expected lists only that case's output.
    RecordingBuffer buffer;
    push(buffer, c.format, c.channels, c.input);
    ASSERT_EQ(buffer.samples.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_FLOAT_EQ(buffer.samples[i], c.expected[i]) << i;
  }
}

TEST(PushFrames, AppendsBlockAfterBlockAndKeepsNegativeZero) {
  RecordingBuffer buffer;
  const float first[] = {-0.0f, 0.5f};
  const float second[] = {-0.0f, -0.0f, 1.0f};
  // The channel count may change between blocks, and each call folds its own block. The second
  // block gives two frames, (-0, -0) and (1), which appends samples 2 and 3.
  push_frames_f32(buffer, first, 1);
  push_frames_f32(buffer, second, 2);
  ASSERT_EQ(buffer.samples.size(), 4u);
  // The sum starts from negative zero, so an all-negative-zero frame stays so.
  EXPECT_TRUE(std::signbit(buffer.samples[0]));
  EXPECT_TRUE(std::signbit(buffer.samples[2]));
  EXPECT_EQ(buffer.samples[1], 0.5f);
  EXPECT_EQ(buffer.samples[3], 1.0f);
}

TEST(PushFrames, StopsAtTheCapAndSaysSoOnce) {
  // The default cap is 1800 seconds at the given rate: 48000 * 1800 samples.
  EXPECT_EQ(make_recording_buffer(48000)->max_samples, 48000u * 1800u);
  auto buffer = make_recording_buffer(0);
  // A cap of four makes the second three-sample block cross it, so one sample is kept and two are
  // dropped.
  buffer->max_samples = 4;
  const std::int16_t block[] = {100, 200, 300};
  ::testing::internal::CaptureStderr();
  push_frames_i16(*buffer, block, 1);  // 3 of 4: no line
  push_frames_i16(*buffer, block, 1);  // 1 kept, 2 dropped: the line
  push_frames_i16(*buffer, block, 1);  // all dropped: no second line
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[vxq-stt] recording reached its 30-minute limit; further audio is dropped\n");
  ASSERT_EQ(buffer->samples.size(), 4u);
  // The fourth sample is the first of the second block: 100 / 32767.
  EXPECT_FLOAT_EQ(buffer->samples[3], 100.0f / 32767.0f);
  EXPECT_LE(buffer->samples.capacity(), 4u);  // never grows past the cap
}

TEST(PushFrames, GrowsTheBufferGeometrically) {
  // Reserving exactly each block's room would move the whole recording for
  // every block: a long dictation would cost quadratic time on the capture
  // thread.
  auto buffer = make_recording_buffer(48000);
  // 2000 blocks of 480 samples make 960000 samples, twenty seconds at 48 kHz. Allowing at most 20
  // reallocations means the buffer must grow by a factor rather than by each block.
  const std::vector<float> block(480, 0.1f);
  int moves = 0;
  const float* data = nullptr;
  for (int i = 0; i < 2000; ++i) {
    push_frames_f32(*buffer, block, 1);
    // A changed data pointer means the vector reallocated and moved every sample.
    if (buffer->samples.data() != data) ++moves;
    data = buffer->samples.data();
  }
  EXPECT_EQ(buffer->samples.size(), 960000u);
  EXPECT_LE(moves, 20);
}

// The meter takes the RMS of the newest rate / 10 samples, at least one, scales it by 8 so that
// 0.05 reads 0.4, and clamps it to 1. At rate 5, 5 / 10 is 0, so only the newest sample, 0.05, is
// read. A NaN reads 0.
TEST(LevelMeter, ReadsTheNewest100Ms) {
  auto constant = [](std::size_t n, float v) { return std::vector<float>(n, v); };
  auto joined = [](std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::vector<float> samples;
    float expected;
  } cases[] = {
      {"nothing recorded", 48000, {}, 0.0f},
      {"silence", 48000, constant(4800, 0.0f), 0.0f},
      {"0.2 clamps to 1", 48000, constant(4800, 0.2f), 1.0f},
      {"0.05 reads 0.4", 48000, constant(4800, 0.05f), 0.4f},
      {"100 samples use those 100", 48000, constant(100, 0.05f), 0.4f},
      {"older loud audio outside the 4,800 window", 48000, joined(constant(200, 1.0f), constant(4800, 0.05f)),
       0.4f},
      {"one loud sample inside the window", 48000, joined(constant(4799, 0.0f), {0.5f}),
       0.5f * 8.0f / std::sqrt(4800.0f)},
      {"window at 44.1 kHz is 4,410", 44100, joined(constant(1, 1.0f), constant(4410, 0.05f)), 0.4f},
      {"rate under 10 Hz still takes one sample", 5, {0.9f, 0.05f}, 0.4f},
      {"no rate: one sample", 0, {0.9f, -0.05f}, 0.4f},
      {"a NaN sample reads 0", 48000, {nan}, 0.0f},
  };
  // EXPECT_NEAR allows float rounding in the square root, such as the 0.5 * 8 / sqrt(4800) case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(measure_level(c.samples, c.rate), c.expected, 1e-5f);
  }
}

// current_level reads through the guarded source. No buffer, or an empty buffer, reads 0. 100
// samples of 0.05 read 0.4 because fewer than 4800 are all used.
TEST(LevelMeter, FollowsTheLevelSource) {
  Guarded<LevelSource> source;
  EXPECT_EQ(current_level(source), 0.0f);  // no recording
  auto buffer = make_recording_buffer(48000);
  source.value = {buffer, 48000};
  EXPECT_EQ(current_level(source), 0.0f);  // recording, nothing captured yet
  buffer->samples.assign(100, 0.05f);
  EXPECT_NEAR(current_level(source), 0.4f, 1e-5f);
}

}  // namespace
}  // namespace velmora::dictation
