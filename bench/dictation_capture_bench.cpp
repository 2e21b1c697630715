// The capture callbacks run on the audio layer's thread for every block and
// the meter on the main thread several times a second; both must stay close
// to the bare arithmetic they do. Ratios against references in the same run:
// - BM_PushStereoI16 / BM_BareStereoI16: a minute of 20 ms stereo blocks at
//   48 kHz folded into a fresh recording (lock, cap, growth, conversion,
//   averaging) against the same fold appended to a plain growing array;
//   expect about 1. Both pay for the memory a recording needs.
// - BM_MeterAfterTenMinutes / BM_BareSumOfSquares: the meter over a ten-minute
//   recording against a sum of squares over its newest 4,800 samples; the
//   recording's length must not show (expect about 1).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "velmora/dictation/audio_capture.hpp"

namespace velmora::dictation {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlockFrames = kRate / 50;  // 20 ms

std::vector<std::int16_t> stereo_block() {
  std::vector<std::int16_t> block(kBlockFrames * 2);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] =
        static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440.0 * double(i / 2) / kRate));
  return block;
}

constexpr int kBlocksPerMinute = 50 * 60;

// One iteration records one minute into a fresh buffer, block by block.
void BM_PushStereoI16(benchmark::State& state) {
  const auto block = stereo_block();
  for (auto _ : state) {
    auto buffer = make_recording_buffer(kRate);
    for (int i = 0; i < kBlocksPerMinute; ++i) push_frames_i16(*buffer, block, 2);
    benchmark::DoNotOptimize(buffer->samples.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlocksPerMinute * static_cast<std::int64_t>(block.size()));
}

// The floor: the same fold appended to a plain growing array (no lock, no
// cap, no general channel count).
void BM_BareStereoI16(benchmark::State& state) {
  const auto block = stereo_block();
  for (auto _ : state) {
    std::vector<float> out;
    for (int i = 0; i < kBlocksPerMinute; ++i) {
      const std::size_t first = out.size();
      out.resize(first + kBlockFrames);
      for (std::size_t f = 0; f < kBlockFrames; ++f)
        out[first + f] = (block[2 * f] / 32767.0f + block[2 * f + 1] / 32767.0f) / 2.0f;
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlocksPerMinute * static_cast<std::int64_t>(block.size()));
}

std::vector<float> ten_minutes() {
  std::vector<float> s(std::size_t{kRate} * 600);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(i) / kRate));
  return s;
}

void BM_MeterAfterTenMinutes(benchmark::State& state) {
  const auto samples = ten_minutes();
  for (auto _ : state) benchmark::DoNotOptimize(measure_level(samples, kRate));
}

void BM_BareSumOfSquares(benchmark::State& state) {
  const auto samples = ten_minutes();
  const std::size_t window = kRate / 10;
  for (auto _ : state) {
    float sum = 0.0f;
    for (std::size_t i = samples.size() - window; i < samples.size(); ++i) sum += samples[i] * samples[i];
    benchmark::DoNotOptimize(sum);
  }
}

BENCHMARK(BM_PushStereoI16);
BENCHMARK(BM_BareStereoI16);
BENCHMARK(BM_MeterAfterTenMinutes);
BENCHMARK(BM_BareSumOfSquares);

}  // namespace
}  // namespace velmora::dictation

BENCHMARK_MAIN();
