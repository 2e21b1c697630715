/*
 * Builds the dictation engine and fronts its audio worker thread. create_speech_engine shares one
 * command channel, recording flag and level source between the detached worker and the engine,
 * which keeps the only command sender. Start and cancel requests travel as commands carrying a
 * promise; the caller blocks on the matching future until the worker answers. Status calls re-read
 * the model files and device support each time and render them as JSON.
 */
#include "velmora/dictation/speech_engine.hpp"

#include <system_error>
#include <thread>

#include "audio_worker.hpp"
#include "velmora/dictation/audio_capture.hpp"

namespace velmora::dictation {

Result<std::shared_ptr<SpeechEngine>> create_speech_engine(const std::filesystem::path& state_dir,
                                                           std::shared_ptr<platform::AudioHost> audio,
                                                           ModelIdentity model) {
  const auto models = state_dir / "models";
  auto channel = std::make_shared<AudioChannel>();
  auto recording = std::make_shared<Guarded<bool>>();
  auto level_source = std::make_shared<Guarded<LevelSource>>();
  // The sender exists before the worker starts, so the worker cannot see
  // "no senders" and end before the engine is built.
  auto sender = std::make_shared<AudioCommandSender>(channel);
  try {
    // The thread gets its own references to the shared state and is detached; if spawning throws,
    // the sender is dropped on return, so no worker is left waiting for it.
    std::thread(audio_worker, channel, std::move(audio), recording, level_source).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  auto engine = std::make_shared<SpeechEngine>();
  engine->command_tx = std::move(sender);
  engine->model_path = models / "ggml-base.en.bin";
  // replace_extension swaps only the final ".bin", so "ggml-base.en.bin" becomes
  // "ggml-base.en.bin.verified" here and "ggml-base.en.bin.ready" below.
  engine->verified_marker_path = std::filesystem::path(engine->model_path).replace_extension("bin.verified");
  engine->test_marker_path = std::filesystem::path(engine->model_path).replace_extension("bin.ready");
  engine->recording = std::move(recording);
  engine->level_source = std::move(level_source);
  engine->model = std::move(model);
  return engine;
}

DictationStatus dictation_status(const SpeechEngine& engine) {
  // Nothing is cached: every call re-checks the model files, the marker files and device support.
  return DictationStatus{engine_status(engine), check_voice_input_support()};
}

json::Value write_dictation_status(const DictationStatus& status) {
  const auto& e = status.engine;
  const auto& s = status.support;
  return json::Value::object({
      {"recording", e.recording},
      {"model_installed", e.model_installed},
      {"model_verified", e.model_verified},
      {"test_passed", e.test_passed},
      {"download_in_progress", e.download_in_progress},
      {"model_name", e.model_name},
      {"model_bytes", static_cast<unsigned long long>(e.model_bytes)},
      {"supported", s.supported},
      {"device_summary", s.device_summary},
      {"compatibility_reason", s.compatibility_reason ? json::Value(*s.compatibility_reason) : json::Value()},
  });
}

void cancel_recording(SpeechEngine& engine) {
  CancelCommand command;
  auto acknowledged = command.reply.get_future();
  // With no sender, or when send reports the worker gone, there is nothing to wait for and the
  // call returns at once.
  if (!engine.command_tx || !engine.command_tx->send(std::move(command))) return;
  acknowledged.wait();  // a broken promise (worker gone) also ends the wait
}

double dictation_level(const SpeechEngine& engine) { return current_level(*engine.level_source); }

Result<DictationStatus> start_dictation(SpeechEngine& engine) {
  VoiceInputSupport support = check_voice_input_support();
  if (!support.supported)
    return fail(support.compatibility_reason.value_or("Voice Input is not supported on this device."));
  // Support and the verified model are checked before anything is sent, so a refused start never
  // reaches the worker.
  if (!engine_status(engine).model_verified) return fail("Set up and verify Voice Input in Settings first.");
  constexpr const char* kWorkerGone = "Dictation is unavailable because its audio worker stopped.";
  StartCommand command;
  auto reply = command.reply.get_future();
  if (!engine.command_tx || !engine.command_tx->send(std::move(command))) return fail(kWorkerGone);
  Status started = [&]() -> Status {
    try {
      // A promise dropped unanswered makes get throw future_error, reported below as the worker
      // having stopped.
      return reply.get();
    } catch (const std::future_error&) {
      return fail(kWorkerGone);
    }
  }();
  VELMORA_TRY(started);
  return dictation_status(engine);
}

}  // namespace velmora::dictation
