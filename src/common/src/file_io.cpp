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

// The spare opened for writing in place when it is our own plain file of
// `mode` with no other name; otherwise whatever bears its name is removed
// (never written through) and -1 returned, so a new one is made.
int open_spare(const std::filesystem::path& spare, mode_t mode) {
  // O_NONBLOCK: a FIFO planted at the name must not block the open.
  const int fd = ::open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) == mode)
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
  const bool spare = !options.spare_name.empty();
  std::string name = spare ? options.spare_name : options.temporary_name;
  if (name.empty()) {
    auto suffix = random_suffix();
    if (!suffix) return fail(describe(SaveStep::create, suffix.error()));
    name = "." + path.filename().string() + "." + *suffix + ".tmp";
  }
  const std::filesystem::path temp = dir / name;

  UniqueFd fd(spare ? open_spare(temp, options.mode) : -1);
  const bool reused = fd.valid();
  if (!reused) {
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(describe(SaveStep::create, errno_text(errno)));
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

  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if ((dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) && options.on_folder_sync_failure)
    options.on_folder_sync_failure(errno_text(errno));
  return success();
}

}  // namespace velmora::file_io
