/*
 * Runs the audio worker thread, which owns the single microphone recording and serves start, stop
 * and cancel commands from a shared queue. Each AudioCommandSender counts itself in the channel's
 * senders and pushes commands under the channel lock. audio_worker waits on ready, pops one
 * command at a time and runs it outside the lock through Worker::handle, which answers its reply.
 * When the queue is empty and no sender remains, it sets receiver_gone so that later sends return
 * false, then exits. The Worker destructor then cancels any recording.
 */
#include "audio_worker.hpp"

#include <exception>
#include <new>
#include <span>
#include <utility>

#include "velmora/common/log.hpp"
#include "velmora/dictation/audio_capture.hpp"

namespace velmora::dictation {

// The worker keeps waiting as long as this count is above zero.
AudioCommandSender::AudioCommandSender(std::shared_ptr<AudioChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->lock);
  ++channel_->senders;
}

AudioCommandSender::~AudioCommandSender() {
  {
    std::lock_guard lock(channel_->lock);
    --channel_->senders;
  }
  // Notifying after the decrement wakes the worker so it can see senders reach 0 and exit.
  channel_->ready.notify_all();
}

// Returns false and drops the command once the worker has exited.
bool AudioCommandSender::send(AudioCommand command) {
  {
    std::lock_guard lock(channel_->lock);
    if (channel_->receiver_gone) return false;
    channel_->queue.push_back(std::move(command));
  }
  channel_->ready.notify_one();
  return true;
}

// Swaps the buffer under the lock but releases the previous one after unlocking, so freeing a
// possibly large recording never happens while the meter's lock is held.
void set_level_source(Guarded<LevelSource>& source, std::shared_ptr<RecordingBuffer> buffer,
                      std::uint32_t sample_rate) {
  std::shared_ptr<RecordingBuffer> old;
  {
    std::lock_guard lock(source.lock);
    old = std::exchange(source.value.buffer, std::move(buffer));
    source.value.sample_rate = sample_rate;
  }
  // `old` is released here, outside the lock.
}

void on_stream_error(const std::string& cause) { log_line("[vxq-stt] microphone stream error: ", cause); }

namespace {

// The worker's one recording. Dropping it closes the stream first, so no
// callback touches the buffer afterwards.
struct ActiveRecording {
  std::unique_ptr<platform::AudioInputStream> stream;
  std::shared_ptr<RecordingBuffer> buffer;
  std::uint32_t sample_rate = 0;
};

void set_recording(Guarded<bool>& recording, bool value) {
  std::lock_guard lock(recording.lock);
  recording.value = value;
}

// Each lambda keeps its own shared copy of the buffer, so the buffer outlives the ActiveRecording
// for as long as the stream holds the callback. count is the number of samples, not frames.
Result<platform::AudioDataCallback> data_callback(platform::SampleFormat format,
                                                  std::shared_ptr<RecordingBuffer> buffer,
                                                  std::size_t channels) {
  using platform::SampleFormat;
  switch (format) {
    case SampleFormat::I16:
      return platform::AudioDataCallback([buffer, channels](const void* data, std::size_t count) {
        push_frames_i16(*buffer, {static_cast<const std::int16_t*>(data), count}, channels);
      });
    case SampleFormat::U16:
      return platform::AudioDataCallback([buffer, channels](const void* data, std::size_t count) {
        push_frames_u16(*buffer, {static_cast<const std::uint16_t*>(data), count}, channels);
      });
    case SampleFormat::F32:
      return platform::AudioDataCallback([buffer, channels](const void* data, std::size_t count) {
        push_frames_f32(*buffer, {static_cast<const float*>(data), count}, channels);
      });
    default:
      return fail("Unsupported microphone sample format: " +
                  std::string(platform::sample_format_name(format)));
  }
}

class Worker {
 public:
  Worker(std::shared_ptr<platform::AudioHost> audio, std::shared_ptr<Guarded<bool>> recording,
         std::shared_ptr<Guarded<LevelSource>> level_source)
      : audio_(std::move(audio)), recording_(std::move(recording)), level_source_(std::move(level_source)) {}

  // The level source and recording flag are set only after play succeeds. If play fails, the
  // stream is reset first, so no failure leaves a half-open stream.
  Status start() {
    if (active_) return fail("Dictation is already recording.");
    auto device = audio_ ? audio_->default_input_device() : nullptr;
    if (!device) return fail("No microphone is available. Check your system's sound settings.");
    auto config = device->default_input_config();
    if (!config) return fail("Could not open the microphone: " + config.error());
    // A rate of 0 would make every later step divide by zero (the meter's
    // window, the resampler, the quarter-second check).
    if (config->sample_rate == 0)
      return fail("Could not open the microphone: the device reports no sample rate.");
    auto buffer = make_recording_buffer(config->sample_rate);
    const std::size_t channels = config->channels;
    auto on_data = data_callback(config->format, buffer, channels);
    VELMORA_TRY(on_data);
    auto stream = device->build_input_stream(*config, std::move(*on_data), on_stream_error);
    if (!stream) return fail("Could not create microphone stream: " + stream.error());
    if (auto played = (*stream)->play(); !played) {
      stream->reset();
      return fail("Could not start microphone recording: " + played.error());
    }
    set_level_source(*level_source_, buffer, config->sample_rate);
    active_ = ActiveRecording{std::move(*stream), std::move(buffer), config->sample_rate};
    set_recording(*recording_, true);
    return success();
  }

  // The meter is detached first, then the stream is closed so no callback appends during the copy.
  // A failed copy becomes an error reply. The recording flag is cleared in every case, including
  // when nothing was recording.
  Result<RecordedAudio> stop() {
    set_level_source(*level_source_, nullptr, 0);
    std::optional<ActiveRecording> taken = std::exchange(active_, std::nullopt);
    Result<RecordedAudio> reply = fail("Dictation is not recording.");
    if (taken) {
      taken->stream.reset();  // capture stops before the copy
      try {
        std::lock_guard lock(taken->buffer->lock);
        reply = RecordedAudio{taken->buffer->samples, taken->sample_rate};
      } catch (const std::bad_alloc&) {
        reply = fail("Could not read the recorded audio.");
      }
    }
    set_recording(*recording_, false);
    return reply;
  }

  // Does nothing harmful when no recording is active, which is what lets the destructor call it.
  void cancel() {
    set_level_source(*level_source_, nullptr, 0);
    active_.reset();
    set_recording(*recording_, false);
  }

  void handle(AudioCommand& command) {
    if (auto* start_command = std::get_if<StartCommand>(&command)) {
      start_command->reply.set_value(start());
    } else if (auto* stop_command = std::get_if<StopCommand>(&command)) {
      stop_command->reply.set_value(stop());
    } else if (auto* cancel_command = std::get_if<CancelCommand>(&command)) {
      cancel();
      cancel_command->reply.set_value();
    }
  }

  // Closes the stream before the shared handles go.
  ~Worker() { cancel(); }

 private:
  std::shared_ptr<platform::AudioHost> audio_;
  std::shared_ptr<Guarded<bool>> recording_;
  std::shared_ptr<Guarded<LevelSource>> level_source_;
  std::optional<ActiveRecording> active_;
};

}  // namespace

void audio_worker(std::shared_ptr<AudioChannel> channel, std::shared_ptr<platform::AudioHost> audio,
                  std::shared_ptr<Guarded<bool>> recording,
                  std::shared_ptr<Guarded<LevelSource>> level_source) {
  Worker worker(std::move(audio), std::move(recording), std::move(level_source));
  for (;;) {
    std::unique_lock lock(channel->lock);
    // Wakes for a queued command or for the last sender going away. Commands already queued are
    // still served after senders reach 0.
    channel->ready.wait(lock, [&] { return !channel->queue.empty() || channel->senders == 0; });
    if (channel->queue.empty()) {
      channel->receiver_gone = true;
      return;
    }
    AudioCommand command = std::move(channel->queue.front());
    channel->queue.pop_front();
    // Unlocking before the command runs keeps senders from blocking while the microphone opens or
    // the recording is copied.
    lock.unlock();
    try {
      worker.handle(command);
    } catch (const std::exception& error) {
      // Only an allocation can fail here; the requester sees its reply channel
      // close, and the worker goes on.
      log_line("[vxq-stt] audio worker command failed: ", error.what());
    }
  }
}

}  // namespace velmora::dictation
