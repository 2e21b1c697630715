// Turning a stopped recording into text.
#include <future>
#include <string>

#include "audio_worker.hpp"
#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {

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
  // Under a quarter of a second there is nothing worth transcribing.
  if (audio->samples.size() < audio->sample_rate / 4) return std::string();
  if (!engine_status(engine).model_installed) return fail("The local voice model is not installed yet.");
  return fail("Could not load the local voice model: speech recognition is not built into this version");
}

}  // namespace velmora::dictation
