/*
 * Tests for the speech engine, run against a model identity built from a short text instead of a
 * real model. They cover the file layout, the status record, the platform check, verification by
 * size and digest, the marker format, the test mark, deletion order, recording calls with no
 * capture layer, the level meter and download flags. Each test gets a fresh temporary state folder
 * and an engine made for it. The helpers rebuild the marker's digest and model-time lines so the
 * tests can compare them byte for byte.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "fake_app_handle.hpp"
#include "file_text.hpp"
#include "velmora/dictation/model_files.hpp"
#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {
namespace {

using velmora::test::read_file;
using velmora::test::write_file;

namespace fs = std::filesystem;

// Lowercase hex, high nibble first, so a byte 0xa3 becomes "a3"; the result is the marker's first
// line.
std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : md) hex += {kHex[b >> 4], kHex[b & 15]};
  return hex;
}

// Milliseconds since the epoch, truncated: 5 s and 999,999,999 ns give "5999", as in the marker's
// second line.
std::string mtime_ms(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
}

// Moves the modification time back by the given seconds, so it no longer matches a time recorded
// in a marker.
void set_mtime_s(const fs::path& p, long seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

using NullApp = fakes::FakeAppHandle;

// A small stand-in for the model: the engine is told its size and digest.
const std::string kModel = "a small stand-in for the voice model\n";

// Each test starts with an engine whose state folder exists but holds no model.
class SpeechEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-dictation-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a mutable string passed
    // through data().
    state = ::mkdtemp(pattern.data());
    // The engine checks against the size and SHA-256 of kModel, so writing kModel at the model
    // path installs a model that verifies.
    auto created = create_speech_engine(state, nullptr, ModelIdentity{kModel.size(), sha256_hex(kModel)});
    ASSERT_TRUE(created.ok());
    engine = std::move(created).value();
  }
  // The engine is dropped before its folder is removed; the error_code overload keeps a failed
  // cleanup from throwing.
  void TearDown() override {
    engine.reset();
    std::error_code ec;
    fs::remove_all(state, ec);
  }
  // The models folder is not made by engine creation, so it is created here before the write.
  void install(const std::string& content = kModel) {
    fs::create_directories(engine->model_path.parent_path());
    write_file(engine->model_path, content);
  }
  void install_verified() {
    install();
    ASSERT_TRUE(verify_dictation_model(*engine).ok());
  }

  fs::path state;
  std::shared_ptr<SpeechEngine> engine;
};

// All three paths derive from the state folder, and creating the engine makes none of them.
TEST_F(SpeechEngineTest, PathsSitBesideTheModelAndNothingIsCreated) {
  EXPECT_EQ(engine->model_path, state / "models" / "ggml-base.en.bin");
  EXPECT_EQ(engine->verified_marker_path, state / "models" / "ggml-base.en.bin.verified");
  EXPECT_EQ(engine->test_marker_path, state / "models" / "ggml-base.en.bin.ready");
  EXPECT_FALSE(fs::exists(state / "models"));
}

TEST_F(SpeechEngineTest, StatusRecordHasItsKeysInOrder) {
  DictationStatus status = dictation_status(*engine);
  // The engine was built with kModel's size, so the reported size is set explicitly to get the
  // full model's number in the record.
  status.engine.model_bytes = MODEL_BYTES;  // as the program reports it
  status.support = VoiceInputSupport{"Linux 6.1.0 · x64", true, std::nullopt};
  EXPECT_EQ(
      json::write(write_dictation_status(status)),
      R"j({"recording":false,"model_installed":false,"model_verified":false,"test_passed":false,)j"
      R"j("download_in_progress":false,"model_name":"Whisper Base English (local)","model_bytes":147964211,)j"
      R"j("supported":true,"device_summary":"Linux 6.1.0 · x64","compatibility_reason":null})j");
  status.support = VoiceInputSupport{"Linux 6.1.0 · arm64", false,
                                     "Voice Input requires Linux on x86-64; not supported on this device."};
  status.engine.download_in_progress = true;
  const json::Value v = write_dictation_status(status);
  EXPECT_EQ(*v.find("compatibility_reason"),
            json::Value("Voice Input requires Linux on x86-64; not supported on this device."));
  EXPECT_EQ(*v.find("download_in_progress"), json::Value(true));
}

// Only Linux on x86_64 with the processor ready is supported; the processor message differs from
// the platform message, and x86_64 is shown as x64 while aarch64 stays as reported.
TEST(VoiceInputSupportTest, LinuxOnX86_64WithTheSpeechCodesProcessor) {
  struct Case {
    const char* sysname;
    const char* machine;
    bool processor_ready;
    const char* summary;
    const char* reason;  // null: supported
  };
  const Case cases[] = {
      {"Linux", "x86_64", true, "Linux 6.1.0-18-amd64 · x64", nullptr},
      {"Linux", "x86_64", false, "Linux 6.1.0-18-amd64 · x64",
       "Voice Input requires a processor with AVX2 (x86-64-v3); not supported on this device."},
      {"Linux", "aarch64", true, "Linux 6.1.0-18-amd64 · aarch64",
       "Voice Input requires Linux on x86-64; not supported on this device."},
      {"FreeBSD", "x86_64", true, "FreeBSD 6.1.0-18-amd64 · x64",
       "Voice Input requires Linux on x86-64; not supported on this device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sysname) + " " + c.machine);
    const VoiceInputSupport support =
        linux_voice_input_support(c.sysname, "6.1.0-18-amd64", c.machine, c.processor_ready);
    EXPECT_EQ(support.device_summary, c.summary);
    EXPECT_EQ(support.supported, c.reason == nullptr);
    EXPECT_EQ(support.compatibility_reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
  }
  // The kernel's names need not be UTF-8; the summary is always text.
  const VoiceInputSupport odd = linux_voice_input_support("Lin\xffux", "6.1\xc0", "x86_\xe2\x82", true);
  EXPECT_EQ(odd.device_summary, "Lin\uFFFDux 6.1\uFFFD · x86_\uFFFD");
  EXPECT_FALSE(odd.supported);
}

TEST(VoiceInputSupportTest, DescribesThisMachine) {
  const VoiceInputSupport support = check_voice_input_support();
  EXPECT_EQ(support.device_summary.rfind("Linux ", 0), 0u) << support.device_summary;
#if defined(__x86_64__)
  EXPECT_TRUE(support.supported);
  EXPECT_FALSE(support.compatibility_reason);
  EXPECT_TRUE(support.device_summary.ends_with(" · x64")) << support.device_summary;
#endif
}

// Order of checks: an unreadable file reports the system error, then size, then digest.
TEST_F(SpeechEngineTest, VerifyChecksSizeThenDigest) {
  const std::string model_path = engine->model_path.string();
  Result<DictationStatus> missing = verify_dictation_model(*engine);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not read the local voice model: No such file or directory");

  // One byte short: the message gives both counts, kModel.size() - 1 of kModel.size().
  install(kModel.substr(1));
  Result<DictationStatus> short_file = verify_dictation_model(*engine);
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error(), "The local voice model is incomplete (" + std::to_string(kModel.size() - 1) +
                                    " of " + std::to_string(kModel.size()) + " bytes).");

  // Same length with one byte changed passes the size check and fails only on the digest.
  std::string tampered = kModel;
  tampered[0] = 'A';
  install(tampered);
  Result<DictationStatus> wrong = verify_dictation_model(*engine);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "The local voice model failed its checksum. Repair the download in Settings.");
  // A failed digest writes no marker, yet the model still counts as installed.
  EXPECT_FALSE(fs::exists(engine->verified_marker_path));
  EXPECT_TRUE(engine_status(*engine).model_installed);
  EXPECT_FALSE(engine_status(*engine).model_verified);

  install();
  Result<DictationStatus> good = verify_dictation_model(*engine);
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_TRUE(good->engine.model_verified);
  EXPECT_EQ(read_file(engine->verified_marker_path),
            sha256_hex(kModel) + "\n" + mtime_ms(engine->model_path) + "\n");
}

// The marker is the digest line and the model time in milliseconds; it only counts when both match
// the current file.
TEST_F(SpeechEngineTest, MarkerIsTiedToTheDigestAndTheModelTime) {
  install_verified();
  const std::string digest = sha256_hex(kModel);
  const std::string ms = mtime_ms(engine->model_path);
  const struct {
    std::string marker;
    bool verified;
  } cases[] = {
      {digest + "\n" + ms + "\n", true},
      {digest + "\r\n" + ms + "\r\n", true},
      {digest + "\n+" + ms, true},
      {digest + "\n" + ms + "0\n", false},
      {digest + "\n" + ms + "x\n", false},
      {digest + "\n", false},  // no time recorded, but the model has one
      {[&] {
         std::string upper = digest;
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper + "\n" + ms + "\n";
       }(),
       false},  // the digest is compared byte for byte
      {std::string(64, '0') + "\n" + ms + "\n", false},
      {digest + "\n" + ms + "\n\xff", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    write_file(engine->verified_marker_path, c.marker);
    EXPECT_EQ(engine_status(*engine).model_verified, c.verified) << c.marker;
  }
  fs::remove(engine->verified_marker_path);
  // A folder at the marker path cannot be read, so it counts as no marker.
  fs::create_directory(engine->verified_marker_path);  // unreadable as a marker
  EXPECT_FALSE(engine_status(*engine).model_verified);
  fs::remove(engine->verified_marker_path);
  write_file(engine->verified_marker_path, digest + "\n" + ms + "\n");
  // Moving the model's time an hour back stands in for a model changed after it was verified.
  set_mtime_s(engine->model_path, 3600);  // touched since verification
  EXPECT_FALSE(engine_status(*engine).model_verified);
  // A recorded time past the largest one is no time, not one that wrapped to 0.
  fs::last_write_time(engine->model_path,
                      std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point{}));
  write_file(engine->verified_marker_path, digest + "\n340282366920938463463374607431768211456\n");
  EXPECT_FALSE(engine_status(*engine).model_verified);
  write_file(engine->verified_marker_path, digest + "\n0\n");
  EXPECT_TRUE(engine_status(*engine).model_verified);
}

// The test mark is refused until the model verifies, and no marker file is left behind.
TEST_F(SpeechEngineTest, TestMarkNeedsAVerifiedModel) {
  install();
  Status early = mark_test_passed(*engine);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "Verify the local voice model before testing it.");
  EXPECT_FALSE(fs::exists(engine->test_marker_path));

  ASSERT_TRUE(verify_dictation_model(*engine).ok());
  ASSERT_TRUE(mark_test_passed(*engine).ok());
  EXPECT_EQ(read_file(engine->test_marker_path), "ready");
  EXPECT_TRUE(engine_status(*engine).test_passed);

  // The "ready" file stays, but it only counts while the verified marker matches the model's
  // current time.
  set_mtime_s(engine->model_path, 60);  // a changed model must pass the test again
  EXPECT_FALSE(engine_status(*engine).test_passed);
  EXPECT_TRUE(fs::exists(engine->test_marker_path));
  // Verifying again records the new time, so the old test marker counts without a new test.
  ASSERT_TRUE(verify_dictation_model(*engine).ok());
  EXPECT_TRUE(engine_status(*engine).test_passed);  // the marker counts again
}

// Deletion clears the model, its .part download, and both markers, and sets cancel_download so a
// running download stops.
TEST_F(SpeechEngineTest, DeleteRemovesAllFourFilesAndAsksDownloadsToStop) {
  install_verified();
  ASSERT_TRUE(mark_test_passed(*engine).ok());
  const fs::path partial = state / "models" / "ggml-base.en.bin.part";
  write_file(partial, "partial");
  Result<DictationStatus> deleted = delete_dictation_model(*engine);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  for (const fs::path& p :
       {engine->model_path, partial, engine->verified_marker_path, engine->test_marker_path})
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(deleted->engine.model_installed);
  EXPECT_TRUE(engine->cancel_download);
  // Files that are already gone are not errors, so a second delete succeeds.
  EXPECT_TRUE(delete_dictation_model(*engine).ok());  // nothing left: still fine
}

// Files are removed in a fixed order: the model first, then the partial file, then the markers.
TEST_F(SpeechEngineTest, DeleteStopsAtTheFirstFailureInOrder) {
  install_verified();
  ASSERT_TRUE(mark_test_passed(*engine).ok());
  // A non-empty folder in the partial file's place cannot be removed.
  const fs::path partial = state / "models" / "ggml-base.en.bin.part";
  // A non-empty folder cannot be removed, so deletion stops at the partial file and reports its
  // path with the system error.
  fs::create_directories(partial / "inside");
  Result<DictationStatus> deleted = delete_dictation_model(*engine);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "Could not remove " + partial.string() + ": Directory not empty");
  EXPECT_FALSE(fs::exists(engine->model_path));  // removed before the failure
  EXPECT_TRUE(fs::exists(engine->verified_marker_path));
  EXPECT_TRUE(fs::exists(engine->test_marker_path));
}

// Start checks verification first; on x86-64, with the model verified, the next refusal is the
// missing microphone.
TEST_F(SpeechEngineTest, StartStopCancelAndLevelWithoutACaptureLayer) {
  Result<DictationStatus> unverified = start_dictation(*engine);
  ASSERT_FALSE(unverified.ok());
  EXPECT_EQ(unverified.error(), "Set up and verify Voice Input in Settings first.");
  install_verified();
#if defined(__x86_64__)
  Result<DictationStatus> verified = start_dictation(*engine);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), "No microphone is available. Check your system's sound settings.");
#endif
  // With nothing recording, stop reports that, and cancel still leaves the level at 0 and
  // recording false.
  Result<std::string> stopped = stop_dictation(*engine);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "Dictation is not recording.");
  cancel_recording(*engine);  // acknowledged by the worker
  EXPECT_EQ(dictation_level(*engine), 0.0);
  EXPECT_FALSE(engine_status(*engine).recording);
}

// The window is a tenth of a second at the source's rate, 4,800 samples at 48 kHz; 0.05 reads as
// 0.4, so 0.2 would read as 1.6 and is clamped to 1.0.
TEST_F(SpeechEngineTest, LevelReadsTheNewestTenthOfASecond) {
  auto buffer = std::make_shared<RecordingBuffer>();
  buffer->samples.assign(4800, 0.0f);
  buffer->samples.resize(9600, 0.05f);  // only the newest 4,800 samples at 48 kHz count
  {
    // The level source is shared with the engine, so it is replaced under its lock.
    std::lock_guard lock(engine->level_source->lock);
    engine->level_source->value = LevelSource{buffer, 48000};
  }
  EXPECT_NEAR(dictation_level(*engine), 0.4, 1e-5);
  // The buffer is shared, so changing its samples takes effect without setting the source again.
  buffer->samples.assign(100, 0.2f);  // shorter than the window: all of it, clamped
  EXPECT_EQ(dictation_level(*engine), 1.0);
  buffer->samples.clear();
  EXPECT_EQ(dictation_level(*engine), 0.0);
}

TEST_F(SpeechEngineTest, DownloadKeepsItsFlagsStraight) {
  NullApp app;
  // Port 1 on loopback refuses the connection, so the download fails fast; both flags must be
  // clear afterwards.
  engine->model.download_url = "http://127.0.0.1:1/ggml-base.en.bin";  // nothing listens there
  Result<DictationStatus> failed = download_dictation_model(*engine, app);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Could not download the local voice model: ", 0), 0u) << failed.error();
  EXPECT_FALSE(engine->download_in_progress);
  EXPECT_FALSE(engine->cancel_download);

  // A download already in progress is refused, and its flag is left set rather than cleared by the
  // refused call.
  engine->download_in_progress = true;  // another download runs
  Result<DictationStatus> second = download_dictation_model(*engine, app);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "The local voice model is already downloading.");
  EXPECT_TRUE(engine->download_in_progress);
  engine->download_in_progress = false;

  // With a verified model already in place, the download returns success at once and reports no
  // progress to the app.
  install_verified();
  Result<DictationStatus> done = download_dictation_model(*engine, app);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->engine.model_verified);
  EXPECT_TRUE(app.recorded().empty());
  request_download_cancel(*engine);
  EXPECT_TRUE(engine->cancel_download);
}

}  // namespace
}  // namespace velmora::dictation
