// The voice model files: status, digest check, verification and test
// markers, delete, and the download's bookkeeping.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {
namespace {

namespace fs = std::filesystem;
using Millis = unsigned __int128;

constexpr std::size_t kDigestReadBytes = 131072;

std::string errno_text(int err) { return std::system_category().message(err); }

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

// The file's modification time in whole milliseconds since the epoch; none
// when it cannot be read or lies before the epoch.
std::optional<Millis> modified_ms(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<Millis>(st.st_mtim.tv_sec) * 1000 + static_cast<Millis>(st.st_mtim.tv_nsec / 1000000);
}

// An unsigned decimal of up to 128 bits with at most one leading "+".
std::optional<Millis> parse_u128(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Millis value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const Millis next = value * 10 + static_cast<Millis>(c - '0');
    if ((next - static_cast<Millis>(c - '0')) / 10 != value) return std::nullopt;  // overflow
    value = next;
  }
  return value;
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buffer[1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      if (n < 0 || text->size() + static_cast<std::size_t>(n) > kMaxMarkerBytes) {
        text.reset();
        break;
      }
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

bool marker_matches(const SpeechEngine& engine) {
  const std::optional<std::string> text = read_marker(engine.verified_marker_path);
  if (!text || !valid_utf8(*text)) return false;
  const auto lines = split_lines(*text);
  if (lines.empty() || lines[0] != engine.model.sha256) return false;
  const std::optional<Millis> recorded = lines.size() > 1 ? parse_u128(lines[1]) : std::nullopt;
  return recorded == modified_ms(engine.model_path);
}

bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status check_model_digest(const fs::path& path, const ModelIdentity& model) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail("Could not read the local voice model: " + errno_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) != model.bytes)
    return fail("The local voice model is incomplete (" + std::to_string(st.st_size) + " of " +
                std::to_string(model.bytes) + " bytes).");
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail("Could not read the local voice model: " + errno_text(errno));
  DigestContext digest;
  if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1)
    return fail("Could not verify the local voice model: SHA-256 is unavailable");
  std::vector<unsigned char> buffer(kDigestReadBytes);
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Could not verify the local voice model: " + errno_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(digest.ctx, buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(digest.ctx, md, &md_len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < md_len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xF];
  }
  if (hex != model.sha256) return fail("The local voice model failed its checksum. Repair the download in Settings.");
  return success();
}

Status write_verification_marker(const SpeechEngine& engine) {
  const auto ms = modified_ms(engine.model_path);
  if (!ms) return fail("Could not read the installed voice model timestamp.");
  std::ofstream out(engine.verified_marker_path, std::ios::binary | std::ios::trunc);
  if (out) out << engine.model.sha256 << '\n' << to_decimal(*ms) << '\n';
  if (out) out.close();
  if (!out) return fail("Could not record voice model verification: " + errno_text(errno ? errno : EIO));
  return success();
}

}  // namespace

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
  std::ofstream out(engine.test_marker_path, std::ios::binary | std::ios::trunc);
  if (out) out << "ready";
  if (out) out.close();
  if (!out) return fail("Could not save the voice input test result: " + errno_text(errno ? errno : EIO));
  return success();
}

Result<DictationStatus> delete_dictation_model(SpeechEngine& engine) {
  engine.cancel_download.store(true);
  cancel_recording(engine);
  const fs::path partial = fs::path(engine.model_path).replace_extension("bin.part");
  for (const fs::path& path : {engine.model_path, partial, engine.verified_marker_path, engine.test_marker_path}) {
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
  (void)app;  // progress events come with the download itself
  if (engine_status(engine).model_verified) return dictation_status(engine);
  bool idle = false;
  if (!engine.download_in_progress.compare_exchange_strong(idle, true))
    return fail("The local voice model is already downloading.");
  engine.cancel_download.store(false);
  // The download client comes with the dictation subsystem proper.
  Status result = fail("Could not download the local voice model: the model download is not available in this version");
  engine.cancel_download.store(false);
  engine.download_in_progress.store(false);
  VELMORA_TRY(result);
  return dictation_status(engine);
}

}  // namespace velmora::dictation
