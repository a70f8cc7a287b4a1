/*
 * Checks how a path is handed to the desktop: a folder opens in the default application, another
 * item is shown selected in the file manager, and a path that leads nowhere is an error. The
 * fixture builds a small tree of files and links, and fake services record the URIs they receive.
 * Tests set the fakes up before the call and compare the records after it.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <shell/facilities/fakes.h>

#include "reveal.h"

namespace {

namespace fs = std::filesystem;
using namespace shell::facilities;

class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvantis-reveal-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "folder");
    std::ofstream(root / "folder/file.txt") << "x";
    // A name that looks like a command-line option must still be treated as a path.
    std::ofstream(root / "folder/-R") << "x";
    fs::create_directory_symlink(root / "folder", root / "link");
    fs::create_symlink(root / "gone", root / "dangling");
    services = {launcher, files};
  }
  void TearDown() override { fs::remove_all(root); }
  // Joins without escaping, which is enough for the plain names used here.
  std::string uri(const fs::path& p) const { return "file://" + p.string(); }

  fs::path root;
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<FakeFileManager> files = std::make_shared<FakeFileManager>();
  korvantis::RevealServices services;
};

TEST_F(Reveal, FoldersOpenAndOtherItemsAreShownSelected) {
  // An empty `opened` or `shown` means that service must not be called. The link case expects the
  // link's own URI, not that of its target.
  struct Case {
    fs::path path;
    std::string opened;  // folder handed to the default application
    std::string shown;   // item handed to the file manager
  } cases[] = {
      {root / "folder", uri(root / "folder"), ""},
      {root / "link", uri(root / "link"), ""},
      {root / "folder/file.txt", "", uri(root / "folder/file.txt")},
      {root / "folder/-R", "", uri(root / "folder/-R")},
  };
  for (const Case& c : cases) {
    // The fakes are shared by all the cases, so earlier records have to go first.
    launcher->launched.clear();
    files->shown.clear();
    auto r = korvantis::show_in_folder(c.path.string(), services);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(launcher->launched, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
    EXPECT_EQ(files->shown, c.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shown});
  }
}

TEST_F(Reveal, WithoutAFileManagerTheFolderOpens) {
  files->available = false;
  ASSERT_TRUE(korvantis::show_in_folder((root / "folder/file.txt").string(), services));
  // The fallback opens the parent: for folder/file.txt that is "folder", with no item selected.
  EXPECT_EQ(launcher->launched, std::vector<std::string>{uri(root / "folder")});
}

TEST_F(Reveal, MissingItemsAndLaunchFailuresAreErrors) {
  // The dangling link itself exists but its target does not, so existence is judged through the
  // link. The empty path gives the message with nothing after the colon.
  for (const std::string& p : {(root / "dangling").string(), (root / "nope").string(), std::string()}) {
    auto r = korvantis::show_in_folder(p, services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Path does not exist: " + p);
  }
  EXPECT_TRUE(launcher->launched.empty());
  launcher->failure = "No application is registered for folders";
  auto r = korvantis::show_in_folder((root / "folder").string(), services);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No application is registered for folders");
}

TEST_F(Reveal, RelativePathsFollowTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(root / "folder");
  auto r = korvantis::show_in_folder("-R", services);
  // Restored before any assertion, since a failing ASSERT returns at once and the working
  // directory belongs to the whole process.
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(files->shown, std::vector<std::string>{uri(root / "folder/-R")});
}

}  // namespace
