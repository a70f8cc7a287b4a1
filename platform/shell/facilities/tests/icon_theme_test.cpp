// Installing the application's icon into the user's icon theme: only what is
// missing, whole files, nothing written through a planted link.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "shell/facilities/icon_theme.h"

namespace fs = std::filesystem;
namespace fac = shell::facilities;

namespace {

// A file that is missing or cannot be opened reads as an empty string, so comparing with non-empty
// content also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class IconTheme : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in the buffer it is given, so the template has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "icon-theme-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // Only the path is built here. Each test creates the parts it needs beforehand, and
    // install_theme_icons has to make the remaining folders itself.
    theme_ = dir_ / "icons" / "hicolor";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The three contents differ, so the text of an installed file tells which icon it came from.
  const std::vector<unsigned char> small_{'p', 'n', 'g', '1', '6'}, big_{'p', 'n', 'g', '4', '8'}, svg_{'<', 's', '/', '>'};
  // The first field is the folder under the theme and the second the file's extension: with the
  // name "korvantis", the first entry ends up at 16x16/apps/korvantis.png.
  std::vector<fac::ThemeIcon> icons() const {
    return {{"16x16", ".png", small_}, {"48x48", ".png", big_}, {"scalable", ".svg", svg_}};
  }
  fs::path dir_, theme_;
};

}  // namespace

TEST_F(IconTheme, WritesWhatIsMissingAndKeepsWhatIsThere) {
  fs::create_directories(theme_ / "48x48" / "apps");
  std::ofstream(theme_ / "48x48" / "apps" / "korvantis.png") << "the user's own";

  // Starting at 99 makes sure the count is really set by the call.
  std::size_t written = 99;
  EXPECT_EQ(fac::install_theme_icons(theme_, "korvantis", icons(), &written), std::nullopt);
  EXPECT_EQ(written, 2u);  // the toolkit is told to look again only when something new is there
  EXPECT_EQ(slurp(theme_ / "16x16/apps/korvantis.png"), "png16");
  EXPECT_EQ(slurp(theme_ / "48x48/apps/korvantis.png"), "the user's own");
  EXPECT_EQ(slurp(theme_ / "scalable/apps/korvantis.svg"), "<s/>");
  struct stat st {};
  ASSERT_EQ(::stat((theme_ / "16x16/apps/korvantis.png").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: all may read, only
  // the owner may write.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& e : fs::recursive_directory_iterator(theme_)) {
    if (!e.is_regular_file()) continue;
    // Finished files end in ".png" or ".svg", four characters with the dot, so a longer extension
    // marks a leftover.
    EXPECT_LE(e.path().extension().string().size(), 4u) << "a temporary file was left: " << e.path();
  }
  // A second start finds everything in place and changes nothing.
  fs::remove(theme_ / "16x16/apps/korvantis.png");
  // This text differs from small_, so overwriting the file would show in the last check.
  std::ofstream(theme_ / "16x16/apps/korvantis.png") << "edited";
  EXPECT_EQ(fac::install_theme_icons(theme_, "korvantis", icons(), &written), std::nullopt);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(slurp(theme_ / "16x16/apps/korvantis.png"), "edited");
}

TEST_F(IconTheme, APlantedLinkIsNotWrittenThrough) {
  const fs::path outside = dir_ / "outside";
  std::ofstream(outside) << "keep";
  fs::create_directories(theme_ / "16x16" / "apps");
  fs::create_symlink(outside, theme_ / "16x16/apps/korvantis.png");
  // The target does not exist, and a check that follows links would take this icon for missing.
  // Writing through the link would then create dir_/nowhere.
  fs::create_symlink(dir_ / "nowhere", theme_ / "16x16/apps/dangling.png");
  // A link in the icon's place counts as something already there, so it is no error.
  EXPECT_EQ(fac::install_theme_icons(theme_, "korvantis", icons()), std::nullopt);
  EXPECT_EQ(fac::install_theme_icons(theme_, "dangling", icons()), std::nullopt);
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(IconTheme, AFolderThatCannotBeMadeIsReportedAndTheRestStillInstalled) {
  fs::create_directories(theme_);
  // With a regular file in this place, 16x16/apps cannot be created.
  std::ofstream(theme_ / "16x16") << "a file where a folder belongs";
  auto error = fac::install_theme_icons(theme_, "korvantis", icons());
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("16x16"), std::string::npos) << *error;
  // In icons() the 48x48 entry comes after the failing one, so its file proves that the loop went
  // on.
  EXPECT_EQ(slurp(theme_ / "48x48/apps/korvantis.png"), "png48");
}

TEST_F(IconTheme, TheUsersThemeFolderFollowsXdgDataHome) {
  const char* saved_data = getenv("XDG_DATA_HOME");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = saved_data ? saved_data : "";
  const std::string saved_home = getenv("HOME") ? getenv("HOME") : "/";
  setenv("HOME", "/home/ada", 1);
  struct Case {
    const char* data_home;
    const char* expected;
  } cases[] = {
      {"/data", "/data/icons/hicolor"},
      {"relative/data", "/home/ada/.local/share/icons/hicolor"},
      {"", "/home/ada/.local/share/icons/hicolor"},
  };
  // An absolute XDG_DATA_HOME is used as it is; a relative or empty one falls back to .local/share
  // under HOME.
  for (const auto& c : cases) {
    setenv("XDG_DATA_HOME", c.data_home, 1);
    EXPECT_EQ(fac::user_icon_theme_dir(), c.expected) << c.data_home;
  }
  // The pointer is only tested for null here, which tells a variable that was unset from one that
  // was set but empty.
  if (saved_data) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  setenv("HOME", saved_home.c_str(), 1);
}
