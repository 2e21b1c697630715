// The default microphone, for dictation. The Linux layer is a PulseAudio
// client (works on PipeWire desktops too); tests use a scripted fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/common/result.hpp"

namespace velmora::platform {

// Sample formats an input device may report. Dictation records I16, U16 and
// F32; the others are named in its refusal.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

constexpr std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "unknown";
}

struct AudioInputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
};

// One block of interleaved samples in the stream's format (`sample_count`
// values of that type, native byte order). Runs on the stream's capture thread.
using AudioDataCallback = std::function<void(const void* samples, std::size_t sample_count)>;
// A stream error; capture goes on. Runs on the stream's capture thread.
using AudioErrorCallback = std::function<void(const std::string& cause)>;

// An open input stream. Destroying it closes the stream: capture stops and
// no callback runs once the destructor has returned. Owned by one thread.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  // Starts capture; blocks at most for the layer's own bounded time-out.
  virtual Status play() = 0;
};

// The device the system uses for input by default. Owned by one thread.
class AudioInputDevice {
 public:
  virtual ~AudioInputDevice() = default;
  virtual Result<AudioInputConfig> default_input_config() = 0;
  // Opens (but does not start) a stream with this configuration.
  virtual Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioInputConfig& config,
                                                                       AudioDataCallback on_data,
                                                                       AudioErrorCallback on_error) = 0;
};

// The system's audio service. Used from the dictation audio worker thread only.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // None when there is no input device or no audio service to ask.
  virtual std::unique_ptr<AudioInputDevice> default_input_device() = 0;
};

// Makes the system's audio host; the executable chooses the implementation.
using AudioHostFactory = std::function<std::shared_ptr<AudioHost>()>;

}  // namespace velmora::platform
