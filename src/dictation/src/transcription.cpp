// Turning a stopped recording into text with whisper.cpp.
#include "velmora/dictation/transcription.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <whisper.h>

#include "audio_worker.hpp"
#include "velmora/common/utf8.hpp"
#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {
namespace {

constexpr const char* kLoadFailed = "Failed to create a new whisper context.";

// whisper.cpp and ggml log to stderr by default; the program's stderr carries
// only its own lines. Installed once, before the first context is made.
void silence_whisper_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    const ggml_log_callback quiet = [](ggml_log_level, const char*, void*) {};
    whisper_log_set(quiet, nullptr);  // also sets ggml's
    ggml_log_set(quiet, nullptr);
  });
}

struct ContextDeleter {
  void operator()(whisper_context* context) const { whisper_free(context); }
};
struct StateDeleter {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using ContextHandle = std::unique_ptr<whisper_context, ContextDeleter>;
using StateHandle = std::unique_ptr<whisper_state, StateDeleter>;

std::string whisper_failure_text(int code) {
  switch (code) {
    // The first code of each pair is the long-standing one; whisper.cpp 1.9
    // reports the same failures as -2 (spectrogram), -6 (encoder) and -8/-9
    // (decoder), which would otherwise show as a bare number.
    case -1:
    case -2:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
    case -6:
      return "Failed to run the encoder.";
    case 8:
    case -8:
    case -9:
      return "Failed to run the decoder.";
    default:
      return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
  }
}

}  // namespace

Result<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate) {
  // A rate of 0 would divide by zero below; capture layers should never hand
  // one over, but the recording is refused rather than the process lost.
  if (sample_rate == 0)
    return fail("Could not transcribe the recording: the microphone reported no sample rate.");
  const std::uint64_t len = samples.size();
  // len * 16000 fits 64 bits for any array that fits in memory; the output
  // must also fit whisper.cpp's int sample count.
  if (len > UINT64_MAX / TARGET_SAMPLE_RATE ||
      len * TARGET_SAMPLE_RATE / sample_rate > static_cast<std::uint64_t>(INT_MAX))
    return fail("Could not transcribe the recording: the recording is too long.");
  const std::uint64_t out_len = len * TARGET_SAMPLE_RATE / sample_rate;
  const double ratio = static_cast<double>(sample_rate) / static_cast<double>(TARGET_SAMPLE_RATE);

  std::vector<float> out(out_len);
  for (std::uint64_t i = 0; i < out_len; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const double floor_pos = std::floor(pos);
    const std::uint64_t idx = floor_pos > 0.0 ? static_cast<std::uint64_t>(floor_pos) : 0;
    const std::uint64_t next = std::min(idx + 1, len - 1);
    const auto frac = static_cast<float>(pos - static_cast<double>(idx));
    out[i] = (1.0f - frac) * samples[idx] + frac * samples[next];
  }
  return out;
}

Result<std::string> join_segment_texts(std::span<const char* const> segment_texts) {
  std::string joined;
  for (const char* text : segment_texts) {
    if (text == nullptr) return fail("Could not read the transcript: Whisper returned a null pointer.");
    const std::string_view bytes(text);
    if (const auto fault = utf8::find_fault(bytes)) {
      std::string message =
          "Could not read the transcript: Invalid UTF-8 detected in a string from Whisper. Index: " +
          std::to_string(fault->valid_up_to);
      if (fault->error_len) message += ", Length: " + std::to_string(*fault->error_len);
      return fail(message + ".");
    }
    joined += bytes;
  }
  return std::string(utf8::trim(joined));
}

Result<std::string> transcribe_samples(std::span<const float> samples_16k,
                                       const std::filesystem::path& model_path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(model_path, error))
    return fail("The local voice model is not installed yet.");
  if (!utf8::is_valid(model_path.native())) return fail("The local voice model path is not valid text.");
  if (samples_16k.size() > static_cast<std::size_t>(INT_MAX))
    return fail("Could not transcribe the recording: the recording is too long.");

  silence_whisper_logging();
  whisper_context_params context_params = whisper_context_default_params();
  context_params.use_gpu = false;
  context_params.flash_attn = false;
  context_params.gpu_device = 0;
  context_params.dtw_token_timestamps = false;
  context_params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  context_params.dtw_n_top = -1;
  context_params.dtw_aheads = {0, nullptr};
  context_params.dtw_mem_size = 134217728;

  // whisper.cpp is C++ behind a C interface and can still throw (a failed
  // allocation, a lookup in a model's vocabulary that is not there); nothing
  // of it may leave this function as an exception.
  // Declared before the state so the state is freed first.
  ContextHandle context;
  try {
    context.reset(whisper_init_from_file_with_params_no_state(model_path.c_str(), context_params));
  } catch (...) {
  }
  if (!context) return fail(std::string("Could not load the local voice model: ") + kLoadFailed);
  StateHandle state;
  try {
    state.reset(whisper_init_state(context.get()));
  } catch (...) {
  }
  if (!state) return fail(std::string("Could not prepare transcription: ") + kLoadFailed);

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = "en";
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.suppress_blank = true;
  params.detect_language = false;
  // The library's own default, except that a platform reporting no thread
  // count must still get one.
  const unsigned hardware_threads = std::thread::hardware_concurrency();
  params.n_threads = static_cast<int>(std::clamp(hardware_threads, 1u, 4u));

  if (samples_16k.empty()) return fail("Could not transcribe the recording: Input sample buffer was empty.");
  int code = 0;
  try {
    code = whisper_full_with_state(context.get(), state.get(), params, samples_16k.data(),
                                   static_cast<int>(samples_16k.size()));
  } catch (const std::exception& thrown) {
    return fail(std::string("Could not transcribe the recording: ") + thrown.what());
  } catch (...) {
    return fail("Could not transcribe the recording: whisper.cpp failed unexpectedly.");
  }
  if (code == -7) {
    // whisper.cpp frees the state itself when it cannot set up the decoder's
    // cache and then returns -7; freeing it again would corrupt the heap.
    static_cast<void>(state.release());
  }
  if (code != 0) return fail("Could not transcribe the recording: " + whisper_failure_text(code));

  // Plain accessors of the finished result; they do not throw.
  const int segments = whisper_full_n_segments_from_state(state.get());
  std::vector<const char*> texts;
  texts.reserve(static_cast<std::size_t>(std::max(segments, 0)));
  for (int i = 0; i < segments; ++i)
    texts.push_back(whisper_full_get_segment_text_from_state(state.get(), i));
  return join_segment_texts(texts);
}

Result<std::string> transcribe_recording(std::span<const float> samples, std::uint32_t sample_rate,
                                         const std::filesystem::path& model_path) {
  // Under a quarter of a second there is nothing worth transcribing.
  if (samples.size() < sample_rate / 4) return std::string();
  if (sample_rate == TARGET_SAMPLE_RATE) return transcribe_samples(samples, model_path);
  auto resampled = resample_to_16k(samples, sample_rate);
  VELMORA_TRY(resampled);
  return transcribe_samples(*resampled, model_path);
}

Result<std::string> stop_dictation(SpeechEngine& engine) {
  constexpr const char* kWorkerGone = "Dictation is unavailable because its audio worker stopped.";
  StopCommand command;
  auto reply = command.reply.get_future();
  if (!engine.command_tx || !engine.command_tx->send(std::move(command))) return fail(kWorkerGone);
  Result<RecordedAudio> audio = [&]() -> Result<RecordedAudio> {
    try {
      return reply.get();
    } catch (const std::future_error&) {
      return fail(kWorkerGone);
    }
  }();
  VELMORA_TRY(audio);
  // From here on the recording has ended whatever happens next.
  return transcribe_recording(audio->samples, audio->sample_rate, engine.model_path);
}

}  // namespace velmora::dictation
