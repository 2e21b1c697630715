// The audio worker's Start, Stop and Cancel over a scripted audio host, and
// the engine's level and cancel on top of it.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "audio_worker_harness.hpp"
#include "fake_audio_host.hpp"

namespace velmora::dictation {
namespace {

using platform::AudioInputConfig;
using platform::SampleFormat;
using velmora::testing::FakeAudioHost;
using velmora::testing::FakeAudioScript;

// Builds a script whose only set field is the device configuration, so every other field keeps the
// script's defaults, which start cleanly in the later tests.
FakeAudioScript device(std::uint16_t channels, std::uint32_t rate, SampleFormat format) {
  FakeAudioScript script;
  script.config = AudioInputConfig{channels, rate, format};
  return script;
}

template <class T>
bool deliver(FakeAudioHost& host, const std::vector<T>& block) {
  // Hands one block to the host's open stream. The result is false when no stream is open, as
  // checked right after a stop.
  return host.deliver(block.data(), block.size());
}

class AudioWorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  // The harness sits in an optional so a test can destroy it early with reset, which joins the
  // worker thread while the host is still there to count open streams.
  std::optional<WorkerHarness> worker{std::in_place, host};
};

TEST_F(AudioWorkerTest, RecordsFromStartToStop) {
  // Two channels at 48 kHz, so the four interleaved floats below are two frames, and the stopped
  // recording holds one sample per frame: {0.2, 0.2}.
  host->set_script(device(2, 48000, SampleFormat::F32));
  EXPECT_EQ(worker->level(), 0.0f);
  ASSERT_TRUE(worker->start().ok());
  EXPECT_TRUE(worker->is_recording());
  EXPECT_EQ(worker->level(), 0.0f);  // nothing captured yet
  // The level stays 0 until a block arrives and then rises, and stop brings it back to 0.
  ASSERT_TRUE(deliver(*host, std::vector<float>{0.2f, 0.2f, 0.2f, 0.2f}));
  EXPECT_EQ(worker->level(), 1.0f);

  auto audio = worker->stop();
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_EQ(audio->samples, (std::vector<float>{0.2f, 0.2f}));
  EXPECT_EQ(audio->sample_rate, 48000u);
  EXPECT_FALSE(worker->is_recording());
  EXPECT_EQ(worker->level(), 0.0f);
  EXPECT_EQ(host->streams_open(), 0);  // closed before the copy; no more blocks
  EXPECT_FALSE(deliver(*host, std::vector<float>{0.5f}));
}

TEST_F(AudioWorkerTest, StopRightAfterStartGivesNoSamplesAtTheDeviceRate) {
  // The sample rate of the result comes from the device configuration even when no sample was
  // captured.
  host->set_script(device(1, 16000, SampleFormat::I16));
  ASSERT_TRUE(worker->start().ok());
  auto audio = worker->stop();
  ASSERT_TRUE(audio.ok());
  EXPECT_TRUE(audio->samples.empty());
  EXPECT_EQ(audio->sample_rate, 16000u);
  // A second stop after a good one is refused, so a stop both ends the recording and clears its
  // state.
  auto again = worker->stop();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Dictation is not recording.");
}

TEST_F(AudioWorkerTest, SecondStartIsRefusedAndTheFirstRecordingGoesOn) {
  // No script is set, so the host's default script serves the start.
  ASSERT_TRUE(worker->start().ok());
  auto second = worker->start();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Dictation is already recording.");
  // The refused start built no second stream, and the first stream still delivers into the same
  // recording.
  EXPECT_EQ(host->streams_built(), 1);
  EXPECT_TRUE(worker->is_recording());
  ASSERT_TRUE(deliver(*host, std::vector<float>{0.5f}));
  auto audio = worker->stop();
  ASSERT_TRUE(audio.ok());
  EXPECT_EQ(audio->samples.size(), 1u);
}

TEST_F(AudioWorkerTest, CancelDiscardsTheRecordingAndIsAcknowledgedWhenIdle) {
  worker->cancel();  // idle: acknowledged, nothing changes
  EXPECT_FALSE(worker->is_recording());
  ASSERT_TRUE(worker->start().ok());
  ASSERT_TRUE(deliver(*host, std::vector<float>{0.5f}));
  // Cancel while recording closes the stream and drops the captured sample, so the later stop
  // finds nothing to return.
  worker->cancel();
  EXPECT_FALSE(worker->is_recording());
  EXPECT_EQ(worker->level(), 0.0f);
  EXPECT_EQ(host->streams_open(), 0);
  EXPECT_EQ(worker->stop().error(), "Dictation is not recording.");
}

TEST_F(AudioWorkerTest, FailedStartsLeaveEverythingIdleAndTheNextStartTriesAfresh) {
  struct Case {
    const char* name;
    FakeAudioScript script;
    std::string expected;
  };
  // Each case scripts one way a start can fail. After each case the worker must be idle, with no
  // level buffer and no open stream, so the next case starts from the same state.
  std::vector<Case> cases;
  {
    FakeAudioScript s;
    s.has_device = false;
    cases.push_back({"no device", s, "No microphone is available. Check your system's sound settings."});
  }
  {
    FakeAudioScript s;
    // fail gives an error result for the configuration query, and its message follows the "Could
    // not open the microphone: " prefix.
    s.config = fail("device busy");
    cases.push_back({"no configuration", s, "Could not open the microphone: device busy"});
  }
  // A device reporting a rate of 0 is refused with its own message rather than recording at 0 Hz.
  cases.push_back({"rate 0", device(1, 0, SampleFormat::I16),
                   "Could not open the microphone: the device reports no sample rate."});
  // These three formats are refused by name, while I16, U16 and F32 record in the other tests.
  cases.push_back({"I32", device(1, 48000, SampleFormat::I32), "Unsupported microphone sample format: I32"});
  cases.push_back({"U8", device(2, 48000, SampleFormat::U8), "Unsupported microphone sample format: U8"});
  cases.push_back({"F64", device(1, 48000, SampleFormat::F64), "Unsupported microphone sample format: F64"});
  {
    FakeAudioScript s;
    s.build_error = "no such source";
    cases.push_back({"stream not built", s, "Could not create microphone stream: no such source"});
  }
  {
    FakeAudioScript s;
    s.play_error = "suspended";
    cases.push_back({"stream not started", s, "Could not start microphone recording: suspended"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->set_script(c.script);
    auto started = worker->start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.expected);
    EXPECT_FALSE(worker->is_recording());
    EXPECT_EQ(worker->level_source->value.buffer, nullptr);
    EXPECT_EQ(host->streams_open(), 0);  // a stream that would not play is closed
  }
  // After every failure, a default script still starts, so no failed start left lasting state
  // behind.
  host->set_script(FakeAudioScript{});
  EXPECT_TRUE(worker->start().ok());
}

TEST(AudioWorker, WithoutAnAudioHostThereIsNoMicrophone) {
  // A null host is reported with the same message as a host without a device.
  WorkerHarness worker(nullptr);
  EXPECT_EQ(worker.start().error(), "No microphone is available. Check your system's sound settings.");
}

TEST_F(AudioWorkerTest, EachDeviceFormatReachesItsCallback) {
  host->set_script(device(1, 8000, SampleFormat::I16));
  ASSERT_TRUE(worker->start().ok());
  // I16 samples scale by 32767, so 32767 becomes 1.0 and -32767 becomes -1.0.
  ASSERT_TRUE(deliver(*host, std::vector<std::int16_t>{32767, -32767}));
  EXPECT_EQ(worker->stop()->samples, (std::vector<float>{1.0f, -1.0f}));

  host->set_script(device(1, 8000, SampleFormat::U16));
  ASSERT_TRUE(worker->start().ok());
  // U16 samples are centred before scaling, so 0 becomes -1.0 and 65535 becomes 1.0.
  ASSERT_TRUE(deliver(*host, std::vector<std::uint16_t>{0, 65535}));
  EXPECT_EQ(worker->stop()->samples, (std::vector<float>{-1.0f, 1.0f}));
}

TEST_F(AudioWorkerTest, ARecordingKeepsThirtyMinutesAndLogsTheDropOnce) {
  host->set_script(device(1, 2, SampleFormat::F32));  // 2 Hz: the cap is 3,600 samples
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(worker->start().ok());
  const std::vector<float> block(1000, 0.1f);
  // Five blocks of 1,000 make 5,000 samples, past the 3,600 cap, so 1,400 are dropped.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(deliver(*host, block));
  auto first = worker->stop();
  // A new recording has its own cap and its own line.
  ASSERT_TRUE(worker->start().ok());
  // Four blocks make 4,000 samples, again past the cap, so the cap and the logged flag start over
  // with each start.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(deliver(*host, block));
  auto second = worker->stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->samples.size(), 3600u);
  EXPECT_EQ(second->samples.size(), 3600u);
  const std::string line = "[vxq-stt] recording reached its 30-minute limit; further audio is dropped\n";
  // Exactly two lines are logged: one per recording, not one per dropped block.
  EXPECT_EQ(err, line + line);
}

TEST_F(AudioWorkerTest, AStreamErrorIsOneLineAndCaptureGoesOn) {
  ASSERT_TRUE(worker->start().ok());
  ::testing::internal::CaptureStderr();
  // report_error is true when an open stream received the error. The recording stays on and still
  // takes the next block.
  ASSERT_TRUE(host->report_error("device unplugged"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[vxq-stt] microphone stream error: device unplugged\n");
  EXPECT_TRUE(worker->is_recording());
  ASSERT_TRUE(deliver(*host, std::vector<float>{0.5f}));
  EXPECT_EQ(worker->stop()->samples.size(), 1u);
}

TEST_F(AudioWorkerTest, CommandsAreAnsweredInQueueOrder) {
  // All five commands are queued before any reply is awaited. The worker answers them in order:
  // start, stop, a stop with nothing recording, start, and a start while recording.
  auto start1 = worker->send_start();
  auto stop1 = worker->send_stop();
  auto stop2 = worker->send_stop();
  auto start2 = worker->send_start();
  auto start3 = worker->send_start();
  EXPECT_TRUE(start1.get().ok());
  EXPECT_TRUE(stop1.get().ok());
  EXPECT_EQ(stop2.get().error(), "Dictation is not recording.");
  EXPECT_TRUE(start2.get().ok());
  EXPECT_EQ(start3.get().error(), "Dictation is already recording.");
}

TEST_F(AudioWorkerTest, TheWorkerEndsWithItsLastSenderAndClosesTheStream) {
  ASSERT_TRUE(worker->start().ok());
  EXPECT_EQ(host->streams_open(), 1);
  worker.reset();  // joins the worker thread
  EXPECT_EQ(host->streams_open(), 0);
}

// The engine as the commands use it: start gated on the verified model, the
// level the page polls, cancel from the main thread.
TEST(SpeechEngineAudio, LevelAndCancelFollowTheRecording) {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of pattern.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-audio-XXXXXX").string();
  const std::filesystem::path state = ::mkdtemp(pattern.data());
  const std::string model = "stand-in model";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(model.data()), model.size(), md);
  std::string hex;
  // Each digest byte becomes two lowercase hex digits, high nibble first, so 0xa3 becomes "a3".
  for (unsigned char b : md) hex += {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};

  auto host = std::make_shared<FakeAudioHost>();
  // The identity gives the model's size and digest. Writing exactly these bytes to model_path lets
  // verification pass, and start_dictation is gated on that.
  auto engine = create_speech_engine(state, host, ModelIdentity{model.size(), hex, "http://127.0.0.1:9/"});
  ASSERT_TRUE(engine.ok());
  std::filesystem::create_directories((*engine)->model_path.parent_path());
  std::ofstream((*engine)->model_path, std::ios::binary) << model;
  ASSERT_TRUE(verify_dictation_model(**engine).ok());

  auto started = start_dictation(**engine);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(started->engine.recording);
  ASSERT_TRUE(deliver(*host, std::vector<float>(100, 0.05f)));
  // One block of 100 samples at 0.05 raises the level the page polls to about 0.4.
  EXPECT_NEAR(dictation_level(**engine), 0.4, 1e-5);
  // cancel_recording returns nothing. Its effect shows as a zero level, a status that is not
  // recording, and no open stream.
  cancel_recording(**engine);
  EXPECT_EQ(dictation_level(**engine), 0.0);
  EXPECT_FALSE(engine_status(**engine).recording);
  EXPECT_EQ(host->streams_open(), 0);
  // The engine is released before its state folder is removed.
  engine->reset();
  std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace velmora::dictation
