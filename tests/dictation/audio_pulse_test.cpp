// The microphone through a real PulseAudio server that the fixture starts
// with a pipe source as its default source, fed with a tone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "audio_worker_harness.hpp"
#include "velmora/dictation/speech_engine.hpp"
#include "velmora/platform_linux/audio.hpp"
#include "whisper_tiny_model.hpp"

extern char** environ;

namespace velmora::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The rate of the default pipe source mic. play_tone writes at this rate and the tests compare
// sample counts against it.
constexpr std::uint32_t kRate = 48000;
// The message start must report when no server answers.
const char* const kNoMicrophone = "No microphone is available. Check your system's sound settings.";

// mkdtemp fills in the XXXXXX in place, so the pattern must be a writable buffer. The returned
// pointer names the directory it created.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "velmora-pulse-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Looks only in fixed folders, not PATH. An empty result makes SetUp skip the test.
std::string find_pulseaudio() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/pulseaudio";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One private daemon per test: its own runtime, config and socket folder, so
// parallel runs and a desktop's own server never meet it.
class PulseServerTest : public ::testing::Test {
 protected:
  // Starts a private pulseaudio whose script loads a native socket and four pipe sources of
  // different formats and rates. SetUp then waits until they exist and points the client library
  // at the socket through PULSE_SERVER.
  void SetUp() override {
    const std::string binary = find_pulseaudio();
    if (binary.empty()) GTEST_SKIP() << "pulseaudio is not installed";
    dir_ = make_temp_dir();
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "config");
    const std::string script = (dir_ / "default.pa").string();
    // With -n only this script's modules load. Anonymous auth means no cookie is needed, and mic
    // is the default source the tone tests feed.
    std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                          << (dir_ / "native").string() << "\n"
                          << "load-module module-pipe-source file=" << (dir_ / "mic").string()
                          << " source_name=mic format=s16le rate=48000 channels=1\n"
                          << "load-module module-pipe-source file=" << (dir_ / "mic_f32").string()
                          << " source_name=mic_f32 format=float32le rate=44100 channels=2\n"
                          << "load-module module-pipe-source file=" << (dir_ / "mic_s32").string()
                          << " source_name=mic_s32 format=s32le rate=48000 channels=1\n"
                          << "load-module module-pipe-source file=" << (dir_ / "mic_ulaw").string()
                          << " source_name=mic_ulaw format=ulaw rate=8000 channels=1\n"
                          << "set-default-source mic\n";

    // HOME and the XDG folders inside the temp folder keep the daemon's state and runtime apart
    // from the user's.
    const std::string home = "HOME=" + dir_.string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
    const std::string config = "XDG_CONFIG_HOME=" + (dir_ / "config").string();
    // Foreground, no pid file, no realtime or raised priority, never exiting when idle, and
    // logging to stderr.
    std::vector<std::string> args = {binary,
                                     "-n",
                                     "-F",
                                     script,
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=false",
                                     "--system=false",
                                     "--realtime=false",
                                     "--high-priority=false",
                                     "--log-target=stderr"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<const char*> envp = {home.c_str(), runtime.c_str(), config.c_str(), "PATH=/usr/bin:/bin",
                                     nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout goes to /dev/null and stderr to daemon.log, which the startup failures below print.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int spawned = ::posix_spawn(&daemon_, binary.c_str(), &actions, nullptr, argv.data(),
                                      const_cast<char* const*>(envp.data()));
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "could not start pulseaudio";

    // Ready once the socket and every pipe exist; a daemon that exits or
    // takes longer than 10 s fails the test with its log.
    const auto deadline = Clock::now() + 10s;
    // mic_ulaw is the last pipe the script creates, so its presence stands for all four.
    while (!(fs::exists(dir_ / "native") && fs::exists(dir_ / "mic_ulaw"))) {
      int status = 0;
      // WNOHANG notices an early exit without blocking. daemon_ is cleared so TearDown won't
      // signal a pid that was already reaped.
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = 0;
        FAIL() << "pulseaudio exited:\n" << read_text(dir_ / "daemon.log");
      }
      if (Clock::now() > deadline)
        FAIL() << "pulseaudio did not come up:\n" << read_text(dir_ / "daemon.log");
      std::this_thread::sleep_for(20ms);
    }
    ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
    ::setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
  }

  // Runs even after a skip or failed SetUp, so each step tolerates a daemon that never started.
  void TearDown() override {
    stop_daemon();
    ::unsetenv("PULSE_SERVER");
    // dir_ is empty when SetUp skipped before creating it.
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Sends the signal, then polls for up to five seconds before falling back to SIGKILL and a
  // blocking wait, so a stuck daemon cannot hang the suite. A zero daemon_ means there is nothing
  // to stop.
  void stop_daemon(int signal = SIGTERM) {
    if (daemon_ <= 0) return;
    ::kill(daemon_, signal);
    const auto deadline = Clock::now() + 5s;
    int status = 0;
    while (::waitpid(daemon_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    daemon_ = 0;
  }

  // pactl reaches the private daemon through the PULSE_SERVER set in SetUp. A non-zero exit status
  // fails the test.
  void set_default_source(const std::string& name) {
    const std::string command = "pactl set-default-source " + name + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Writes `seconds` of a 440 Hz tone at half scale into the pipe, paced in
  // 20 ms blocks as a microphone would deliver it, calling `during` between
  // blocks, then closes the pipe.
  template <class During>
  void play_tone(double seconds, During during) {
    // O_CLOEXEC keeps this writer out of children such as pactl, so closing it here closes the
    // pipe's only writer.
    const int fd = ::open((dir_ / "mic").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // 960 samples, which is 20 ms at 48 kHz.
    constexpr std::size_t kBlock = kRate / 50;
    const std::size_t total = static_cast<std::size_t>(seconds * kRate);
    std::vector<std::int16_t> block(kBlock);
    const auto begin = Clock::now();
    for (std::size_t written = 0; written < total; written += kBlock) {
      // 16383 is half of 16-bit full scale. The phase uses the absolute sample index, so blocks
      // join without a jump.
      for (std::size_t i = 0; i < kBlock; ++i)
        block[i] =
            static_cast<std::int16_t>(16383 * std::sin(2 * M_PI * 440.0 * double(written + i) / kRate));
      ASSERT_EQ(::write(fd, block.data(), sizeof(std::int16_t) * kBlock),
                static_cast<ssize_t>(sizeof(std::int16_t) * kBlock));
      during();
      // Sleeping until a deadline measured from begin, rather than for 20 ms each time, keeps the
      // pace from drifting with the time each write and during call take.
      std::this_thread::sleep_until(begin + (written + kBlock) * 1s / kRate);
    }
    ::close(fd);
  }

  fs::path dir_;
  // 0 means no daemon is running or it has already been reaped.
  pid_t daemon_ = 0;
};

// Reports the samples captured so far. It locks the level source and then the buffer it points to,
// in that order; no buffer reads 0.
std::size_t buffered(WorkerHarness& worker) {
  std::lock_guard source_lock(worker.level_source->lock);
  const auto& buffer = worker.level_source->value.buffer;
  if (!buffer) return 0;
  std::lock_guard buffer_lock(buffer->lock);
  return buffer->samples.size();
}

TEST_F(PulseServerTest, ToneRaisesTheLevelAndStopReturnsItsLength) {
  WorkerHarness worker(platform_linux::make_pulse_audio_host());
  const auto started_at = Clock::now();
  auto started = worker.start();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(worker.is_recording());
  // Before any tone, the pipe source delivers nothing or silence.
  EXPECT_LT(worker.level(), 0.05f);  // nothing played yet

  float loudest = 0.0f;
  auto watch_level = [&] { loudest = std::max(loudest, worker.level()); };
  play_tone(1.0, watch_level);
  // The pipe source may hold data until its pipe fills or its writer closes:
  // watch until the whole tone has arrived (bounded).
  const auto deadline = Clock::now() + 3s;
  // 0.95 s of the 1 s tone counts as arrived.
  while (buffered(worker) < std::size_t(0.95 * kRate) && Clock::now() < deadline) {
    watch_level();
    std::this_thread::sleep_for(10ms);
  }
  watch_level();
  auto audio = worker.stop();
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - started_at).count();
  ASSERT_TRUE(audio.ok()) << audio.error();

  // A half-scale sine has an RMS of 0.35: far past the meter's full scale.
  EXPECT_GT(loudest, 0.9f);
  EXPECT_EQ(audio->sample_rate, kRate);
  // The second that was played; never more than the recording's span.
  EXPECT_GE(audio->samples.size(), std::size_t(0.95 * kRate));
  // The recording cannot hold more samples than the wall time from start to stop allows, plus 0.1
  // s of slack.
  EXPECT_LE(audio->samples.size(), std::size_t((elapsed_s + 0.1) * kRate));
  float peak = 0.0f;
  for (float s : audio->samples) peak = std::max(peak, std::abs(s));
  // 16383 / 32767 is just under 0.5, so the peak lands near half scale.
  EXPECT_NEAR(peak, 0.5f, 0.02f);
  // After stop the meter reads 0 again.
  EXPECT_EQ(worker.level(), 0.0f);
}

// Each pipe source is made the default in turn. The device must report its own channels, rate and
// format, and start must refuse a format it cannot take.
TEST_F(PulseServerTest, TheDefaultSourceReportsItsOwnFormat) {
  using platform::SampleFormat;
  struct Case {
    const char* source;
    platform::AudioInputConfig expected;
    const char* start_error;  // null: recording starts
  } cases[] = {
      {"mic", {1, 48000, SampleFormat::I16}, nullptr},
      {"mic_f32", {2, 44100, SampleFormat::F32}, nullptr},
      {"mic_ulaw", {1, 8000, SampleFormat::I16}, nullptr},  // PulseAudio expands μ-law
      {"mic_s32", {1, 48000, SampleFormat::I32}, "Unsupported microphone sample format: I32"},
  };
  // One host and harness serve every case, so each start follows the previous case's stop.
  auto host = platform_linux::make_pulse_audio_host();
  WorkerHarness worker(host);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    set_default_source(c.source);
    auto device = host->default_input_device();
    ASSERT_NE(device, nullptr);
    auto config = device->default_input_config();
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->channels, c.expected.channels);
    EXPECT_EQ(config->sample_rate, c.expected.sample_rate);
    EXPECT_EQ(config->format, c.expected.format);
    auto started = worker.start();
    if (c.start_error) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error(), c.start_error);
    } else {
      ASSERT_TRUE(started.ok()) << started.error();
      auto audio = worker.stop();
      ASSERT_TRUE(audio.ok());
      EXPECT_EQ(audio->sample_rate, c.expected.sample_rate);
    }
  }
}

// SIGKILL ends the server without any orderly close. The error callback must fire exactly once,
// and resetting the stream must still return.
TEST_F(PulseServerTest, ALostServerIsReportedOnceAndTheStreamStillCloses) {
  auto device = platform_linux::make_pulse_audio_host()->default_input_device();
  ASSERT_NE(device, nullptr);
  auto config = device->default_input_config();
  ASSERT_TRUE(config.ok());
  std::atomic<int> errors = 0;
  auto stream = device->build_input_stream(
      *config, [](const void*, std::size_t) {}, [&](const std::string&) { ++errors; });
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  stop_daemon(SIGKILL);
  const auto deadline = Clock::now() + 5s;
  while (errors == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(errors, 1) << "the lost server was not reported";
  // Once the stream is gone no report can follow, so the count is final.
  stream->reset();  // returns although the server is gone
  EXPECT_EQ(errors, 1);
}

// Computes the SHA-256 of the whole file as lowercase hex, two digits per byte with the high
// nibble first; ModelIdentity takes it along with the file size.
std::string file_sha256_hex(const fs::path& path) {
  const std::string bytes = read_text(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xF];
  }
  return hex;
}

// The whole road the page takes: a verified model, start, the level while
// the user speaks, stop, and text from the real whisper.cpp (the tiny model
// answers every clip with one word).
TEST_F(PulseServerTest, DictationRecordsTheMicrophoneAndTranscribesIt) {
  const fs::path state = dir_ / "state";
  const fs::path tiny = dir_ / "tiny.bin";
  ASSERT_TRUE(velmora::testing::write_tiny_whisper_model(tiny));
  // The model is copied into engine.model_path below rather than fetched from this URL.
  const ModelIdentity identity{fs::file_size(tiny), file_sha256_hex(tiny), "http://127.0.0.1:9/unused"};
  auto created = create_speech_engine(state, platform_linux::make_pulse_audio_host(), identity);
  ASSERT_TRUE(created.ok()) << created.error();
  SpeechEngine& engine = **created;
  fs::create_directories(engine.model_path.parent_path());
  fs::copy_file(tiny, engine.model_path);

  // Before verification, start is refused even though the model file is present.
  auto unverified = start_dictation(engine);
  ASSERT_FALSE(unverified.ok());
  EXPECT_EQ(unverified.error(), "Set up and verify Voice Input in Settings first.");
  // verify_dictation_model checks the copied file against the identity given at creation, after
  // which start succeeds.
  ASSERT_TRUE(verify_dictation_model(engine).ok());

  auto started = start_dictation(engine);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(started->engine.recording);
  double loudest = 0.0;
  auto watch_level = [&] { loudest = std::max(loudest, dictation_level(engine)); };
  play_tone(1.0, watch_level);
  const auto deadline = Clock::now() + 3s;
  auto recorded = [&] {
    std::lock_guard source_lock(engine.level_source->lock);
    const auto& buffer = engine.level_source->value.buffer;
    if (!buffer) return std::size_t(0);
    std::lock_guard buffer_lock(buffer->lock);
    return buffer->samples.size();
  };
  // The same bounded wait as the first tone test: up to 3 s for 0.95 s of audio to arrive.
  while (recorded() < std::size_t(0.95 * kRate) && Clock::now() < deadline) {
    watch_level();
    std::this_thread::sleep_for(10ms);
  }
  watch_level();  // the pipe source may deliver the whole tone at once
  EXPECT_GT(loudest, 0.9);

  auto text = stop_dictation(engine);
  ASSERT_TRUE(text.ok()) << text.error();
  // The tiny model answers every clip with this one word, so the text checks that whisper ran, not
  // what was said.
  EXPECT_EQ(*text, "hello");
  EXPECT_FALSE(dictation_status(engine).engine.recording);
  EXPECT_EQ(dictation_level(engine), 0.0);
  // A second stop finds nothing recording and fails with its own message.
  auto again = stop_dictation(engine);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Dictation is not recording.");
}

// No fixture daemon here: PULSE_SERVER names a socket in a fresh empty folder, so the connection
// is refused and start must report that no microphone is available.
TEST(PulseAudioHost, WithoutAServerThereIsNoMicrophone) {
  const fs::path dir = make_temp_dir();
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str(), 1);
  WorkerHarness worker(platform_linux::make_pulse_audio_host());
  const auto begin = Clock::now();
  auto started = worker.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kNoMicrophone);
  EXPECT_LT(Clock::now() - begin, 5s);  // a refused connection is not waited out
  ::unsetenv("PULSE_SERVER");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::dictation
