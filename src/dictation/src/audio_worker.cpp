#include "audio_worker.hpp"

#include <utility>

namespace velmora::dictation {

AudioCommandSender::AudioCommandSender(std::shared_ptr<AudioChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->lock);
  ++channel_->senders;
}

AudioCommandSender::~AudioCommandSender() {
  {
    std::lock_guard lock(channel_->lock);
    --channel_->senders;
  }
  channel_->ready.notify_all();
}

bool AudioCommandSender::send(AudioCommand command) {
  {
    std::lock_guard lock(channel_->lock);
    if (channel_->receiver_gone) return false;
    channel_->queue.push_back(std::move(command));
  }
  channel_->ready.notify_one();
  return true;
}

namespace {

void set_level_source(Guarded<LevelSource>& source, std::shared_ptr<RecordingBuffer> buffer, std::uint32_t rate) {
  std::lock_guard lock(source.lock);
  source.value.buffer = std::move(buffer);
  source.value.sample_rate = rate;
}

void set_recording(Guarded<bool>& recording, bool value) {
  std::lock_guard lock(recording.lock);
  recording.value = value;
}

}  // namespace

void audio_worker(std::shared_ptr<AudioChannel> channel, std::shared_ptr<platform::AudioHost> audio,
                  std::shared_ptr<Guarded<bool>> recording,
                  std::shared_ptr<Guarded<LevelSource>> level_source) {
  // No capture layer is built in yet, so a recording never becomes active;
  // the exchange and its answers are those the capture layer will keep.
  (void)audio;
  for (;;) {
    std::unique_lock lock(channel->lock);
    channel->ready.wait(lock, [&] { return !channel->queue.empty() || channel->senders == 0; });
    if (channel->queue.empty()) {
      channel->receiver_gone = true;
      return;
    }
    AudioCommand command = std::move(channel->queue.front());
    channel->queue.pop_front();
    lock.unlock();

    if (auto* start = std::get_if<StartCommand>(&command)) {
      start->reply.set_value(fail("No microphone is available. Check your Mac sound settings."));
    } else if (auto* stop = std::get_if<StopCommand>(&command)) {
      set_level_source(*level_source, nullptr, 0);
      set_recording(*recording, false);
      stop->reply.set_value(fail("Dictation is not recording."));
    } else if (auto* cancel = std::get_if<CancelCommand>(&command)) {
      set_level_source(*level_source, nullptr, 0);
      set_recording(*recording, false);
      cancel->reply.set_value();
    }
  }
}

}  // namespace velmora::dictation
