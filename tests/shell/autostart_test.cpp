// Launch at login against a temporary configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "velmora/shell/autostart.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing six X's in place and returns null on failure, so the template
    // must be a writable array and the assertion stops the test before home_ is used.
    char tmpl[] = "/tmp/velmora-autostart-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    home_ = tmpl;
  }
  // remove_all also deletes the autostart folder and any entry a test created inside the temporary
  // home.
  void TearDown() override { fs::remove_all(home_); }
  // The default executable path contains a space, so every test that enables an entry also
  // exercises the quoting of the Exec line.
  Autostart make(fs::path exe = "/opt/Velmora App/bin/velmora") {
    // The fourth field is the configuration home, so entries go under home_/autostart instead of
    // the user's real folder.
    return Autostart({"org.quintarox.velmora", "Velmora", std::move(exe), home_});
  }
  // Reads the whole entry file as text; a missing file gives an empty string rather than failing.
  std::string read_entry(const Autostart& a) {
    std::ifstream in(a.entry_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path home_;
};

TEST_F(AutostartTest, OnAndOffReportWhatIsOnDisk) {
  Autostart a = make();
  // The entry path is the configuration home, then "autostart", then the identifier with
  // ".desktop" appended.
  EXPECT_EQ(a.entry_path(), home_ / "autostart" / "org.quintarox.velmora.desktop");
  EXPECT_FALSE(get_autostart(a));
  EXPECT_TRUE(set_autostart(a, true));
  EXPECT_TRUE(fs::exists(a.entry_path()));
  // The full entry text is streamed on failure so a quoting mismatch can be read directly.
  EXPECT_NE(read_entry(a).find("Exec=\"/opt/Velmora App/bin/velmora\"\n"), std::string::npos)
      << read_entry(a);
  // set_autostart answers with the state left on disk, so a second enable still replies true and a
  // second disable below still replies false.
  EXPECT_TRUE(set_autostart(a, true)) << "enabling twice keeps it on";
  EXPECT_FALSE(set_autostart(a, false));
  EXPECT_FALSE(fs::exists(a.entry_path()));
  EXPECT_FALSE(set_autostart(a, false)) << "disabling an absent entry is no error";
}

TEST_F(AutostartTest, EntriesThatWouldNotStartThisProgramCountAsOff) {
  Autostart a = make();
  ASSERT_TRUE(a.enable().ok());
  std::string original = read_entry(a);
  // The temporary ofstream truncates, writes and closes before the statement ends, so the
  // get_autostart call after it reads the new text.
  auto rewrite = [&](const std::string& text) { std::ofstream(a.entry_path(), std::ios::trunc) << text; };
  // Each rewrite keeps a readable file but changes one thing: Hidden=true, the desktop-specific
  // enabled=false key, an Exec pointing elsewhere, or the right Exec outside the [Desktop Entry]
  // group; each must read as off.
  rewrite(original + "Hidden=true\n");
  EXPECT_FALSE(get_autostart(a));
  rewrite(original + "X-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(get_autostart(a));
  rewrite("[Desktop Entry]\nType=Application\nExec=\"/somewhere/else/velmora\"\n");
  EXPECT_FALSE(get_autostart(a));
  rewrite("[Other Group]\nExec=\"/opt/Velmora App/bin/velmora\"\n");
  EXPECT_FALSE(get_autostart(a));
  // Writing back the text enable() produced reads as on again, so the earlier falses come from the
  // edits and not from the rewriting itself.
  rewrite(original);
  EXPECT_TRUE(get_autostart(a));
}

TEST_F(AutostartTest, AnUnwritableFolderRepliesFalseWithoutError) {
  if (geteuid() == 0) {
    // Root ignores folder modes; a file where the folder should be blocks it instead.
    std::ofstream(home_ / "autostart") << "not a folder";
  } else {
    fs::create_directories(home_ / "autostart");
    // Read and execute without write lets the folder be listed but not written to, so creating the
    // entry inside it fails for a non-root user.
    fs::permissions(home_ / "autostart", fs::perms::owner_read | fs::perms::owner_exec);
  }
  Autostart a = make();
  // A failed write is reported as the resulting state, false, and the status is not surfaced as an
  // error.
  EXPECT_FALSE(set_autostart(a, true));
  EXPECT_FALSE(get_autostart(a));
}

TEST(AutostartExec, QuotesPathsByTheDesktopEntryRules) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/velmora", R"("/usr/bin/velmora")"},
      {"/opt/My Apps/velmora", R"("/opt/My Apps/velmora")"},
      {"/opt/a\"b/$HOME/`x`", R"("/opt/a\\"b/\\$HOME/\\`x\\`")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/100%/velmora", R"("/opt/100%%/velmora")"},
  };
  for (const auto& c : cases) {
    auto line = Autostart::exec_line(c.path);
    ASSERT_TRUE(line.ok()) << c.path;
    EXPECT_EQ(*line, c.exec) << c.path;
  }
  // Relative paths and paths containing a newline are refused rather than quoted.
  EXPECT_FALSE(Autostart::exec_line("relative/velmora").ok());
  EXPECT_FALSE(Autostart::exec_line("/opt/new\nline").ok());
}

TEST(AutostartConfigHome, FollowsXdgConfigHomeThenHome) {
  // The previous values are copied into strings before any setenv, because later setenv calls may
  // invalidate the pointers getenv returned.
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  // An empty configuration home makes entry_path consult the environment on every call, which is
  // why the same object gives different paths after each setenv.
  Autostart a({"id", "Velmora", "/usr/bin/velmora", {}});
  setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(a.entry_path(), fs::path("/xdg/config/autostart/id.desktop"));
  // A relative XDG_CONFIG_HOME is ignored and the fallback is HOME/.config, the same as when the
  // variable is unset.
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(a.entry_path(), fs::path("/home/u/.config/autostart/id.desktop"));
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(a.entry_path(), fs::path("/home/u/.config/autostart/id.desktop"));
  // Restores both variables, or unsets those that were absent, so later tests in the process see
  // the original environment.
  old_xdg ? setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  old_home ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace velmora::shell
