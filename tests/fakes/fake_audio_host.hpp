// A scripted audio host: what the default device reports and how its streams
// behave, and a way to deliver blocks as a capture thread would.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velmora/platform/audio_input.hpp"

namespace velmora::testing {

struct FakeAudioScript {
  bool has_device = true;
  Result<platform::AudioInputConfig> config =
      platform::AudioInputConfig{1, 48000, platform::SampleFormat::F32};
  std::optional<std::string> build_error;  // build_input_stream fails with it
  std::optional<std::string> play_error;   // play fails with it
};

// Any thread may script it or deliver; the worker thread uses it as a host.
class FakeAudioHost : public platform::AudioHost {
 public:
  FakeAudioHost();
  void set_script(FakeAudioScript script);

  // Hands a block to the open stream's data callback (false: none open or
  // not playing). Blocks until the callback returns, like a capture thread.
  bool deliver(const void* samples, std::size_t sample_count);
  bool report_error(const std::string& cause);

  int streams_built() const;
  int streams_open() const;  // built and not yet destroyed

  std::unique_ptr<platform::AudioInputDevice> default_input_device() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
