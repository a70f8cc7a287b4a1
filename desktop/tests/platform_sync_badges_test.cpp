// Sync badges on real extended attributes of the test file system.
#include "platform_sync/badges.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace ps = platform_sync;

namespace {

std::optional<std::string> attr(const fs::path& p, const char* name) {
  char buf[256];
  ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

class Badges : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvantis-badges-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "file with spaces.txt";
    std::ofstream(file_) << "x";
    if (::setxattr(file_.c_str(), "user.probe", "1", 1, 0) != 0) {
      GTEST_SKIP() << "this file system refuses user extended attributes";
    }
    ::removexattr(file_.c_str(), "user.probe");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, file_;
};

}  // namespace

TEST_F(Badges, StatusesAndTheirTags) {
  struct Step {
    std::string status;
    std::optional<std::string> stored;  // user.korvantis.status afterwards
    std::optional<std::string> tag;     // user.xdg.tags afterwards
    std::string read_back;
  } steps[] = {
      {"synced", "synced", "Green", "synced"},
      {"syncing", "syncing", "Blue", "syncing"},
      {"conflict", "conflict", "Red", "conflict"},
      // A state of the sync engine's own leaves the last tag in place.
      {"queued", "queued", "Red", "queued"},
      {" synced \n", " synced \n", "Red", "synced"},  // stored as given, read trimmed
      {"Synced", "Synced", "Red", "Synced"},          // compared exactly
      {"", "", "Red", "none"},
      {"none", std::nullopt, std::nullopt, "none"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("status '" + s.status + "'");
    ps::set_file_sync_badge(file_.string(), s.status);
    EXPECT_EQ(attr(file_, ps::kStatusAttribute), s.stored);
    EXPECT_EQ(attr(file_, ps::kTagsAttribute), s.tag);
    EXPECT_EQ(ps::get_file_sync_badge(file_.string()), s.read_back);
  }
}

TEST_F(Badges, MissingPathsAndBadInputChangeNothing) {
  const fs::path missing = dir_ / "gone.txt";
  ps::set_file_sync_badge(missing.string(), "synced");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(ps::get_file_sync_badge(missing.string()), "none");

  // A NUL ends the path early at the system boundary; it must not reach it.
  std::string with_nul = file_.string() + std::string("\0x", 2);
  ps::set_file_sync_badge(with_nul, "synced");
  EXPECT_EQ(attr(file_, ps::kStatusAttribute), std::nullopt);
  EXPECT_EQ(ps::get_file_sync_badge(with_nul), "none");

  ps::set_file_sync_badge(file_.string(), std::string("sy\0nc", 5));
  EXPECT_EQ(attr(file_, ps::kStatusAttribute), std::nullopt);

  // Only a tag, no status: nothing to report.
  ASSERT_EQ(::setxattr(file_.c_str(), ps::kTagsAttribute, "Green", 5, 0), 0);
  EXPECT_EQ(ps::get_file_sync_badge(file_.string()), "none");

  // Invalid UTF-8 in a stored status is replaced, not passed on raw.
  ASSERT_EQ(::setxattr(file_.c_str(), ps::kStatusAttribute, "ok\xFF", 3, 0), 0);
  EXPECT_EQ(ps::get_file_sync_badge(file_.string()), "ok\xEF\xBF\xBD");
}

TEST(BadgesWithoutXattrs, FileSystemThatRefusesThemIsQuiet) {
  // procfs takes no user attributes.
  ps::set_file_sync_badge("/proc/self/comm", "synced");
  EXPECT_EQ(ps::get_file_sync_badge("/proc/self/comm"), "none");
}

// A link inside the sync folder may point anywhere; marking it must never
// touch the file it points to. Linux keeps no user attributes on links, so
// such a link is quietly left unmarked.
TEST_F(Badges, LinkIsMarkedItselfOrNotAtAllNeverItsTarget) {
  fs::path target = dir_ / "outside.txt";
  std::ofstream(target) << "y";
  ASSERT_EQ(::setxattr(target.c_str(), ps::kStatusAttribute, "syncing", 7, 0), 0);
  fs::path link = dir_ / "link";
  fs::create_symlink(target, link);
  fs::path dangling = dir_ / "dangling";
  fs::create_symlink(dir_ / "nowhere", dangling);

  for (const char* status : {"synced", "conflict", "none"}) {
    SCOPED_TRACE(status);
    ps::set_file_sync_badge(link.string(), status);
    EXPECT_EQ(attr(target, ps::kStatusAttribute), "syncing");
    EXPECT_EQ(attr(target, ps::kTagsAttribute), std::nullopt);
    ps::set_file_sync_badge(dangling.string(), status);
  }
  EXPECT_EQ(ps::get_file_sync_badge(link.string()), "none");
  EXPECT_EQ(ps::get_file_sync_badge(dangling.string()), "none");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}
