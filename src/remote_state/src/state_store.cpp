#include "velmora/remote_state/state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "velmora/common/file_io.hpp"
#include "velmora/common/log.hpp"

namespace velmora::remote {
namespace {

using file_io::UniqueFd;

class FileStateStore final : public RemoteStateStore {
 public:
  explicit FileStateStore(std::filesystem::path path) : path_(std::move(path)) {}

  Result<std::optional<PersistedRemoteState>> load_remote_state_file() override {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<PersistedRemoteState>();
      return fail("could not read Remote state: " + file_io::errno_text(errno));
    }
    auto text = file_io::read_all(fd.get());
    if (!text) return fail("could not read Remote state: " + text.error());
    return decode_remote_state_text(*text);
  }

  Status save_remote_state_file(const PersistedRemoteState& state) override {
    const std::filesystem::path dir = path_.parent_path();
    if (dir.empty() || path_ == path_.root_path()) return fail("Remote state path has no parent");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("could not create Remote state directory: " + ec.message());

    // A save through a fresh temporary file leaves it behind when its process
    // is killed; the first save of this process clears such leftovers (one
    // instance runs at a time).
    if (!swept_.exchange(true)) remove_stale_temporaries(dir);

    file_io::SaveOptions options;
    // The file the last save replaced is kept beside remote.json and written
    // over by the next one: streaming saves several times a second, and
    // freeing the replaced file each time costs a disk more than the write.
    options.spare_name = "." + path_.filename().string() + ".spare";
    options.describe = [](file_io::SaveStep step, const std::string& cause) {
      switch (step) {
        case file_io::SaveStep::create:
          return "could not create Remote state: " + cause;
        case file_io::SaveStep::protect:
          return "could not protect Remote state: " + cause;
        case file_io::SaveStep::write:
          return "could not write Remote state: " + cause;
        case file_io::SaveStep::replace:
          break;
      }
      return "could not replace Remote state: " + cause;
    };
    // The rename is already visible then: the save has succeeded, as the file
    // holds the new state; only note that the folder entry may not be durable.
    options.on_folder_sync_failure = [](const std::string& cause) {
      log_line("Remote state folder could not be synced: ", cause);
    };
    // Written as it is encoded: a fresh buffer of the whole file costs more
    // in page faults than the encoding itself.
    VELMORA_TRY(file_io::save_atomically(
        path_, [&](const auto& write) { return write_remote_state_text(state, write); }, options));
    return success();
  }

 private:
  // Temporary files of saves: ".remote-" + 32 hex digits + ".tmp" from
  // earlier versions, and "." + the file's name + "." + 16 hex digits +
  // ".tmp" from saves made while the spare's name was blocked.
  bool is_temporary_name(const std::string& name) const {
    const auto named = [&](const std::string& prefix, std::size_t digits) {
      return name.size() == prefix.size() + digits + 4 && name.rfind(prefix, 0) == 0 &&
             name.compare(prefix.size() + digits, 4, ".tmp") == 0 &&
             std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end() - 4,
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    return named(".remote-", 32) || named("." + path_.filename().string() + ".", 16);
  }

  void remove_stale_temporaries(const std::filesystem::path& dir) const {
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
