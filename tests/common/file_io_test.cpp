#include "velmora/common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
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

}  // namespace
}  // namespace velmora::file_io
