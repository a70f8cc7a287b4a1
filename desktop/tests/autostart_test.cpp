/*
 * Tests switching start at login on and off through the desktop entry that it writes, rewrites or
 * removes. The fixture gives each test its own folder, points XDG_CONFIG_HOME at it and supplies
 * the program paths, so the user's real entry is not touched. The tests then read the resulting
 * file back line by line.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "autostart.h"

namespace {

namespace fs = std::filesystem;

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/korvantis-login-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    fs::create_directories(root / "bin dir");
    // The space in the folder name makes the expected Exec value a quoted one.
    std::ofstream(root / "bin dir/korvantis") << "#!/bin/sh\n";
    paths.running_executable = [this]() -> korvantis::Result<std::string> { return (root / "bin dir/korvantis").string(); };
    // Names a file that does not exist, so the running executable is used unless a test changes
    // this.
    paths.installed_program = (root / "not-installed").string();
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root);
  }
  fs::path entry() const { return root / "config/autostart/Korvantis.desktop"; }
  std::string line_of(const std::string& key) const {
    std::ifstream in(entry());
    std::string line;
    while (std::getline(in, line)) {
      // Matches only at the start of a line, so "Exec" does not find "TryExec=". A missing file or
      // key gives an empty string.
      if (line.rfind(key + "=", 0) == 0) return line;
    }
    return "";
  }
  std::string exec_line() const { return line_of("Exec"); }
  fs::path root;
  korvantis::AutostartPaths paths;
};

TEST_F(Autostart, EnablingRewritesTheEntryWithTheLatestChoice) {
  auto on = korvantis::update_autostart(paths, true, true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on.value(), true);
  EXPECT_EQ(exec_line(), "Exec=\"" + (root / "bin dir/korvantis").string() + "\" --minimized");
  EXPECT_EQ(line_of("Icon"), "Icon=korvantis") << "the entry shows the application's icon";
  // Enabling again replaces the entry, so the --minimized of the first call must be gone.
  ASSERT_TRUE(korvantis::update_autostart(paths, true, false));
  EXPECT_EQ(exec_line(), "Exec=\"" + (root / "bin dir/korvantis").string() + "\"");
  EXPECT_EQ(korvantis::is_autostart_enabled(paths).value(), true);
  EXPECT_EQ(korvantis::update_autostart(paths, false, false).value(), false);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(korvantis::update_autostart(paths, false, true).value(), false);  // nothing to remove
}

TEST_F(Autostart, AnInstalledProgramWinsOverTheRunningOne) {
  std::ofstream(root / "installed") << "x";
  paths.installed_program = (root / "installed").string();
  ASSERT_TRUE(korvantis::update_autostart(paths, true, false));
  // This path has no space, so it stands without quotes.
  EXPECT_EQ(exec_line(), "Exec=" + (root / "installed").string());
}

// The state is read from the file's existence; its content is not parsed.
TEST_F(Autostart, AnyFileOfTheEntrysNameCountsAsOn) {
  fs::create_directories(entry().parent_path());
  std::ofstream(entry()) << "not even a desktop entry";
  EXPECT_EQ(korvantis::is_autostart_enabled(paths).value(), true);
}

TEST_F(Autostart, ProgramPathFailuresAreAnsweredAndNothingIsWritten) {
  struct Case {
    korvantis::Result<std::string> exe;
    std::string error;
  } cases[] = {
      {korvantis::err("No such file or directory"), "No such file or directory"},
      {std::string("/no/such/korvantis"), "app path doesn't exist: /no/such/korvantis"},
  };
  for (const Case& c : cases) {
    paths.running_executable = [&c] { return c.exe; };
    auto r = korvantis::update_autostart(paths, true, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(entry()));
  paths.running_executable = [] { return korvantis::Result<std::string>(korvantis::err("gone")); };
  // Asking for the state also needs the program path, and a failure there is reported instead of
  // being answered as off.
  EXPECT_EQ(korvantis::is_autostart_enabled(paths).error(), "gone");
}

}  // namespace
