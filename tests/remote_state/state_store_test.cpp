// The remote.json store on a real file system: modes, temporary files, error
// texts, and whole-file replacement under a process killed mid-save.
#include "velmora/remote_state/state_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "remote_test_support.hpp"
#include "test_seed.hpp"

namespace velmora::remote {
namespace {

using testing::TempDir;

// Each device name is 2000 copies of one letter, chosen from `n` rather than from `i`. So
// `state_with_devices(3)` uses 'd' and `state_with_devices(5)` uses 'f', and states of different
// sizes differ in their text as well as their count.
PersistedRemoteState state_with_devices(int n) {
  PersistedRemoteState s;
  s.desktop_id = "desktop";
  for (int i = 0; i < n; ++i) {
    PersistedDevice d;
    d.route_id = "route-" + std::to_string(i);
    d.name = std::string(2000, static_cast<char>('a' + n % 26));  // big enough to span several writes
    s.devices.push_back(d);
  }
  return s;
}

// Counts only entries whose name starts with ".remote-". `rfind(prefix, 0) == 0` is a prefix test,
// so names such as ".remote.json.….tmp" are not counted.
std::size_t count_temporaries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(".remote-", 0) == 0) ++n;
  return n;
}

// A missing file loads as success holding an empty optional, not as an error, and the save must
// create both missing folders on the way. After the save, the test checks three things: the file
// is owner read/write only, no ".remote-" temporary is left beside it, and the state loads back
// equal to what was saved.
TEST(FileStateStore, MissingFileIsNoStateAndSaveCreatesFolderAndFile) {
  TempDir dir;
  const auto path = dir.path() / "nested" / "deeper" / "remote.json";
  auto store = make_file_state_store(path);
  auto loaded = store->load_remote_state_file();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());

  const auto state = state_with_devices(2);
  ASSERT_TRUE(store->save_remote_state_file(state).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(count_temporaries(path.parent_path()), 0u);

  auto back = store->load_remote_state_file();
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, state);
}

TEST(FileStateStore, ModeIsOwnerOnlyEvenWithAPermissiveUmask) {
  TempDir dir;
  // With a zero umask, only the store itself can keep the mode at 0600. The old umask is restored
  // before any ASSERT, so an early return cannot leave the whole test process with umask 0.
  const mode_t old = ::umask(0);
  auto store = make_file_state_store(dir.path() / "remote.json");
  const bool saved = store->save_remote_state_file(state_with_devices(0)).ok();
  ::umask(old);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "remote.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A bare file name and "/" are both refused before anything is written. The later cases compare
// only the prefix of each error, because the rest of the text is the operating system's message.
TEST(FileStateStore, FailuresNameTheStepAndLeaveTheFileAlone) {
  TempDir dir;
  EXPECT_EQ(make_file_state_store("remote.json")->save_remote_state_file({}).error(),
            "Remote state path has no parent");
  EXPECT_EQ(make_file_state_store("/")->save_remote_state_file({}).error(),
            "Remote state path has no parent");

  // A file where the folder should be.
  std::ofstream(dir.path() / "blocker") << "x";
  // Creating "blocker/…" fails because a regular file already sits where the folder must go.
  auto blocked = make_file_state_store(dir.path() / "blocker" / "remote.json")->save_remote_state_file({});
  EXPECT_EQ(blocked.error().rfind("could not create Remote state directory: ", 0), 0u) << blocked.error();

  // A folder in place of remote.json: the rename fails, the temporary goes.
  std::filesystem::create_directories(dir.path() / "remote.json");
  auto store = make_file_state_store(dir.path() / "remote.json");
  // The rename onto a directory fails. The store must then remove its temporary and report the
  // replace step, and loading fails too, because remote.json is a folder.
  auto replaced = store->save_remote_state_file({});
  EXPECT_EQ(replaced.error().rfind("could not replace Remote state: ", 0), 0u) << replaced.error();
  EXPECT_EQ(count_temporaries(dir.path()), 0u);
  auto read = store->load_remote_state_file();
  EXPECT_EQ(read.error().rfind("could not read Remote state: ", 0), 0u) << read.error();
}

TEST(FileStateStore, UnsupportedVersionFailsAndTheFileStaysUnchanged) {
  TempDir dir;
  const auto path = dir.path() / "remote.json";
  // The load must refuse version 4 without rewriting or migrating the file, so the exact bytes are
  // read back afterwards.
  std::ofstream(path) << R"({"schema_version":4})";
  auto loaded = make_file_state_store(path)->load_remote_state_file();
  EXPECT_EQ(loaded.error(), "unsupported Remote state version 4");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"schema_version":4})");
}

// A folder at the spare's name cannot be removed: saves go through fresh
// temporary files then, and what a killed one left is cleared at the next
// process's first save.
TEST(FileStateStore, AFolderAtTheSparesNameNeitherBlocksSavesNorLeavesTemporaries) {
  TempDir dir;
  const auto path = dir.path() / "remote.json";
  std::filesystem::create_directories(dir.path() / ".remote.json.spare" / "inside");
  // Two leftovers in formats the store treats as its own, which must go. The three kept names each
  // miss by one detail: a 'g' where a hex digit belongs, another base name, and seventeen digits
  // instead of sixteen.
  const std::vector<std::string> left = {".remote.json.0123456789abcdef.tmp",
                                         ".remote-0123456789abcdef0123456789abcdef.tmp"};
  const std::vector<std::string> kept = {".remote.json.0123456789abcdeg.tmp",
                                         ".other.json.0123456789abcdef.tmp",
                                         ".remote.json.0123456789abcdef0.tmp"};
  for (const auto& name : left) std::ofstream(dir.path() / name) << "{";
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "keep";

  auto store = make_file_state_store(path);
  // Two saves in a row: the second save must also succeed while the folder still blocks the
  // spare's name.
  for (const auto& state : {state_with_devices(2), state_with_devices(1)}) {
    auto saved = store->save_remote_state_file(state);
    ASSERT_TRUE(saved.ok()) << saved.error();
    auto back = store->load_remote_state_file();
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(**back, state);
  }
  for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".remote.json.spare" / "inside"));
  // remote.json, the folder and the files that are not ours.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2 + 3);
}

// A child saves two alternating states in a loop and is killed at a random
// moment; the file must then load as one of them, whole.
TEST(FileStateStore, KilledMidSaveLeavesOldOrNewFileWhole) {
  TempDir dir;
  const auto path = dir.path() / "remote.json";
  const auto a = state_with_devices(3);
  const auto b = state_with_devices(5);
  // This first save of `a` ensures the file exists and is whole even if a child is killed before
  // its own first save.
  ASSERT_TRUE(make_file_state_store(path)->save_remote_state_file(a).ok());
  // The delays come from a seeded mt19937, so one seed always gives the same 200 delays, from 0 to
  // 3000 µs.
  std::mt19937 rng(test::test_seed());
  std::uniform_int_distribution<int> delay_us(0, 3000);
  constexpr int kRuns = 200;
  for (int run = 0; run < kRuns; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never returns into the test framework. It saves `b`, `a`, `b`, … forever until
    // SIGKILL ends it in the middle of some step.
    if (child == 0) {
      auto store = make_file_state_store(path);
      for (int i = 0;; ++i) (void)store->save_remote_state_file(i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Each run uses a fresh store, as a new process would. An error, an absent file or a mix of
    // the two states would all fail here.
    auto loaded = make_file_state_store(path)->load_remote_state_file();
    ASSERT_TRUE(loaded.ok()) << "run " << run << ": " << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    ASSERT_TRUE(**loaded == a || **loaded == b) << "run " << run;
  }
  // The next process's first save clears what killed saves left behind.
  std::ofstream(dir.path() / "unrelated.tmp") << "keep";
  // This save comes from a store no killed child ever used. It must remove every ".remote-"
  // leftover and leave "unrelated.tmp", which lacks that prefix, in place.
  ASSERT_TRUE(make_file_state_store(path)->save_remote_state_file(a).ok());
  EXPECT_EQ(count_temporaries(dir.path()), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "unrelated.tmp"));
}

}  // namespace
}  // namespace velmora::remote
