#include "velmora/dictation/audio_capture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "velmora/common/log.hpp"

namespace velmora::dictation {

std::shared_ptr<RecordingBuffer> make_recording_buffer(std::uint32_t sample_rate) {
  auto buffer = std::make_shared<RecordingBuffer>();
  buffer->max_samples = static_cast<std::size_t>(sample_rate * MAX_RECORDING_SECONDS);
  return buffer;
}

namespace {

template <class Sample, class Convert>
void push_frames(RecordingBuffer& buffer, std::span<const Sample> samples, std::size_t channels,
                 Convert convert) {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  std::size_t frames = samples.size() / c + (samples.size() % c != 0 ? 1 : 0);
  bool hit_limit = false;
  {
    std::lock_guard lock(buffer.lock);
    auto& out = buffer.samples;
    const std::size_t room = out.size() < buffer.max_samples ? buffer.max_samples - out.size() : 0;
    if (frames > room) {
      frames = room;
      hit_limit = !buffer.limit_logged;
      buffer.limit_logged = true;
    }
    if (frames > 0) {
      // Room for the whole block at once, growing geometrically (an exact
      // reserve per block would copy the recording again for every block) and
      // never past the cap.
      const std::size_t needed = out.size() + frames;
      if (needed > out.capacity()) {
        const std::size_t grown = std::min(std::max(needed, out.capacity() * 2), buffer.max_samples);
        try {
          out.reserve(std::max(grown, needed));
        } catch (const std::bad_alloc&) {
          return;  // no memory for this block: drop it whole, the buffer stays intact
        }
      }
      const Sample* p = samples.data();
      const std::size_t first = out.size();
      out.resize(first + frames);
      float* dst = out.data() + first;
      // Mono and stereo, the usual microphones, get loops the compiler can
      // vectorise. They give the very same floats as the general loop below:
      // -0.0f + x is x for every x, so its sums reduce to x and a + b.
      const std::size_t whole = std::min(frames, samples.size() / c);
      std::size_t f = 0;
      if (c == 1) {
        for (; f < whole; ++f) dst[f] = convert(p[f]);
      } else if (c == 2) {
        for (; f < whole; ++f) dst[f] = (convert(p[2 * f]) + convert(p[2 * f + 1])) / 2.0f;
      }
      p += f * c;
      std::size_t left = samples.size() - f * c;
      for (; f < frames; ++f) {
        const std::size_t len = std::min(c, left);
        float sum = -0.0f;
        for (std::size_t i = 0; i < len; ++i) sum += convert(p[i]);
        dst[f] = sum / static_cast<float>(len);
        p += len;
        left -= len;
      }
    }
  }
  if (hit_limit) log_line("[vxq-stt] recording reached its 30-minute limit; further audio is dropped");
}

}  // namespace

void push_frames_f32(RecordingBuffer& buffer, std::span<const float> samples, std::size_t channels) {
  push_frames(buffer, samples, channels, [](float s) { return s; });
}

void push_frames_i16(RecordingBuffer& buffer, std::span<const std::int16_t> samples, std::size_t channels) {
  push_frames(buffer, samples, channels, [](std::int16_t s) { return static_cast<float>(s) / 32767.0f; });
}

void push_frames_u16(RecordingBuffer& buffer, std::span<const std::uint16_t> samples, std::size_t channels) {
  push_frames(buffer, samples, channels,
              [](std::uint16_t s) { return (static_cast<float>(s) / 65535.0f) * 2.0f - 1.0f; });
}

float measure_level(std::span<const float> samples, std::uint32_t sample_rate) {
  const std::size_t window = std::max<std::size_t>(sample_rate / 10, 1);  // the newest 100 ms
  const std::size_t taken = std::min(window, samples.size());
  if (taken == 0) return 0.0f;
  float sum = -0.0f;
  for (float s : samples.last(taken)) sum += s * s;
  const float level = std::sqrt(sum / static_cast<float>(taken)) * 8.0f;
  if (!(level > 0.0f)) return 0.0f;  // also a NaN sample from a float device: the page wants a number
  return std::min(level, 1.0f);
}

float current_level(Guarded<LevelSource>& level_source) {
  std::lock_guard source_lock(level_source.lock);
  const LevelSource& source = level_source.value;
  if (!source.buffer) return 0.0f;
  std::lock_guard buffer_lock(source.buffer->lock);  // order: level source, then buffer
  return measure_level(source.buffer->samples, source.sample_rate);
}

}  // namespace velmora::dictation
