// The capture side of dictation: the input callbacks that fold interleaved
// blocks into the mono recording buffer, and the level meter over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {

// A recording keeps at most thirty minutes of audio at the device rate.
inline constexpr std::uint64_t MAX_RECORDING_SECONDS = 1800;

// A new, empty buffer capped at MAX_RECORDING_SECONDS of `sample_rate` mono
// samples. Any thread.
std::shared_ptr<RecordingBuffer> make_recording_buffer(std::uint32_t sample_rate);

// The input callbacks: each frame of `channels` interleaved samples (at least
// 1; a trailing partial frame counts as a frame of what it has) becomes its
// mean, in 32-bit float, appended to `buffer`. I16 maps s / 32767, U16
// (s / 65535) * 2 - 1. Past the buffer's cap the rest is dropped and one
// stderr line says so. Never throws. The capture thread (any thread).
void push_frames_f32(RecordingBuffer& buffer, std::span<const float> samples, std::size_t channels);
void push_frames_i16(RecordingBuffer& buffer, std::span<const std::int16_t> samples, std::size_t channels);
void push_frames_u16(RecordingBuffer& buffer, std::span<const std::uint16_t> samples, std::size_t channels);

// The meter: the RMS of the newest 100 ms (at least one sample) times 8,
// clamped to [0, 1]; 0 without samples. Pure; any thread.
float measure_level(std::span<const float> samples, std::uint32_t sample_rate);

// The meter over the current recording: 0 when the source holds no buffer.
// Locks the source, then its buffer. Any thread.
float current_level(Guarded<LevelSource>& level_source);

}  // namespace velmora::dictation
