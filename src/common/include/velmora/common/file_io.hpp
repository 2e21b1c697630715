// File reads and writes that survive interrupted calls and short transfers,
// and the atomic save: a new file that replaces the old one in one step and
// never follows a link planted at its name. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "velmora/common/result.hpp"

namespace velmora::file_io {

// The system's text for an errno value.
std::string errno_text(int err);

// Owns one file descriptor and closes it when it goes; move-only.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)close(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; 0, or the close's errno (a write-back error shows up here).
  int close() noexcept;
  // Closes now where nothing is left to report a failed close to.
  void reset() noexcept { (void)close(); }

 private:
  int fd_;
};

// Writes all of `bytes`; the failure's message is the system's text.
Status write_all(int fd, std::string_view bytes);

// Reads to the end. More than `max_bytes` fails with "the file is larger than
// N bytes"; a read error fails with the system's text.
Result<std::string> read_all(int fd, std::size_t max_bytes = static_cast<std::size_t>(-1));

// The whole of a regular file. A folder or a FIFO (which would block) fails
// with "not a regular file"; a missing file with the system's text.
Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      std::size_t max_bytes = static_cast<std::size_t>(-1));

enum class SaveStep { create, protect, write, replace };

struct SaveOptions {
  mode_t mode = 0600;
  // The temporary file's name in the target's folder; empty gives
  // "." + the target's name + "." + 16 random hex digits + ".tmp".
  std::string temporary_name;
  // Turns a failed step and the system's text into the message returned;
  // unset gives "could not save <path>: <cause>".
  std::function<std::string(SaveStep, const std::string& cause)> describe;
  // Told when the folder could not be synced after the rename; the save has
  // still succeeded then, as the file already holds the new content.
  std::function<void(const std::string& cause)> on_folder_sync_failure;
  // Syncs the folder, open at the descriptor given, after the rename: 0 or
  // the errno value of the failure. Unset gives fsync; tests make it fail.
  std::function<int(int folder_fd)> sync_folder;
  // Non-empty: a file of this name in the target's folder takes the place of
  // the temporary file and is kept. Each save writes the new content into it
  // in place, syncs it and swaps it with the target in one step, so the spare
  // then holds the replaced content for the next save. No file is freed on
  // the way: on a disk, freeing the replaced file's blocks makes the
  // replacement's journal commit wait several milliseconds. A spare that is
  // not our own plain file (a link, another owner or mode, a mount) is
  // removed and made anew; while something that cannot be removed (a folder,
  // a mount) holds its name, each save goes through a fresh temporary file
  // instead. After a failed folder sync the spare is removed: it may still be
  // the target on the disk. Where the swap is not supported the spare is
  // renamed over the target as a temporary file would be.
  std::string spare_name;
};

// Writes `bytes` to a new temporary file (O_EXCL, O_NOFOLLOW, made exactly
// `mode`) in the target's folder, or to the spare, syncs it, renames it over
// `path` (swaps it with `path`, for the spare) and syncs the folder. A failure
// removes the temporary file (the spare) and leaves `path` as it was. A link
// at `path` is replaced, never written through.
Status save_atomically(const std::filesystem::path& path, std::string_view bytes,
                       const SaveOptions& options = {});

// Produces a file's content piece by piece through `write`, stopping with
// false as soon as a write returns false.
using ContentWriter = std::function<bool(const std::function<bool(std::string_view)>& write)>;
// The same save with the content written as it is produced, so a large file
// needs no buffer of its whole size.
Status save_atomically(const std::filesystem::path& path, const ContentWriter& content,
                       const SaveOptions& options = {});

}  // namespace velmora::file_io
