#include "velmora/shell/desktop_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "velmora/common/json.hpp"

namespace velmora::shell {
namespace {


// The whole of a regular file; nothing for anything else (a folder, or a
// FIFO that would block start-up) or on a read error.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

std::filesystem::path resolve_state_dir() {
  namespace fs = std::filesystem;
  if (auto dir = unicode_env("FENWHIST_STATE_DIR")) return fs::path(*dir);
  // XDG's base-directory rules ignore a relative XDG_CONFIG_HOME.
  if (auto config = unicode_env("XDG_CONFIG_HOME"); config && config->starts_with('/'))
    return fs::path(*config) / "velmora";
  const fs::path home = unicode_env("HOME").value_or(".");
  return home / ".config" / "velmora";
}

std::filesystem::path desktop_settings_path(const std::filesystem::path& state_dir) {
  return state_dir / "desktop.json";
}

bool read_keep_awake_setting() { return read_keep_awake_setting(resolve_state_dir()); }

bool read_keep_awake_setting(const std::filesystem::path& state_dir) {
  const std::optional<std::string> text = read_regular_file(desktop_settings_path(state_dir));
  if (!text) return false;
  // The strict reader also refuses invalid UTF-8 and anything but white space
  // after the value, as the setting's format asks.
  auto value = json::parse(*text);
  if (!value.ok() || !value->is_object()) return false;
  const json::Value* member = value->find("keep_awake");
  return member && member->is_bool() && member->as_bool();
}

bool write_keep_awake_setting(bool running) { return write_keep_awake_setting(resolve_state_dir(), running); }

bool write_keep_awake_setting(const std::filesystem::path& state_dir, bool running) {
  const auto path = desktop_settings_path(state_dir);
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // A plain in-place replacement: the file holds one start-up preference and
  // its loss after a torn write only means keep-awake starts off.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << (running ? R"({"keep_awake":true})" : R"({"keep_awake":false})");
  out.close();
  return !out.fail();
}

}  // namespace velmora::shell
