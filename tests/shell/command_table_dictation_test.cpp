// The async dictation rows of the command table: a blocking step that breaks
// off answers with its command's prefix; a step's own message and its status
// reach the page unchanged.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "download_site.hpp"
#include "fake_app_handle.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/dictation/speech_engine.hpp"
#include "velmora/shell/command_table.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

// Hex-encodes a SHA-256 digest two characters per byte, high nibble first, so a byte 0xa3 becomes
// "a3".
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += {"0123456789abcdef"[md[i] >> 4], "0123456789abcdef"[md[i] & 15]};
  return hex;
}

class DictationRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Page events fail the way a broken window would: by throwing.
    app_.on_emit = [](std::string_view, const json::Value&) -> Status {
      throw std::runtime_error("the page is gone");
    };
    ::unsetenv("http_proxy");
    ::unsetenv("all_proxy");
    std::string pattern = (fs::temp_directory_path() / "velmora-rows-XXXXXX").string();
    // mkdtemp rewrites the X's inside the string's own buffer; the returned pointer becomes the
    // state folder.
    state_ = ::mkdtemp(pattern.data());
    server_.route("/model", testing::TestHttpServer::Reply{.body = kModel});
    // The engine expects the model's byte count, SHA-256 hex and URL, so a download of exactly
    // kModel from the local server verifies.
    auto engine = dictation::create_speech_engine(
        state_, nullptr, dictation::ModelIdentity{kModel.size(), sha256_hex(kModel), server_.url("/model")});
    ASSERT_TRUE(engine.ok());
    engine_ = *engine;
    states_.manage(engine_);
  }
  void TearDown() override {
    // The runtime is shut down before the folder is removed, so no task is still writing into it.
    runtime_.shutdown();
    std::error_code ec;
    fs::remove_all(state_, ec);
  }

  Result<json::Value> call(const std::string& name) {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<json::Value>> reply;
    // The reply may come from a runtime thread, so it is written under the mutex and the waiting
    // thread is woken.
    Invocation inv(name, json::Value::object(), "main", [&](Result<json::Value> r) {
      std::lock_guard lock(mutex);
      reply = std::move(r);
      cv.notify_all();
    });
    EXPECT_TRUE(handle_invoke(inv, env_));
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reply.has_value(); }));
    // After a 10 s wait without a reply the call returns a "no reply" failure instead of blocking
    // forever.
    return reply.value_or(fail("no reply"));
  }

  const std::string kModel = "a stand-in for the voice model";
  testing::TestHttpServer server_;
  fs::path state_;
  std::shared_ptr<dictation::SpeechEngine> engine_;
  fakes::FakeAppHandle app_;  // its page events throw until a test says otherwise
  Runtime runtime_{2, 2};
  ManagedStates states_;
  // Every window lookup returns null; the dictation rows tested here do not need a window.
  CommandEnv env_{app_, runtime_, states_, [](const std::string&) { return nullptr; }};
};

TEST_F(DictationRowsTest, ABrokenStepAnswersWithItsPrefixAndLeavesTheFlagsDown) {
  Result<json::Value> broken = call("download_dictation_model");
  ASSERT_FALSE(broken.ok());
  // The thrown message follows the command's own prefix, and both engine flags are back down, so a
  // second download can start.
  EXPECT_EQ(broken.error(), "Voice model download stopped unexpectedly: the page is gone");
  EXPECT_FALSE(engine_->download_in_progress);
  EXPECT_FALSE(engine_->cancel_download);

  // With page events allowed again, the same engine downloads and verifies the model on a second
  // try.
  app_.on_emit = nullptr;
  Result<json::Value> done = call("download_dictation_model");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done->find("model_verified"), json::Value(true));
  EXPECT_EQ(*done->find("download_in_progress"), json::Value(false));
}

TEST_F(DictationRowsTest, AStepsOwnMessageReachesThePageUnchanged) {
  // Each step fails for its own reason with no model on disk, and that message reaches the page
  // with no command prefix added.
  const struct {
    const char* command;
    std::string error;
  } cases[] = {
      {"verify_dictation_model", "Could not read the local voice model: No such file or directory"},
      {"start_dictation", "Set up and verify Voice Input in Settings first."},
      {"stop_dictation", "Dictation is not recording."},
  };
  for (const auto& c : cases) {
    Result<json::Value> reply = call(c.command);
    ASSERT_FALSE(reply.ok()) << c.command;
    EXPECT_EQ(reply.error(), c.error) << c.command;
  }
}

}  // namespace
}  // namespace velmora::shell
