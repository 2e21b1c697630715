// Turning recorded samples into English text with the local voice model: the
// steps of stop-and-transcribe that follow the audio worker's reply, so they
// can be driven without a microphone. All functions are safe on any thread;
// the transcribing ones block (seconds with the real model): run them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "velmora/common/result.hpp"

namespace velmora::dictation {

// The rate whisper.cpp is fed.
inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;

// Linear interpolation of mono samples at `sample_rate` to 16 kHz; the output
// has len * 16000 / rate samples (64-bit, floor). Fails for a rate of 0 and
// for an output too long for whisper.cpp to take.
Result<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate);

// A stopped recording to text: a clip under a quarter of a second gives ""
// without touching the model; otherwise it is brought to 16 kHz and handed to
// `transcribe_samples`.
Result<std::string> transcribe_recording(std::span<const float> samples, std::uint32_t sample_rate,
                                         const std::filesystem::path& model_path);

// Runs whisper.cpp (greedy, English, processor only) over 16 kHz mono samples
// with a context loaded afresh from `model_path` and freed before returning.
Result<std::string> transcribe_samples(std::span<const float> samples_16k,
                                       const std::filesystem::path& model_path);

// Joins whisper.cpp's segment texts in order and trims Unicode white space at
// both ends; a null text or bytes that are not UTF-8 fail with "Could not read
// the transcript: …".
Result<std::string> join_segment_texts(std::span<const char* const> segment_texts);

}  // namespace velmora::dictation
