#include "velmora/remote_state/state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "velmora/common/log.hpp"
#include "velmora/remote_state/crypto.hpp"

namespace velmora::remote {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// ".remote-" + 32 hex digits of a random version-4 UUID + ".tmp".
Result<std::string> temporary_name() {
  std::array<std::uint8_t, 16> uuid{};
  VELMORA_TRY(random_bytes(uuid));
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string name = ".remote-";
  for (auto b : uuid) {
    name += hex[b >> 4];
    name += hex[b & 15];
  }
  return name + ".tmp";
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

class FileStateStore final : public RemoteStateStore {
 public:
  explicit FileStateStore(std::filesystem::path path) : path_(std::move(path)) {}

  Result<std::optional<PersistedRemoteState>> load_remote_state_file() override {
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<PersistedRemoteState>();
      return fail("could not read Remote state: " + os_error(errno));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("could not read Remote state: " + os_error(errno));
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return decode_remote_state_text(text);
  }

  Status save_remote_state_file(const PersistedRemoteState& state) override {
    const std::filesystem::path dir = path_.parent_path();
    if (dir.empty() || path_ == path_.root_path()) return fail("Remote state path has no parent");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("could not create Remote state directory: " + ec.message());

    // A process killed mid-save leaves its temporary file behind; the first
    // save of this process clears such leftovers (one instance runs at a time).
    if (!swept_.exchange(true)) remove_stale_temporaries(dir);

    auto name = temporary_name();
    if (!name.ok()) return fail("could not create Remote state: " + name.error());
    const std::filesystem::path temp = dir / *name;
    const std::string text = encode_remote_state_text(state);

    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("could not create Remote state: " + os_error(errno));
    // From here on a failure removes the temporary file: nothing else would.
    auto abandon = [&](std::string message) {
      fd.close();
      ::unlink(temp.c_str());
      return fail(std::move(message));
    };
    // The umask may only narrow the mode; make it exactly owner read/write.
    if (::fchmod(fd.get(), 0600) != 0) return abandon("could not protect Remote state: " + os_error(errno));
    if (auto st = write_all(fd.get(), text); !st.ok()) return abandon("could not write Remote state: " + st.error());
    if (::fsync(fd.get()) != 0) return abandon("could not write Remote state: " + os_error(errno));
    if (fd.close() != 0) return abandon("could not write Remote state: " + os_error(errno));
    if (::rename(temp.c_str(), path_.c_str()) != 0) return abandon("could not replace Remote state: " + os_error(errno));

    // The rename is already visible: report success, as the file now holds the
    // new state, and only note when the folder entry could not be made durable.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0)
      log_line("Remote state folder could not be synced: ", os_error(errno));
    return success();
  }

 private:
  static bool is_temporary_name(const std::string& name) {
    if (name.size() != 8 + 32 + 4 || name.rfind(".remote-", 0) != 0 || name.substr(40) != ".tmp") return false;
    return std::all_of(name.begin() + 8, name.begin() + 40,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }

  static void remove_stale_temporaries(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_temporary_name(it->path().filename().string())) {
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
      }
    }
  }

  std::filesystem::path path_;
  std::atomic<bool> swept_{false};
};

}  // namespace

std::shared_ptr<RemoteStateStore> make_file_state_store(std::filesystem::path state_file) {
  return std::make_shared<FileStateStore>(std::move(state_file));
}

}  // namespace velmora::remote
