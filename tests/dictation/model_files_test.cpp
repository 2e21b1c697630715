// The voice model download against a stand-in download site on 127.0.0.1:
// progress events, install, cancel, refusals and the two download flags.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>

#include "download_site.hpp"
#include "fake_app_handle.hpp"
#include "file_text.hpp"
#include "velmora/dictation/model_files.hpp"
#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {
namespace {

using velmora::test::read_file;
using velmora::test::write_file;

namespace fs = std::filesystem;
using Reply = testing::TestHttpServer::Reply;

// Turns a SHA-256 digest into 64 lowercase hex characters, two per byte, high nibble first.
std::string hex(const unsigned char* md) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) out += {kHex[md[i] >> 4], kHex[md[i] & 15]};
  return out;
}
// A one-shot digest of the whole string, used as the digest the downloaded file must match.
std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md);
}

// The progress the download reported, in order.
std::vector<std::uint64_t> downloaded(const fakes::FakeAppHandle& app) {
  std::vector<std::uint64_t> values;
  // Every recorded event must be a progress event with downloaded_bytes as an unsigned 64-bit
  // value. A missing or wrong field fails the test, and the value is recorded as 0.
  for (const auto& [name, payload] : app.recorded()) {
    EXPECT_EQ(name, "dictation-download-progress");
    std::uint64_t value = 0;
    const json::Value* bytes = payload.find("downloaded_bytes");
    EXPECT_TRUE(bytes && bytes->get_u64(value));
    values.push_back(value);
  }
  return values;
}

// Deterministic bytes standing in for the model: a little over 3 MiB, so the
// last read is short and six progress steps pass.
std::string make_body(std::size_t size) {
  std::string body(size, '\0');
  // A fixed seed and fixed shift-xor steps give the same bytes on every run, so the digest taken
  // in SetUp matches what the server sends.
  std::uint32_t x = 2463534242u;
  for (char& c : body) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return body;
}

const std::string& body() {
  // Built once: 3 × 1,048,576 + 123 = 3,145,851 bytes, shared by the route, the digest and the
  // comparisons.
  static const std::string b = make_body(3 * 1024 * 1024 + 123);
  return b;
}

class ModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing every proxy variable keeps the requests to the local server direct.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    std::string pattern = (fs::temp_directory_path() / "velmora-model-XXXXXX").string();
    // Each test gets its own state folder, with mkdtemp filling in the XXXXXX in place.
    state = ::mkdtemp(pattern.data());
    server.route("/model", Reply{.body = body()});
    // No audio host is passed, since only the model files are exercised here.
    auto created = create_speech_engine(
        state, nullptr, ModelIdentity{body().size(), sha256_hex(body()), server.url("/model")});
    ASSERT_TRUE(created.ok());
    engine = std::move(created).value();
    // The fixed partial file's path, where the tests plant files and links and later check for
    // their removal.
    partial = state / "models" / "ggml-base.en.bin.part";
  }
  void TearDown() override {
    engine.reset();
    std::error_code ec;
    fs::remove_all(state, ec);
  }
  void install_old_model() {
    fs::create_directories(engine->model_path.parent_path());
    // These bytes identify the installed model, and every failing download must leave them in
    // place.
    write_file(engine->model_path, "the model the user had before");
  }
  void expect_flags_down() {
    EXPECT_FALSE(engine->download_in_progress);
    EXPECT_FALSE(engine->cancel_download);
  }

  testing::TestHttpServer server;
  fs::path state;
  fs::path partial;
  std::shared_ptr<SpeechEngine> engine;
  fakes::FakeAppHandle app;  // `on_emit` acts from inside the download, between two reads
};

TEST_F(ModelDownloadTest, InstallsAVerifiedModelWithProgressAtEachStep) {
  install_old_model();
  write_file(engine->test_marker_path, "ready");  // an earlier model passed its voice test

  Result<DictationStatus> done = download_dictation_model(*engine, app);
  ASSERT_TRUE(done.ok()) << done.error();

  const std::uint64_t total = body().size();  // 3,145,851
  // Progress moves in 524,288-byte steps: 0, then six multiples up to 3,145,728. The 123-byte last
  // read reports the total, and the total is reported once more at the end.
  EXPECT_EQ(downloaded(app), (std::vector<std::uint64_t>{0, 524288, 1048576, 1572864, 2097152, 2621440,
                                                         3145728, total, total}));
  // The first event also carries total_bytes, the size from the model identity.
  EXPECT_EQ(json::write(app.events.front().second), R"({"downloaded_bytes":0,"total_bytes":3145851})");
  EXPECT_EQ(read_file(engine->model_path), body());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(engine->test_marker_path));
  EXPECT_TRUE(done->engine.model_verified);
  EXPECT_FALSE(done->engine.test_passed);
  EXPECT_FALSE(done->engine.download_in_progress);
  struct stat st {};
  ASSERT_EQ(::stat(engine->model_path.c_str(), &st), 0);
  // The owner can read and write the installed model.
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // nobody else may change the model
  expect_flags_down();
}

// Links planted in the state folder: the partial file is refused, the
// markers are replaced, and no link target is written or created.
TEST_F(ModelDownloadTest, LinksPlantedAtTheFilesAreNeverWrittenThrough) {
  fs::create_directories(partial.parent_path());
  write_file(state / "victim", "precious");
  // A link at the partial path to another file makes the download refuse to save rather than write
  // through it. The linked file stays unchanged and both flags are lowered.
  fs::create_symlink(state / "victim", partial);
  Result<DictationStatus> refused = download_dictation_model(*engine, app);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Could not save the local voice model: ", 0), 0u) << refused.error();
  EXPECT_EQ(read_file(state / "victim"), "precious");
  expect_flags_down();

  fs::remove(partial);
  // A link at the verified marker is replaced by a plain file when the download succeeds, and the
  // linked file is untouched.
  fs::create_symlink(state / "victim", engine->verified_marker_path);
  ASSERT_TRUE(download_dictation_model(*engine, app).ok());
  EXPECT_FALSE(fs::is_symlink(engine->verified_marker_path));
  EXPECT_TRUE(engine_status(*engine).model_verified);

  // A link whose target does not exist sits at the test marker. mark_test_passed writes "ready"
  // into a file at the marker path itself and never creates that target.
  fs::create_symlink(state / "made-by-link", engine->test_marker_path);
  auto marked = mark_test_passed(*engine);
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_EQ(read_file(engine->test_marker_path), "ready");
  EXPECT_FALSE(fs::exists(state / "made-by-link"));
  EXPECT_EQ(read_file(state / "victim"), "precious");
}

// The full-size model from a generated body: the event count of a real run.
TEST_F(ModelDownloadTest, FullSizeModelSendsTwoHundredEightyFiveEvents) {
  // The digest of MODEL_BYTES zero bytes is fed 1 MiB at a time, so the full model is never held
  // in memory. The unique_ptr frees the context on every exit path, including a failed ASSERT.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr), 1);
  const std::string zeros(1 << 20, '\0');
  for (std::uint64_t left = MODEL_BYTES; left > 0;) {
    // The last chunk is shorter whenever MODEL_BYTES is not a multiple of 1 MiB.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    EVP_DigestUpdate(ctx.get(), zeros.data(), n);
    left -= n;
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  EVP_DigestFinal_ex(ctx.get(), md, nullptr);
  // The server streams MODEL_BYTES zero bytes, matching the digest above.
  server.route("/full", Reply{.zeros = MODEL_BYTES});
  engine->model = ModelIdentity{MODEL_BYTES, hex(md), server.url("/full")};

  ASSERT_TRUE(download_dictation_model(*engine, app).ok());
  const std::vector<std::uint64_t> values = downloaded(app);
  ASSERT_EQ(values.size(), 285u);
  // Events 0 to 282 are 0, 524,288, … up to 282 × 524,288 = 147,849,216. The last two report the
  // total, as in the small download.
  for (std::size_t i = 0; i <= 282; ++i) EXPECT_EQ(values[i], i * 524288) << i;
  EXPECT_EQ(values[282], 147849216u);
  EXPECT_EQ(values[283], MODEL_BYTES);
  EXPECT_EQ(values[284], MODEL_BYTES);
}

TEST_F(ModelDownloadTest, VerifiedModelAnswersAtOnce) {
  fs::create_directories(engine->model_path.parent_path());
  write_file(engine->model_path, body());
  ASSERT_TRUE(verify_dictation_model(*engine).ok());
  engine->cancel_download = true;  // left by an earlier delete; untouched here

  Result<DictationStatus> done = download_dictation_model(*engine, app);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->engine.model_verified);
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_TRUE(app.events.empty());
  EXPECT_TRUE(engine->cancel_download);
}

TEST_F(ModelDownloadTest, FailuresKeepTheInstalledModel) {
  const std::uint64_t size = body().size();
  std::string wrong = body();
  // Flipping the lowest bit of the middle byte keeps the size, so only the checksum can reject
  // this body.
  wrong[size / 2] ^= 1;
  const std::string more = body() + "and more";
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // exact, or a prefix when `prefix_only`
    bool prefix_only;
    std::optional<std::uint64_t> partial_bytes;  // none: no partial file
    std::function<void()> prepare = {};
  };
  const std::string download = "Could not download the local voice model: ";
  // The expected partial sizes: one byte short leaves 3,145,850 bytes, and wrong bytes leave the
  // full 3,145,851. Every case keeps the old model.
  const Case cases[] = {
      {"not found", Reply{.status = 404, .body = "gone"}, download + "HTTP status 404", false, std::nullopt},
      {"server error", Reply{.status = 500}, download + "HTTP status 500", false, std::nullopt},
      {"one byte short", Reply{.body = body().substr(0, size - 1)},
       "The local voice model is incomplete (3145850 of 3145851 bytes).", false, size - 1},
      {"wrong bytes", Reply{.body = wrong},
       "The local voice model failed its checksum. Repair the download in Settings.", false, size},
      {"declared too long", Reply{.body = more}, download + "the server sent more than 3145851 bytes.", false,
       std::nullopt},
      {"undeclared too long", Reply{.body = more, .send_content_length = false},
       download + "the server sent more than 3145851 bytes.", false, 0},
      {"closed early", Reply{.body = body().substr(0, 1000), .content_length = size}, download, true, 0},
      {"partial path taken", Reply{.body = body()}, "Could not save the local voice model: Is a directory",
       false, std::nullopt, [&] { fs::create_directories(partial / "inside"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The models folder is removed before each case so a partial file from the case before cannot
    // carry over.
    fs::remove_all(engine->model_path.parent_path(), ec);
    install_old_model();
    if (c.prepare) c.prepare();
    server.route("/model", c.reply);
    app.events.clear();

    Result<DictationStatus> failed = download_dictation_model(*engine, app);
    ASSERT_FALSE(failed.ok());
    // rfind with position 0 returns 0 only when the error starts with the prefix.
    if (c.prefix_only) EXPECT_EQ(failed.error().rfind(c.error, 0), 0u) << failed.error();
    else EXPECT_EQ(failed.error(), c.error);
    EXPECT_EQ(read_file(engine->model_path), "the model the user had before");
    // No value means no regular file at the partial path. Zero means a file must exist whose size
    // is unchecked beyond the model's size. Any other value is the exact size.
    if (!c.partial_bytes) {
      EXPECT_FALSE(fs::is_regular_file(partial));
    } else if (*c.partial_bytes > 0) {
      EXPECT_EQ(fs::file_size(partial), *c.partial_bytes);
    } else {
      EXPECT_LE(fs::file_size(partial), size);  // never more than the model's size
    }
    expect_flags_down();
  }
}

TEST_F(ModelDownloadTest, FollowsFiveRedirectsButNotSix) {
  // The tests expect the chain to end at /hop0, which serves the body. Starting at /hop6 takes six
  // redirects, one over the limit, so /hop0 is never requested. Starting at /hop5 takes five and
  // succeeds.
  server.redirect_chain(6, Reply{.body = body()});
  engine->model.download_url = server.url("/hop6");
  Result<DictationStatus> refused = download_dictation_model(*engine, app);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Could not download the local voice model: Maximum (5) redirects followed");
  EXPECT_EQ(server.hits("/hop0"), 0);

  engine->model.download_url = server.url("/hop5");
  Result<DictationStatus> done = download_dictation_model(*engine, app);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(done->engine.model_verified);
  EXPECT_EQ(server.hits("/hop0"), 1);
}

TEST_F(ModelDownloadTest, OnlyTheConfiguredSchemeIsUsed) {
  // A file: address is refused before any request, and the message names the address.
  engine->model.download_url = "file:///etc/passwd";
  Result<DictationStatus> refused = download_dictation_model(*engine, app);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Could not download the local voice model: unsupported address file:///etc/passwd");

  // A redirect may not leave the configured scheme either.
  server.route("/elsewhere", Reply{.status = 302, .location = "file:///etc/passwd"});
  // The redirect to file: fails the download, so no model is written.
  engine->model.download_url = server.url("/elsewhere");
  refused = download_dictation_model(*engine, app);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Could not download the local voice model: ", 0), 0u) << refused.error();
  EXPECT_FALSE(fs::exists(engine->model_path));
  expect_flags_down();
}

TEST_F(ModelDownloadTest, CancelBeforeTheFirstReadRemovesThePartialFile) {
  // The comma expression creates the folder first, then yields partial for write_file.
  write_file((fs::create_directories(partial.parent_path()), partial), "left from an earlier attempt");
  // on_emit runs at the first progress event, the one with 0 bytes, so the cancel lands before the
  // first read.
  app.on_emit = [&](std::string_view, const json::Value&) {
    request_download_cancel(*engine);
    return success();
  };
  Result<DictationStatus> cancelled = download_dictation_model(*engine, app);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "Voice model download canceled.");
  // Only the 0-byte event was sent before the cancel took effect.
  EXPECT_EQ(downloaded(app), std::vector<std::uint64_t>{0});
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(engine->model_path));
  expect_flags_down();
}

TEST_F(ModelDownloadTest, SecondDownloadIsRefusedWhileTheFirstRuns) {
  // The server pauses after the first 1 MiB until release, keeping the first download running in
  // the background.
  server.route("/model", Reply{.body = body(), .hold_after = 1024 * 1024});
  auto first = std::async(std::launch::async, [&] { return download_dictation_model(*engine, app); });
  ASSERT_TRUE(server.wait_until_held(std::chrono::seconds(10)));

  // The second call is refused at once. It leaves the flags as the first download set them: in
  // progress, with no cancel requested.
  Result<DictationStatus> second = download_dictation_model(*engine, app);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "The local voice model is already downloading.");
  EXPECT_TRUE(engine->download_in_progress);
  EXPECT_TRUE(engine_status(*engine).download_in_progress);
  EXPECT_FALSE(engine->cancel_download);

  // Release lets the first download finish, with a single request made in total.
  server.release();
  Result<DictationStatus> done = first.get();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(done->engine.model_verified);
  EXPECT_EQ(server.requests().size(), 1u);
  expect_flags_down();
}

// A cancel from another thread ends a transfer that waits for data, without
// waiting for the read time-out.
TEST_F(ModelDownloadTest, CancelEndsAStalledDownload) {
  install_old_model();
  server.route("/model", Reply{.body = body(), .hold_after = 1024 * 1024});
  std::promise<void> paused;  // every byte before the pause is on disk
  app.on_emit = [&](std::string_view, const json::Value& payload) {
    std::uint64_t value = 0;
    // This fires when progress reaches 1,048,576 bytes, the last event before the pause. That
    // value appears only once, so set_value runs once.
    if (payload.find("downloaded_bytes")->get_u64(value) && value == 1048576) paused.set_value();
    return success();
  };
  auto running = std::async(std::launch::async, [&] { return download_dictation_model(*engine, app); });
  ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The cancel comes from this thread while the download thread waits for data that will not come.
  request_download_cancel(*engine);

  // Five seconds bounds the wait, so a cancel that only acted at the read time-out would fail
  // here.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Result<DictationStatus> cancelled = running.get();
  // The server is released only after the result is in, so its held connection can end.
  server.release();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "Voice model download canceled.");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(read_file(engine->model_path), "the model the user had before");
  const std::vector<std::uint64_t> seen = downloaded(app);
  EXPECT_EQ(seen.back(), 1048576u);  // the bytes before the pause, and no more
  expect_flags_down();
}

}  // namespace
}  // namespace velmora::dictation
