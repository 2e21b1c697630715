/*
 * Scripted audio host whose devices and streams all share one State through shared_ptr, so they
 * keep working after the host is gone. default_input_device hands out a device while the script
 * says one exists. build_input_stream stores the data and error callbacks in State and counts the
 * stream, play marks it playing, and deliver and report_error call those callbacks under the State
 * lock. A stream's destructor clears them. The script is read at each call, so set_script affects
 * later calls, not streams already built.
 */
#include "fake_audio_host.hpp"

#include <utility>

namespace velmora::testing {

// built only grows with each successful build, while open drops again as streams are destroyed:
// two builds and one destroyed stream read built 2, open 1.
struct FakeAudioHost::State {
  mutable std::mutex lock;
  FakeAudioScript script;
  int built = 0;
  int open = 0;
  bool playing = false;
  platform::AudioDataCallback on_data;
  platform::AudioErrorCallback on_error;
};

namespace {

class FakeStream : public platform::AudioInputStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeAudioHost::State> state) : state_(std::move(state)) {}
  ~FakeStream() override {
    // Under the lock a delivery may hold: no callback runs after this returns.
    std::lock_guard lock(state_->lock);
    --state_->open;
    state_->playing = false;
    state_->on_data = nullptr;
    state_->on_error = nullptr;
  }
  Status play() override {
    std::lock_guard lock(state_->lock);
    // A scripted play error leaves playing false, so deliver keeps returning false.
    if (state_->script.play_error) return fail(*state_->script.play_error);
    state_->playing = true;
    return success();
  }

 private:
  std::shared_ptr<FakeAudioHost::State> state_;
};

class FakeDevice : public platform::AudioInputDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeAudioHost::State> state) : state_(std::move(state)) {}
  Result<platform::AudioInputConfig> default_input_config() override {
    std::lock_guard lock(state_->lock);
    return state_->script.config;
  }
  Result<std::unique_ptr<platform::AudioInputStream>> build_input_stream(
      const platform::AudioInputConfig&, platform::AudioDataCallback on_data,
      platform::AudioErrorCallback on_error) override {
    std::lock_guard lock(state_->lock);
    // A scripted build error returns before any counter or callback changes.
    if (state_->script.build_error) return fail(*state_->script.build_error);
    ++state_->built;
    ++state_->open;
    // There is one callback slot, so a later build replaces the callbacks an earlier stream
    // registered.
    state_->on_data = std::move(on_data);
    state_->on_error = std::move(on_error);
    return std::unique_ptr<platform::AudioInputStream>(std::make_unique<FakeStream>(state_));
  }

 private:
  std::shared_ptr<FakeAudioHost::State> state_;
};

}  // namespace

FakeAudioHost::FakeAudioHost() : state_(std::make_shared<State>()) {}

void FakeAudioHost::set_script(FakeAudioScript script) {
  std::lock_guard lock(state_->lock);
  state_->script = std::move(script);
}

bool FakeAudioHost::deliver(const void* samples, std::size_t sample_count) {
  std::lock_guard lock(state_->lock);
  if (!state_->playing || !state_->on_data) return false;
  // The callback runs with the mutex held, so it must not call back into the host or its streams;
  // std::mutex is not recursive.
  state_->on_data(samples, sample_count);
  return true;
}

// Unlike deliver, this needs no play call, only a built stream that still exists.
bool FakeAudioHost::report_error(const std::string& cause) {
  std::lock_guard lock(state_->lock);
  if (!state_->on_error) return false;
  state_->on_error(cause);
  return true;
}

int FakeAudioHost::streams_built() const {
  std::lock_guard lock(state_->lock);
  return state_->built;
}

int FakeAudioHost::streams_open() const {
  std::lock_guard lock(state_->lock);
  return state_->open;
}

// A script without a device gives nullptr, not a failure.
std::unique_ptr<platform::AudioInputDevice> FakeAudioHost::default_input_device() {
  {
    std::lock_guard lock(state_->lock);
    if (!state_->script.has_device) return nullptr;
  }
  return std::make_unique<FakeDevice>(state_);
}

}  // namespace velmora::testing
