// Dictation: the speech engine, its audio worker and the operations behind the
// dictation commands.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/app_handle.hpp"
#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/platform/audio_input.hpp"

namespace velmora::dictation {

inline constexpr std::uint64_t MODEL_BYTES = 147964211;
// SHA-256 of whisper.cpp's published ggml-base.en.bin.
inline constexpr std::string_view MODEL_SHA256 =
    "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002";
inline constexpr std::string_view MODEL_NAME = "Whisper Base English (local)";

// whisper.cpp's published models; the account and host are settings of ours.
inline constexpr std::string_view MODEL_URL =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin";

// What a proven model file must be and where it comes from. Tests use small
// files and their own server; the program the defaults.
struct ModelIdentity {
  std::uint64_t bytes = MODEL_BYTES;
  std::string sha256{MODEL_SHA256};  // 64 lower-case hex digits
  std::string download_url{MODEL_URL};
};

// Mono 32-bit float samples at the device rate; appended by the capture
// layer's callbacks, copied out at Stop. Guarded by `lock`. Holds at most
// `max_samples` (thirty minutes at the device rate when made by the worker);
// later audio is dropped and `limit_logged` keeps that to one stderr line.
struct RecordingBuffer {
  std::mutex lock;
  std::vector<float> samples;
  std::size_t max_samples = SIZE_MAX;
  bool limit_logged = false;
};

// What the level meter reads: the current recording's buffer, if any.
struct LevelSource {
  std::shared_ptr<RecordingBuffer> buffer;
  std::uint32_t sample_rate = 0;
};

// A value shared between the worker and the engine's readers, behind a lock.
template <class T>
struct Guarded {
  std::mutex lock;
  T value{};
};

class AudioCommandSender;  // the sending end of the worker's command channel

// The dictation engine; one per process, shared by the commands. Its fields
// are safe to use from any thread; the audio worker owns the microphone.
struct SpeechEngine {
  std::shared_ptr<AudioCommandSender> command_tx;
  std::filesystem::path model_path;            // <state>/models/ggml-base.en.bin
  std::filesystem::path verified_marker_path;  // ggml-base.en.bin.verified
  std::filesystem::path test_marker_path;      // ggml-base.en.bin.ready
  std::shared_ptr<Guarded<bool>> recording;
  std::shared_ptr<Guarded<LevelSource>> level_source;
  std::atomic<bool> download_in_progress{false};
  std::atomic<bool> cancel_download{false};
  ModelIdentity model;
};

// Builds the engine for a state directory and starts its audio worker thread
// (detached; it ends when the engine is gone), which alone uses `audio` (none:
// no microphone). Creates nothing on disk. Fails only when the thread cannot
// be started ("failed to spawn thread"). Main thread.
Result<std::shared_ptr<SpeechEngine>> create_speech_engine(const std::filesystem::path& state_dir,
                                                           std::shared_ptr<platform::AudioHost> audio,
                                                           ModelIdentity model = {});

struct EngineStatus {
  std::string model_name{MODEL_NAME};
  std::uint64_t model_bytes = MODEL_BYTES;
  bool recording = false;
  bool model_installed = false;
  bool model_verified = false;
  bool test_passed = false;
  bool download_in_progress = false;
};

// Reads file metadata and the verification marker, never hashes. Any thread.
EngineStatus engine_status(const SpeechEngine& engine);

struct VoiceInputSupport {
  std::string device_summary;                       // "Linux 6.1.0-18-amd64 · x64"
  bool supported = false;                           // Linux on x86-64
  std::optional<std::string> compatibility_reason;  // absent exactly when supported
};

// Asks the kernel (uname) afresh at every call; never fails. Any thread.
VoiceInputSupport check_voice_input_support();

struct DictationStatus {
  EngineStatus engine;
  VoiceInputSupport support;
};

// `engine_status` joined with a fresh `check_voice_input_support`.
DictationStatus dictation_status(const SpeechEngine& engine);

// The page's record, keys in this order: recording, model_installed,
// model_verified, test_passed, download_in_progress, model_name, model_bytes,
// supported, device_summary, compatibility_reason.
json::Value write_dictation_status(const DictationStatus& status);

// Cancels a running recording and waits for the worker's acknowledgement;
// returns at once when the worker is gone. Any thread.
void cancel_recording(SpeechEngine& engine);

// Asks a running download to stop before its next read. Any thread.
void request_download_cancel(SpeechEngine& engine);

// Writes "ready" to the test marker once the model is verified. Any thread.
Status mark_test_passed(SpeechEngine& engine);

// The microphone's input level in [0, 1]; 0 without a recording. Any thread.
double dictation_level(const SpeechEngine& engine);

// Stops a download, cancels a recording, then removes the model, its partial
// download, the verified marker and the test marker in that order. Returns
// the status afterwards. Main thread (waits for the worker).
Result<DictationStatus> delete_dictation_model(SpeechEngine& engine);

// Checks size and SHA-256 of the installed model and records the proof in the
// verified marker; returns the status afterwards. Blocking: run on the pool.
Result<DictationStatus> verify_dictation_model(SpeechEngine& engine);

// Starts a recording (the model must be verified); the status afterwards.
// Blocking: run on the pool.
Result<DictationStatus> start_dictation(SpeechEngine& engine);

// Stops the recording and returns its transcript. Blocking: run on the pool.
Result<std::string> stop_dictation(SpeechEngine& engine);

// Downloads, proves and installs the model, sending progress events; the
// status afterwards. Blocking: run on the pool.
Result<DictationStatus> download_dictation_model(SpeechEngine& engine, AppHandle& app);

}  // namespace velmora::dictation
