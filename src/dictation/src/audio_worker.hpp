// The audio worker's command channel: unbounded, many senders, one receiver.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {

struct RecordedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

struct StartCommand {
  std::promise<Status> reply;
};
struct StopCommand {
  std::promise<Result<RecordedAudio>> reply;
};
struct CancelCommand {
  std::promise<void> reply;
};
using AudioCommand = std::variant<StartCommand, StopCommand, CancelCommand>;

struct AudioChannel {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<AudioCommand> queue;
  int senders = 0;
  bool receiver_gone = false;
};

// The engine holds the only one; dropping it lets the worker end.
class AudioCommandSender {
 public:
  explicit AudioCommandSender(std::shared_ptr<AudioChannel> channel);
  ~AudioCommandSender();
  AudioCommandSender(const AudioCommandSender&) = delete;
  AudioCommandSender& operator=(const AudioCommandSender&) = delete;

  // False when the worker is gone.
  bool send(AudioCommand command);

 private:
  std::shared_ptr<AudioChannel> channel_;
};

// Under the source's lock, replaces its buffer handle (none: no recording) and
// rate. The worker's thread.
void set_level_source(Guarded<LevelSource>& source, std::shared_ptr<RecordingBuffer> buffer,
                      std::uint32_t sample_rate);

// A running stream's error: one stderr line; capture goes on. Capture thread.
void on_stream_error(const std::string& cause);

// The worker's body: handles Start, Stop and Cancel one at a time, in queue
// order, until every sender is gone; it alone uses `audio` and owns the
// stream. `audio` may be null (no microphone).
void audio_worker(std::shared_ptr<AudioChannel> channel, std::shared_ptr<platform::AudioHost> audio,
                  std::shared_ptr<Guarded<bool>> recording,
                  std::shared_ptr<Guarded<LevelSource>> level_source);

}  // namespace velmora::dictation
