// Runs the audio worker on its own thread over a given host, as the engine
// does, and speaks its command protocol.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "audio_worker.hpp"
#include "velmora/dictation/audio_capture.hpp"

namespace velmora::dictation {

class WorkerHarness {
 public:
  explicit WorkerHarness(std::shared_ptr<platform::AudioHost> host)
      : channel_(std::make_shared<AudioChannel>()), sender_(std::make_unique<AudioCommandSender>(channel_)) {
    thread_ = std::thread(audio_worker, channel_, std::move(host), recording, level_source);
  }
  // Dropping the only sender ends the worker, which closes any open stream.
  ~WorkerHarness() {
    sender_.reset();
    thread_.join();
  }

  std::future<Status> send_start() {
    StartCommand command;
    auto reply = command.reply.get_future();
    sender_->send(std::move(command));
    return reply;
  }
  std::future<Result<RecordedAudio>> send_stop() {
    StopCommand command;
    auto reply = command.reply.get_future();
    sender_->send(std::move(command));
    return reply;
  }
  Status start() { return send_start().get(); }
  Result<RecordedAudio> stop() { return send_stop().get(); }
  void cancel() {
    CancelCommand command;
    auto reply = command.reply.get_future();
    sender_->send(std::move(command));
    reply.get();
  }

  bool is_recording() {
    std::lock_guard lock(recording->lock);
    return recording->value;
  }
  float level() { return current_level(*level_source); }

  std::shared_ptr<Guarded<bool>> recording = std::make_shared<Guarded<bool>>();
  std::shared_ptr<Guarded<LevelSource>> level_source = std::make_shared<Guarded<LevelSource>>();

 private:
  std::shared_ptr<AudioChannel> channel_;
  std::unique_ptr<AudioCommandSender> sender_;
  std::thread thread_;
};

}  // namespace velmora::dictation
