#include "velmora/common/file_io.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace velmora::file_io {
namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-file-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string contents(const fs::path& path) {
    auto text = read_regular_file(path);
    return text ? *text : "<" + text.error() + ">";
  }
  fs::path dir_;
};

TEST_F(FileIo, WritesAndReadsLargeTextWhole) {
  std::string big(300000, 'x');
  big[12345] = 'y';
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe takes far less than this at once: the writer must loop.
  ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096) >= 0, true);
  std::string got;
  std::thread reader([&] {
    auto text = read_all(fds[0]);
    if (text) got = *text;
  });
  EXPECT_TRUE(write_all(fds[1], big).ok());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, big);
}

TEST_F(FileIo, ReadsRefuseFoldersAndCapTheSize) {
  ASSERT_TRUE(save_atomically(dir_ / "f", "12345").ok());
  EXPECT_EQ(contents(dir_ / "f"), "12345");
  EXPECT_EQ(read_regular_file(dir_ / "f", 4).error(), "the file is larger than 4 bytes");
  EXPECT_TRUE(read_regular_file(dir_ / "f", 5).ok());
  EXPECT_EQ(read_regular_file(dir_).error(), "not a regular file");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(dir_ / "fifo").error(), "not a regular file");  // and does not block
  EXPECT_FALSE(read_regular_file(dir_ / "missing").ok());
}

TEST_F(FileIo, SaveIsOwnerOnlyAndReplacesWhatWasThere) {
  const mode_t old_mask = ::umask(0);
  auto saved = save_atomically(dir_ / "state.json", "one");
  ::umask(old_mask);
  ASSERT_TRUE(saved.ok()) << saved.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(save_atomically(dir_ / "state.json", "two", SaveOptions{.mode = 0644}).ok());
  EXPECT_EQ(contents(dir_ / "state.json"), "two");
  ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing but the file itself is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileIo, SaveReplacesAPlantedLinkAndLeavesItsTargetAlone) {
  const fs::path target = dir_ / "elsewhere";
  ASSERT_TRUE(save_atomically(target, "precious").ok());
  fs::create_symlink(target, dir_ / "desktop.json");
  fs::create_symlink(dir_ / "dangling-target", dir_ / "marker");

  ASSERT_TRUE(save_atomically(dir_ / "desktop.json", "new").ok());
  ASSERT_TRUE(save_atomically(dir_ / "marker", "new").ok());
  EXPECT_EQ(contents(target), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "dangling-target"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "desktop.json"));
  EXPECT_EQ(contents(dir_ / "desktop.json"), "new");
}

TEST_F(FileIo, FailedSaveNamesTheStepAndLeavesNoTemporary) {
  ASSERT_TRUE(save_atomically(dir_ / "kept", "old").ok());
  // A temporary name already taken (here by a link) is never written through.
  fs::create_symlink(dir_ / "victim", dir_ / "taken.tmp");
  SaveOptions options;
  options.temporary_name = "taken.tmp";
  options.describe = [](SaveStep step, const std::string& cause) {
    return std::to_string(static_cast<int>(step)) + ":" + cause;
  };
  auto saved = save_atomically(dir_ / "kept", "new", options);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "0:" + errno_text(EEXIST));
  EXPECT_FALSE(fs::exists(dir_ / "victim"));

  // Renaming over a non-empty folder fails at the replace step.
  fs::create_directories(dir_ / "folder" / "inside");
  options.temporary_name.clear();
  saved = save_atomically(dir_ / "folder", "new", options);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().substr(0, 2), "3:");
  EXPECT_EQ(contents(dir_ / "kept"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);  // kept, link, folder
}

TEST_F(FileIo, StreamedSaveWritesEveryPieceOrNothing) {
  const ContentWriter pieces = [](const std::function<bool(std::string_view)>& write) {
    return write("one ") && write("") && write("two");
  };
  ASSERT_TRUE(save_atomically(dir_ / "state.json", pieces).ok());
  EXPECT_EQ(contents(dir_ / "state.json"), "one two");

  // A producer that stops fails at the write step and leaves the old file.
  const ContentWriter stops = [](const std::function<bool(std::string_view)>& write) {
    return write("partial") && false;
  };
  SaveOptions options;
  options.describe = [](SaveStep step, const std::string&) { return std::to_string(static_cast<int>(step)); };
  auto saved = save_atomically(dir_ / "state.json", stops, options);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "2");
  EXPECT_EQ(contents(dir_ / "state.json"), "one two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileIo, SaveThroughASpareSwapsFilesAndNeverWritesThroughALink) {
  SaveOptions options;
  options.spare_name = ".state.spare";
  const fs::path target = dir_ / "state.json", spare = dir_ / ".state.spare";
  const mode_t old_mask = ::umask(0);
  const bool first = save_atomically(target, "first", options).ok();
  const bool second = save_atomically(target, "second, longer", options).ok();
  ::umask(old_mask);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(contents(target), "second, longer");
  EXPECT_EQ(contents(spare), "first");  // the replaced file, kept for the next save
  // Written over in place: a shorter content leaves nothing of the longer one.
  ASSERT_TRUE(save_atomically(target, "3", options).ok());
  EXPECT_EQ(contents(target), "3");
  EXPECT_EQ(contents(spare), "second, longer");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link, a second name or a wider mode at the spare's name: that file is
  // left alone and a new spare made.
  const fs::path victim = dir_ / "victim";
  ASSERT_TRUE(save_atomically(victim, "precious").ok());
  const auto planted = [&](const std::function<void()>& plant, const std::string& text) {
    fs::remove(spare);
    plant();
    auto saved = save_atomically(target, text, options);
    EXPECT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(contents(target), text);
    EXPECT_EQ(contents(victim), "precious");
  };
  planted([&] { fs::create_symlink(victim, spare); }, "after a link");
  planted([&] { fs::create_hard_link(victim, spare); }, "after a second name");
  planted([&] { ASSERT_TRUE(save_atomically(spare, "wide", SaveOptions{.mode = 0644}).ok()); }, "after wide");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A folder in the target's place is never swapped away: the save fails at
  // the replace step and leaves no spare.
  fs::create_directories(dir_ / "folder" / "inside");
  options.describe = [](SaveStep step, const std::string&) { return std::to_string(static_cast<int>(step)); };
  auto refused = save_atomically(dir_ / "folder", "new", options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "3");
  EXPECT_TRUE(fs::exists(dir_ / "folder" / "inside"));
  EXPECT_FALSE(fs::exists(spare));
}

TEST_F(FileIo, AnEntryAtTheSparesNameThatCannotBeRemovedNeverBlocksASave) {
  SaveOptions options;
  options.spare_name = ".state.spare";
  const fs::path target = dir_ / "state.json", spare = dir_ / ".state.spare";
  const auto entries = [&] { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); };
  // unlink() refuses a folder, empty or not: each save then goes through a
  // fresh temporary file and leaves nothing but the target beside it.
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "an empty folder" : "a folder with a file in it");
    fs::create_directory(spare);
    if (!empty) std::ofstream(spare / "inside") << "kept";
    for (const std::string text : {"one", "two, longer", "3"}) {
      auto saved = save_atomically(target, text, options);
      ASSERT_TRUE(saved.ok()) << saved.error();
      EXPECT_EQ(contents(target), text);
    }
    EXPECT_TRUE(fs::is_directory(spare));
    EXPECT_EQ(entries(), 2);
    fs::remove_all(spare);
  }
  // Once the name is free the spare is made and kept again.
  ASSERT_TRUE(save_atomically(target, "four", options).ok());
  EXPECT_EQ(contents(spare), "3");
}

TEST_F(FileIo, AFailedFolderSyncNeverLetsTheNextSaveWriteTheReplacedFile) {
  SaveOptions options;
  options.spare_name = ".state.spare";
  const fs::path target = dir_ / "state.json", spare = dir_ / ".state.spare";
  ASSERT_TRUE(save_atomically(target, "first", options).ok());
  // The file that is the target now: after an unsynced swap the disk may
  // still hold it under the target's name.
  UniqueFd first(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(first.valid());

  std::string told;
  options.sync_folder = [](int) { return EIO; };
  options.on_folder_sync_failure = [&](const std::string& cause) { told = cause; };
  auto saved = save_atomically(target, "second", options);
  ASSERT_TRUE(saved.ok()) << saved.error();  // the new content is in place all the same
  EXPECT_EQ(told, errno_text(EIO));
  EXPECT_EQ(contents(target), "second");
  EXPECT_FALSE(fs::exists(spare));

  options.sync_folder = nullptr;
  ASSERT_TRUE(save_atomically(target, "third", options).ok());
  EXPECT_EQ(contents(target), "third");
  EXPECT_EQ(contents(spare), "second");
  auto old = read_all(first.get());
  EXPECT_EQ(old ? *old : old.error(), "first");
}

// Runs `body` in a child process with `source` bound over `onto` in a mount
// namespace of its own (inside a user namespace of its own when not root), so
// the mount goes with the child. Gives the text `body` returned, or nullopt
// and why not when this system permits no such mount.
std::optional<std::string> with_file_bound(const fs::path& source, const fs::path& onto,
                                           const std::function<std::string()>& body, std::string& why_not) {
  int out[2];
  if (::pipe(out) != 0) return "<no pipe>";
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const auto finish = [&](int code, const std::string& text) {
      (void)write_all(out[1], text);
      ::_exit(code);
    };
    const auto map = [](const char* file, const std::string& text) {
      UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
      return fd.valid() && write_all(fd.get(), text).ok();
    };
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) finish(77, "unshare: " + errno_text(errno));
      // The same ids inside, so the files made outside stay ours.
      if (!map("/proc/self/setgroups", "deny") ||
          !map("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
          !map("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        finish(77, "the user namespace's id maps could not be written");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      finish(77, "mount --make-rprivate /: " + errno_text(errno));
    if (::mount(source.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0)
      finish(77, "mount --bind: " + errno_text(errno));
    finish(0, body());
  }
  ::close(out[1]);
  auto text = read_all(out[0]);
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "<the child failed>";
  if (WEXITSTATUS(status) == 77) {
    why_not = text ? *text : text.error();
    return std::nullopt;
  }
  return text ? *text : text.error();
}

TEST_F(FileIo, ASpareWithAFileMountedOnItIsNeverWrittenThrough) {
  const fs::path target = dir_ / "state.json", spare = dir_ / ".state.spare", victim = dir_ / "victim";
  // Our own plain file of the spare's mode with one name: only the mount
  // tells it apart from a spare to reuse.
  ASSERT_TRUE(save_atomically(victim, "precious").ok());
  ASSERT_TRUE(save_atomically(spare, "").ok());
  std::string why_not;
  const auto seen = with_file_bound(
      victim, spare,
      [&] {
        SaveOptions options;
        options.spare_name = ".state.spare";
        std::string results;
        for (const std::string text : {"one", "two"}) {
          auto saved = save_atomically(target, text, options);
          results +=
              (saved ? "saved " : saved.error() + " ") + contents(target) + " " + contents(victim) + "\n";
        }
        return results;
      },
      why_not);
  if (!seen) GTEST_SKIP() << "mounting is not permitted here: " << why_not;
  EXPECT_EQ(*seen, "saved one precious\nsaved two precious\n");
}

}  // namespace
}  // namespace velmora::file_io
