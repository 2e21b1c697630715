// Transcription costs as ratios against references measured in the same run:
// - BM_Resample48k / BM_StridedCopyFloor: one minute at 48 kHz brought to
//   16 kHz, against allocating the output once and copying every third
//   sample (the floor of any one-pass resampler); expect a small ratio.
// - BM_TranscribeTinyModel / BM_BareWhisperTinyModel: our whole transcribe
//   step (file checks, fresh context, greedy run, UTF-8 check, join) against
//   whisper.cpp called directly with the same parameters; expect about 1
//   (on a busy machine compare medians of --benchmark_repetitions=4).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <whisper.h>

#include "velmora/dictation/transcription.hpp"
#include "whisper_tiny_model.hpp"

namespace velmora::dictation {
namespace {

std::vector<float> tone(std::size_t n, double rate) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] =
        0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
  return s;
}

void BM_Resample48k(benchmark::State& state) {
  const auto in = tone(48000 * 60, 48000);
  for (auto _ : state) benchmark::DoNotOptimize(resample_to_16k(in, 48000));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

void BM_StridedCopyFloor(benchmark::State& state) {
  const auto in = tone(48000 * 60, 48000);
  for (auto _ : state) {
    std::vector<float> out(in.size() / 3);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = in[3 * i];
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

// Written once, before any timing starts, and run once so that ggml's
// one-time set-up is paid by neither side; removed at exit.
struct TinyModelFile {
  TinyModelFile()
      : path(std::filesystem::temp_directory_path() /
             ("velmora-bench-tiny-" + std::to_string(::getpid()) + ".bin")) {
    velmora::testing::write_tiny_whisper_model(path);
    benchmark::DoNotOptimize(transcribe_samples(tone(16000, 16000), path));
  }
  ~TinyModelFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& tiny_model() {
  static const TinyModelFile file;
  return file.path;
}

void BM_TranscribeTinyModel(benchmark::State& state) {
  const auto samples = tone(16000, 16000);
  const auto& model = tiny_model();
  for (auto _ : state) benchmark::DoNotOptimize(transcribe_samples(samples, model));
}

void BM_BareWhisperTinyModel(benchmark::State& state) {
  const auto samples = tone(16000, 16000);
  const auto& model = tiny_model();
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  for (auto _ : state) {
    auto context_params = whisper_context_default_params();
    context_params.use_gpu = false;
    context_params.flash_attn = false;
    whisper_context* context = whisper_init_from_file_with_params_no_state(model.c_str(), context_params);
    whisper_state* decoding = whisper_init_state(context);
    auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.print_progress = false;
    params.n_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    benchmark::DoNotOptimize(
        whisper_full_with_state(context, decoding, params, samples.data(), static_cast<int>(samples.size())));
    benchmark::DoNotOptimize(whisper_full_get_segment_text_from_state(decoding, 0));
    whisper_free_state(decoding);
    whisper_free(context);
  }
}

BENCHMARK(BM_Resample48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StridedCopyFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscribeTinyModel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareWhisperTinyModel)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velmora::dictation

BENCHMARK_MAIN();
