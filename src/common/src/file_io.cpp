#include "velmora/common/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "velmora/common/encoding.hpp"

namespace velmora::file_io {
namespace {

Result<std::string> random_suffix() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    got += static_cast<std::size_t>(n);
  }
  return to_hex(std::span<const std::uint8_t>(bytes));
}

// ".<target's name>.<16 random hex digits>.tmp", beside the target.
Result<std::filesystem::path> fresh_temporary(const std::filesystem::path& dir,
                                              const std::filesystem::path& path) {
  auto suffix = random_suffix();
  if (!suffix) return fail(suffix.error());
  return dir / ("." + path.filename().string() + "." + *suffix + ".tmp");
}

// The spare opened for writing in place when it is our own plain file of
// `mode` with no other name and no mount over it; otherwise whatever bears its
// name is removed if it can be (never written through) and -1 returned, so a
// new one is made.
int open_spare(const std::filesystem::path& spare, mode_t mode) {
  // O_NONBLOCK: a FIFO planted at the name must not block the open.
  const int fd = ::open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct statx st {};
    // A file bound over the name passes every other check but writes through
    // to wherever it came from; a kernel that cannot tell counts as a mount.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID, &st) == 0 &&
        S_ISREG(st.stx_mode) && st.stx_nlink == 1 && st.stx_uid == ::geteuid() &&
        (st.stx_mode & 07777) == mode && (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
      return fd;
    ::close(fd);
  } else if (errno == ENOENT) {
    return -1;
  }
  ::unlink(spare.c_str());
  return -1;
}

// Puts `from` in place of `path` and `path`'s file at `from`, when `path` is
// a plain file and the file system can swap names; else renames `from` over
// `path`. Nothing is freed by a swap.
int swap_or_rename(const std::filesystem::path& from, const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
    return 0;
  return ::rename(from.c_str(), path.c_str());
}

// 0, or the errno value of what kept `dir` from being synced.
int sync_folder(const std::filesystem::path& dir, const SaveOptions& options) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (options.sync_folder) return options.sync_folder(fd.get());
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

std::string errno_text(int err) { return std::system_category().message(err); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return text;
    if (static_cast<std::size_t>(n) > max_bytes - text.size())
      return fail("the file is larger than " + std::to_string(max_bytes) + " bytes");
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return read_all(file.get(), max_bytes);
}

Status save_atomically(const std::filesystem::path& path, std::string_view bytes,
                       const SaveOptions& options) {
  return save_atomically(
      path, [bytes](const std::function<bool(std::string_view)>& write) { return write(bytes); }, options);
}

Status save_atomically(const std::filesystem::path& path, const ContentWriter& content,
                       const SaveOptions& options) {
  const auto describe = [&](SaveStep step, const std::string& cause) {
    return options.describe ? options.describe(step, cause)
                            : "could not save " + path.string() + ": " + cause;
  };
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  bool spare = !options.spare_name.empty();
  std::filesystem::path temp;
  if (spare || !options.temporary_name.empty()) {
    temp = dir / (spare ? options.spare_name : options.temporary_name);
  } else {
    auto fresh = fresh_temporary(dir, path);
    if (!fresh) return fail(describe(SaveStep::create, fresh.error()));
    temp = std::move(*fresh);
  }
  const auto create = [](const std::filesystem::path& name) {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  };

  UniqueFd fd(spare ? open_spare(temp, options.mode) : -1);
  const bool reused = fd.valid();
  if (!reused) {
    int created = create(temp);
    if (created < 0 && errno == EEXIST && spare) {
      // Something we may not remove holds the spare's name (a folder, a
      // mount): this save goes through a fresh temporary file instead.
      auto fresh = fresh_temporary(dir, path);
      if (!fresh) return fail(describe(SaveStep::create, fresh.error()));
      temp = std::move(*fresh);
      spare = false;
      created = create(temp);
    }
    if (created < 0) return fail(describe(SaveStep::create, errno_text(errno)));
    fd = UniqueFd(created);
  }
  // From here on a failure removes the temporary file: nothing else would.
  const auto abandon = [&](SaveStep step, const std::string& cause) {
    fd.close();
    ::unlink(temp.c_str());
    return fail(describe(step, cause));
  };
  // The umask may only narrow the mode; make it exactly what was asked. A
  // reused spare has it already.
  if (!reused && ::fchmod(fd.get(), options.mode) != 0) return abandon(SaveStep::protect, errno_text(errno));
  std::string write_error;
  off_t length = 0;
  const auto write = [&](std::string_view bytes) {
    auto written = write_all(fd.get(), bytes);
    if (!written) write_error = written.error();
    length += static_cast<off_t>(bytes.size());
    return written.ok();
  };
  if (!content(write)) return abandon(SaveStep::write, write_error);
  // A reused spare was overwritten from its start: cut what is left of its
  // older, longer content.
  if (reused && ::ftruncate(fd.get(), length) != 0) return abandon(SaveStep::write, errno_text(errno));
  if (::fsync(fd.get()) != 0) return abandon(SaveStep::write, errno_text(errno));
  if (const int err = fd.close()) return abandon(SaveStep::write, errno_text(err));
  if ((spare ? swap_or_rename(temp, path) : ::rename(temp.c_str(), path.c_str())) != 0)
    return abandon(SaveStep::replace, errno_text(errno));

  const int sync_error = sync_folder(dir, options);
  if (sync_error != 0) {
    // The swap may not have reached the disk, where the spare is then still
    // the target: writing it in place could tear the target on a crash. The
    // next save makes a new spare.
    if (spare) ::unlink(temp.c_str());
    if (options.on_folder_sync_failure) options.on_folder_sync_failure(errno_text(sync_error));
  }
  return success();
}

}  // namespace velmora::file_io
