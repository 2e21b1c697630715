// The voice model files: status, digest check, verification and test
// markers, delete, and the download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "velmora/common/encoding.hpp"
#include "velmora/common/file_io.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/utf8.hpp"
#include "velmora/dictation/model_files.hpp"
#include "velmora/dictation/speech_engine.hpp"
#include "velmora/remote_crypto/crypto.hpp"

namespace velmora::dictation {
namespace {

namespace fs = std::filesystem;
using Millis = unsigned __int128;

constexpr std::size_t kDigestReadBytes = 131072;
constexpr std::size_t kDownloadReadBytes = 65536;
constexpr std::uint64_t kProgressStepBytes = 524288;
constexpr std::chrono::milliseconds kConnectTimeout{30000};
constexpr std::chrono::seconds kReadTimeout{30};  // no data for this long ends the download
constexpr long kMaxRedirects = 5;
constexpr mode_t kPublicFileMode = 0644;  // the model is public data

using file_io::errno_text;

using file_io::UniqueFd;

// Creates or replaces `path` with `content` through a new file renamed over
// it, so a link planted at its name is replaced, never written through.
Status write_whole_file(const fs::path& path, std::string_view content) {
  file_io::SaveOptions options;
  options.mode = kPublicFileMode;
  options.describe = [](file_io::SaveStep, const std::string& cause) { return cause; };
  return file_io::save_atomically(path, content, options);
}

// The file's modification time in whole milliseconds since the epoch; none
// when it cannot be read or lies before the epoch.
std::optional<Millis> modified_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<Millis>(st.st_mtim.tv_sec) * 1000 + static_cast<Millis>(st.st_mtim.tv_nsec / 1000000);
}

std::string to_decimal(Millis value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Splits at line feeds, dropping one carriage return before each; a final
// line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The whole marker, when it is a readable regular file of a marker's size.
// (A folder or FIFO in its place must not throw or block the status.)
std::optional<std::string> read_marker(const fs::path& path) {
  constexpr std::size_t kMaxMarkerBytes = 4096;
  auto text = file_io::read_regular_file(path, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool marker_matches(const SpeechEngine& engine) {
  const std::optional<std::string> text = read_marker(engine.verified_marker_path);
  if (!text || !utf8::is_valid(*text)) return false;
  const auto lines = split_lines(*text);
  if (lines.empty() || lines[0] != engine.model.sha256) return false;
  const std::optional<Millis> recorded = lines.size() > 1 ? parse_decimal<Millis>(lines[1]) : std::nullopt;
  return recorded == modified_ms(engine.model_path);
}

bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

Status check_model_digest(const fs::path& path, const ModelIdentity& model) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail("Could not read the local voice model: " + errno_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) != model.bytes)
    return fail("The local voice model is incomplete (" + std::to_string(st.st_size) + " of " +
                std::to_string(model.bytes) + " bytes).");
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail("Could not read the local voice model: " + errno_text(errno));
  remote::Sha256Stream digest;
  if (!digest.ok()) return fail("Could not verify the local voice model: SHA-256 is unavailable");
  std::vector<std::uint8_t> buffer(kDigestReadBytes);
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Could not verify the local voice model: " + errno_text(errno));
    if (n == 0) break;
    digest.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  const auto md = digest.finish();
  if (!md || to_hex(*md) != model.sha256)
    return fail("The local voice model failed its checksum. Repair the download in Settings.");
  return success();
}

Status write_verification_marker(const SpeechEngine& engine) {
  const auto ms = modified_ms(engine.model_path);
  if (!ms) return fail("Could not read the installed voice model timestamp.");
  if (auto saved =
          write_whole_file(engine.verified_marker_path, engine.model.sha256 + "\n" + to_decimal(*ms) + "\n");
      !saved)
    return fail("Could not record voice model verification: " + saved.error());
  return success();
}

void emit_progress(AppHandle& app, std::uint64_t downloaded_bytes, std::uint64_t total_bytes) {
  (void)app.emit(DOWNLOAD_PROGRESS_EVENT, write_download_progress({downloaded_bytes, total_bytes}));
}

// --- the download -----------------------------------------------------------

// Clears both download flags on every way out once the download owns them.
struct DownloadFlags {
  explicit DownloadFlags(SpeechEngine& e) : engine(e) {}
  SpeechEngine& engine;
  DownloadFlags(const DownloadFlags&) = delete;
  DownloadFlags& operator=(const DownloadFlags&) = delete;
  ~DownloadFlags() {
    engine.cancel_download.store(false);
    engine.download_in_progress.store(false);
  }
};

// The body's way from the HTTP client to the partial file. The client hands
// over pieces of any size; they are regrouped into reads of exactly
// kDownloadReadBytes (the last may be shorter), so the progress events and
// the cancel points are those of a plain read loop whatever the network does.
class BodySink {
 public:
  BodySink(SpeechEngine& engine, AppHandle& app, fs::path partial)
      : engine_(engine), app_(app), partial_(std::move(partial)) {
    piece_.reserve(kDownloadReadBytes);
  }

  // Creates the partial file (truncating an earlier one) and sends the first
  // event. Runs before the first piece of the body, or at its end when the
  // body is empty.
  bool open() {
    if (file_.valid()) return true;
    // A link planted at the partial file's name is refused, not followed.
    file_ = UniqueFd(
        ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPublicFileMode));
    if (file_.get() < 0) return stop("Could not save the local voice model: " + errno_text(errno));
    emit_progress(app_, 0, engine_.model.bytes);
    return true;
  }

  // One delivery of the HTTP client; false ends the transfer.
  bool take(const char* data, std::size_t size) {
    if (!open() || cancelled()) return false;
    // A body longer than the model is refused before any of its excess is
    // kept: a broken or hostile server cannot fill the disk.
    if (size > engine_.model.bytes - received()) {
      return stop("Could not download the local voice model: the server sent more than " +
                  std::to_string(engine_.model.bytes) + " bytes.");
    }
    while (size > 0) {
      const std::size_t taken = std::min(size, kDownloadReadBytes - piece_.size());
      piece_.insert(piece_.end(), data, data + taken);
      data += taken;
      size -= taken;
      if (piece_.size() == kDownloadReadBytes && !append_piece()) return false;
    }
    return true;
  }

  // The body has ended: the last short piece, then the check that precedes
  // the read that would see the end.
  bool finish() {
    if (!open()) return false;
    if (!piece_.empty() && !append_piece()) return false;
    if (cancelled()) return false;
    if (::fsync(file_.get()) != 0) return stop("Could not save the local voice model: " + errno_text(errno));
    if (const int err = file_.close())
      return stop("Could not save the local voice model: " + errno_text(err));
    return true;
  }

  // Checked between reads and while the connection waits for data.
  bool cancelled() {
    if (engine_.cancel_download.load()) cancelled_ = true;
    return cancelled_;
  }

  bool was_cancelled() const { return cancelled_; }
  const std::optional<std::string>& failure() const { return failure_; }
  void close() { file_.close(); }

 private:
  std::uint64_t received() const { return downloaded_ + piece_.size(); }

  bool append_piece() {
    if (cancelled()) return false;
    if (auto written = file_io::write_all(file_.get(), std::string_view(piece_.data(), piece_.size()));
        !written)
      return stop("Could not save the local voice model: " + written.error());
    downloaded_ += piece_.size();
    piece_.clear();
    if (downloaded_ == engine_.model.bytes || downloaded_ - last_emitted_ >= kProgressStepBytes) {
      emit_progress(app_, downloaded_, engine_.model.bytes);
      last_emitted_ = downloaded_;
    }
    return true;
  }

  bool stop(std::string message) {
    if (!failure_) failure_ = std::move(message);
    return false;
  }

  SpeechEngine& engine_;
  AppHandle& app_;
  fs::path partial_;
  UniqueFd file_;
  std::vector<char> piece_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_emitted_ = 0;
  bool cancelled_ = false;
  std::optional<std::string> failure_;
};

// Only the configured URL's own scheme is allowed, for redirects too: the
// published location is HTTPS, so a redirect cannot downgrade it to HTTP.
std::optional<std::string> url_scheme(std::string_view url) {
  for (std::string_view scheme : {"https", "http"})
    if (url.size() > scheme.size() + 3 && url.substr(0, scheme.size() + 3) == std::string(scheme) + "://")
      return std::string(scheme);
  return std::nullopt;
}

// Fetches the body into the partial file. The transfer's outcome is left in
// `sink`; a message is returned for what the client itself reports.
Status fetch(const std::string& url, const std::string& user_agent, std::uint64_t max_bytes, BodySink& sink) {
  const auto scheme = url_scheme(url);
  if (!scheme) return fail("Could not download the local voice model: unsupported address " + url);
  http::Request request;
  request.url = url;
  request.user_agent = user_agent;
  request.protocols = *scheme;
  request.max_redirects = kMaxRedirects;
  request.redirect_protocols = *scheme;
  request.fail_on_error_status = true;
  request.connect_timeout = kConnectTimeout;
  request.no_progress_timeout = kReadTimeout;
  request.receive_buffer_bytes = kDownloadReadBytes;
  // A declared length past the model's size is refused before the body.
  request.max_body_bytes = max_bytes;
  request.on_body = [&sink](std::string_view piece) { return sink.take(piece.data(), piece.size()); };
  // Asked about once a second even while no data arrives, so a cancel also
  // ends a stalled transfer at once.
  request.cancelled = [&sink] { return sink.cancelled(); };
  const http::Response reply = http::perform(std::move(request));
  if (sink.was_cancelled() || sink.failure() || reply.outcome == http::Response::Outcome::complete)
    return success();
  std::string cause;
  if (reply.http_error) {
    cause = "HTTP status " + std::to_string(reply.status);
  } else if (reply.outcome == http::Response::Outcome::too_large) {
    cause = "the server sent more than " + std::to_string(max_bytes) + " bytes.";
  } else {
    cause = reply.error;
  }
  return fail("Could not download the local voice model: " + cause);
}

}  // namespace

namespace {

// Install: the proven partial file is renamed over the model in one step, so
// a failure leaves the previous model in place rather than no model at all.
Status install_model(const fs::path& partial, const fs::path& model_path) {
  if (::rename(partial.c_str(), model_path.c_str()) != 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(model_path.c_str(), &st) == 0)
      return fail("Could not replace the local voice model: " + errno_text(err));
    return fail("Could not install the local voice model: " + errno_text(err));
  }
  // The rename itself must survive a crash; a folder that cannot be synced
  // still holds the new model.
  UniqueFd folder(::open(model_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) (void)::fsync(folder.get());
  return success();
}

// Steps after the flags are taken: fetch, prove, install, mark.
Status download_model(SpeechEngine& engine, AppHandle& app) {
  engine.cancel_download.store(false);
  const fs::path models = engine.model_path.parent_path();
  if (models.empty()) return fail("Could not determine the local model directory.");
  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) return fail("Could not create model directory: " + ec.message());
  const fs::path partial = fs::path(engine.model_path).replace_extension("bin.part");

  BodySink sink(engine, app, partial);
  VELMORA_TRY(fetch(engine.model.download_url, "Velmora/" + app.version(), engine.model.bytes, sink));
  if (!sink.was_cancelled() && !sink.failure()) (void)sink.finish();
  if (sink.was_cancelled()) {
    sink.close();
    fs::remove(partial, ec);
    return fail("Voice model download canceled.");
  }
  if (sink.failure()) return fail(*sink.failure());  // the partial file stays

  VELMORA_TRY(check_model_digest(partial, engine.model));
  VELMORA_TRY(install_model(partial, engine.model_path));
  VELMORA_TRY(write_verification_marker(engine));
  fs::remove(engine.test_marker_path, ec);  // a new model has to pass the voice test again
  emit_progress(app, engine.model.bytes, engine.model.bytes);
  return success();
}

}  // namespace

json::Value write_download_progress(const DictationDownloadProgress& progress) {
  return json::Value::object({
      {"downloaded_bytes", static_cast<unsigned long long>(progress.downloaded_bytes)},
      {"total_bytes", static_cast<unsigned long long>(progress.total_bytes)},
  });
}

EngineStatus engine_status(const SpeechEngine& engine) {
  EngineStatus status;
  status.model_bytes = engine.model.bytes;
  status.model_installed = regular_file_exists(engine.model_path);
  if (status.model_installed) {
    std::error_code ec;
    const auto size = fs::file_size(engine.model_path, ec);
    status.model_verified = !ec && size == engine.model.bytes && marker_matches(engine);
  }
  {
    std::lock_guard lock(engine.recording->lock);
    status.recording = engine.recording->value;
  }
  status.test_passed = status.model_verified && regular_file_exists(engine.test_marker_path);
  status.download_in_progress = engine.download_in_progress.load();
  return status;
}

void request_download_cancel(SpeechEngine& engine) { engine.cancel_download.exchange(true); }

Status mark_test_passed(SpeechEngine& engine) {
  if (!engine_status(engine).model_verified) return fail("Verify the local voice model before testing it.");
  if (auto saved = write_whole_file(engine.test_marker_path, "ready"); !saved)
    return fail("Could not save the voice input test result: " + saved.error());
  return success();
}

Result<DictationStatus> delete_dictation_model(SpeechEngine& engine) {
  engine.cancel_download.store(true);
  cancel_recording(engine);
  const fs::path partial = fs::path(engine.model_path).replace_extension("bin.part");
  for (const fs::path& path :
       {engine.model_path, partial, engine.verified_marker_path, engine.test_marker_path}) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (ec) continue;  // absent (or unreadable): nothing to remove
    if (!fs::remove(path, ec) && ec) return fail("Could not remove " + path.string() + ": " + ec.message());
  }
  return dictation_status(engine);
}

Result<DictationStatus> verify_dictation_model(SpeechEngine& engine) {
  VELMORA_TRY(check_model_digest(engine.model_path, engine.model));
  VELMORA_TRY(write_verification_marker(engine));
  return dictation_status(engine);
}

Result<DictationStatus> download_dictation_model(SpeechEngine& engine, AppHandle& app) {
  if (engine_status(engine).model_verified) return dictation_status(engine);
  bool idle = false;
  if (!engine.download_in_progress.compare_exchange_strong(idle, true))
    return fail("The local voice model is already downloading.");
  {
    DownloadFlags flags{engine};
    VELMORA_TRY(download_model(engine, app));
  }
  return dictation_status(engine);  // taken once the flags are down again
}

}  // namespace velmora::dictation
