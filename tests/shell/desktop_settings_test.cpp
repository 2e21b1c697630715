/*
 * Checks how the state folder is chosen from environment variables, and how the keep_awake flag is
 * read from and written to desktop.json inside it. Tests set variables with ScopedEnv, which
 * restores them at scope end, and write files inside a TempDir before each call.
 */
#include <gtest/gtest.h>

#include "shell_test_support.hpp"
#include "velmora/shell/desktop_settings.hpp"

namespace velmora::shell {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A nullopt member leaves that variable unset for the row, while an empty string sets it to empty,
// and the two give different results.
struct StateDirCase {
  const char* name;
  std::optional<std::string> fenwhist, xdg_config, home;
  std::string expected;
};

// FENWHIST_STATE_DIR wins and is taken verbatim, even when relative or empty. XDG_CONFIG_HOME
// counts only when it is absolute, non-empty and UTF-8. Then comes HOME, and last
// ./.config/velmora.
TEST(StateDir, FollowsTheVariablesInOrder) {
  const std::string bad_utf8 = "/x\xff";
  const StateDirCase cases[] = {
      {"override wins", "/s/state", "/a", "/h", "/s/state"},
      {"override verbatim, relative", "rel/dir", std::nullopt, "/h", "rel/dir"},
      {"empty override is the current folder", "", "/a", "/h", ""},
      {"XDG config home", std::nullopt, "/c/conf", "/h", "/c/conf/velmora"},
      {"relative XDG config home is ignored", std::nullopt, "conf", "/h", "/h/.config/velmora"},
      {"empty XDG config home is ignored", std::nullopt, "", "/h", "/h/.config/velmora"},
      {"home", std::nullopt, std::nullopt, "/h", "/h/.config/velmora"},
      {"no home", std::nullopt, std::nullopt, std::nullopt, "./.config/velmora"},
      {"non-UTF-8 override counts as unset", bad_utf8, std::nullopt, "/h", "/h/.config/velmora"},
      {"non-UTF-8 XDG config home counts as unset", std::nullopt, bad_utf8, "/h", "/h/.config/velmora"},
  };
  for (const auto& c : cases) {
    // APPDATA is set on every row yet appears in no expected value, so it must have no effect on
    // the result.
    ScopedEnv f("FENWHIST_STATE_DIR", c.fenwhist), x("XDG_CONFIG_HOME", c.xdg_config), h("HOME", c.home),
        a("APPDATA", "/appdata/is/not/used/here");
    EXPECT_EQ(resolve_state_dir().string(), c.expected) << c.name;
  }
}

TEST(StateDir, IsNeverCreatedAndAnEmptyOneMakesPathsRelative) {
  TempDir tmp;
  const auto dir = tmp.path() / "not-yet";
  ScopedEnv f("FENWHIST_STATE_DIR", dir.string());
  EXPECT_EQ(resolve_state_dir(), dir);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(desktop_settings_path(""), std::filesystem::path("desktop.json"));
}

// Only a top-level keep_awake member equal to the literal true turns the setting on. The object
// plus 127 nested arrays still parses, but one level deeper is rejected.
TEST(KeepAwakeSetting, OnlyABooleanTrueMemberTurnsItOn) {
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {R"({"keep_awake":true})", true},
      {"{\"keep_awake\":true}\n", true},
      {" \t{\"keep_awake\" : true}\r\n ", true},
      {R"({"keep_awake":true,"other":1})", true},
      {R"({"keep_awake":false})", false},
      {R"({"keep_awake":"true"})", false},
      {R"({"keep_awake":1})", false},
      {R"({"keep_awake":null})", false},
      {R"({"keep_awake":true} x)", false},
      {R"({"keep_awake":true}{})", false},
      {R"({"keep_awake":false,"keep_awake":true})", false},  // duplicate keys are malformed
      {R"([{"keep_awake":true}])", false},
      {R"({"nested":{"keep_awake":true}})", false},
      {R"(true)", false},
      {"{\"keep_awake\":true,\"n\":\"\xff\"}", false},  // not UTF-8
      {R"({"keep_awake":tru)", false},
      {"", false},
      {R"({"keep_awake":true,"d":)" + std::string(127, '[') + std::string(127, ']') + "}", true},
      {R"({"keep_awake":true,"d":)" + std::string(128, '[') + std::string(128, ']') + "}",
       false},  // nesting limit
  };
  TempDir tmp;
  for (const auto& c : cases) {
    // Each row overwrites the same file, so every read sees only that row's text.
    test::write_file(tmp.path() / "desktop.json", c.text);
    EXPECT_EQ(read_keep_awake_setting(tmp.path()), c.expected) << c.text;
  }
}

// Neither a missing file nor a folder at its path turns the setting on, and reading never creates
// the file.
TEST(KeepAwakeSetting, MissingOrUnreadableFileIsOffAndLeftAlone) {
  TempDir tmp;
  EXPECT_FALSE(read_keep_awake_setting(tmp.path()));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "desktop.json"));
  std::filesystem::create_directory(tmp.path() / "desktop.json");  // a folder cannot be read as the file
  EXPECT_FALSE(read_keep_awake_setting(tmp.path()));
  // The no-argument form finds the folder through FENWHIST_STATE_DIR.
  ScopedEnv f("FENWHIST_STATE_DIR", tmp.path().string());
  EXPECT_FALSE(read_keep_awake_setting());
}

TEST(KeepAwakeSetting, WriteReplacesTheWholeFileWithOneOfTwoTexts) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b";  // missing parents are created
  ASSERT_TRUE(write_keep_awake_setting(dir, true));
  EXPECT_EQ(test::read_file(dir / "desktop.json"), R"({"keep_awake":true})");
  // The longer prior text checks that the next write truncates the file rather than leaving an old
  // tail after the new text.
  test::write_file(dir / "desktop.json",
                   R"({"keep_awake":true,"other":1,"padding":"a long tail to truncate"})");
  ASSERT_TRUE(write_keep_awake_setting(dir, false));
  EXPECT_EQ(test::read_file(dir / "desktop.json"), R"({"keep_awake":false})");
}

TEST(KeepAwakeSetting, WriteFailureIsReportedButHarmless) {
  TempDir tmp;
  test::write_file(tmp.path() / "file", "x");
  // A regular file sits where a parent folder must be created, so the write reports false instead
  // of throwing.
  EXPECT_FALSE(write_keep_awake_setting(tmp.path() / "file" / "state", true));
}

TEST(KeepAwakeSetting, WriteNeverGoesThroughALinkPlantedAtTheFile) {
  TempDir tmp;
  const auto settings = tmp.path() / "desktop.json";
  test::write_file(tmp.path() / "victim", "precious");
  // One target exists and must keep its text, and the other is missing and must not be created.
  // Each time, the link itself is replaced by a regular file holding the new text.
  for (const auto& target : {tmp.path() / "victim", tmp.path() / "created-by-link"}) {
    std::filesystem::remove(settings);
    std::filesystem::create_symlink(target, settings);
    ASSERT_TRUE(write_keep_awake_setting(tmp.path(), true));
    EXPECT_FALSE(std::filesystem::is_symlink(settings));
    EXPECT_EQ(test::read_file(settings), R"({"keep_awake":true})");
  }
  EXPECT_EQ(test::read_file(tmp.path() / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "created-by-link"));
}

}  // namespace
}  // namespace velmora::shell
