// Writes a whisper model file in whisper.cpp's ggml format ("ggml" magic,
// hyper-parameters, mel filters, vocabulary, named tensors) with tiny
// dimensions and random small weights, except that its decoder is wired to
// answer every half second of audio with one fixed word (`word`). It loads
// and transcribes in a fraction of a second. Written from the file format,
// not with whisper.cpp's code, so a shared misreading cannot hide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::testing {

struct TinyWhisperShape {
  std::int32_t n_vocab = 51864;  // English-only, like ggml-base.en.bin
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_state = 64;  // audio and text state are equal in whisper
  std::int32_t n_head = 2;
  std::int32_t n_audio_layer = 1;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_layer = 1;
  std::int32_t n_mels = 80;
  std::string word = " hello";  // the decoder's one word, as whisper stores it
};

// Returns false when the file cannot be written.
bool write_tiny_whisper_model(const std::filesystem::path& path, std::uint32_t seed = 1,
                              const TinyWhisperShape& shape = {});

}  // namespace velmora::testing
