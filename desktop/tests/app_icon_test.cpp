// The icon compiled into the program: every size the theme has a folder for,
// each a PNG of exactly that size, and the scalable one an SVG; and the
// application's desktop entry installed beside it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app_icon.h"

namespace {

uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

TEST(AppIcon, EverySizeIsThereAndIsWhatItsFolderSays) {
  std::set<std::string> sizes;
  for (const auto& icon : korvantis::embedded_app_icons()) {
    SCOPED_TRACE(icon.size);
    sizes.insert(icon.size);
    if (icon.size == "scalable") {
      EXPECT_EQ(icon.extension, ".svg");
      const std::string text(icon.bytes.begin(), icon.bytes.end());
      EXPECT_EQ(text.rfind("<svg", 0), 0u);
      continue;
    }
    EXPECT_EQ(icon.extension, ".png");
    ASSERT_GT(icon.bytes.size(), 24u);
    EXPECT_EQ(std::string(icon.bytes.begin() + 1, icon.bytes.begin() + 4), "PNG");
    const std::string wxh = std::to_string(be32(&icon.bytes[16])) + "x" + std::to_string(be32(&icon.bytes[20]));
    EXPECT_EQ(wxh, icon.size);
  }
  // 256x256 is the one the sync folder's icon is taken from.
  EXPECT_EQ(sizes, (std::set<std::string>{"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256",
                                          "512x512", "scalable"}));
}

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// The entry that launchers, `gtk-launch Korvantis` and notification servers
// read: valid for desktop-file-validate, also for a program in a folder whose
// name needs quoting, and rewritten only when it would say something else.
TEST(ApplicationEntry, IsValidAndFollowsTheProgram) {
  char tmpl[] = "/tmp/korvantis-entry-XXXXXX";
  const std::filesystem::path root = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  const std::string entry = (root / "applications/Korvantis.desktop").string();

  bool written = false;
  const std::string program = (root / "my build 100%/Korvantis").string();
  ASSERT_FALSE(shell::facilities::install_application_entry(korvantis::application_entry(program), &written));
  EXPECT_TRUE(written);
  const std::string text = read_all(entry);
  EXPECT_NE(text.find("\nExec=\"" + (root / "my build 100%%/Korvantis").string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=korvantis\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStartupWMClass=Korvantis\n"), std::string::npos) << text;
  const std::string validate = "desktop-file-validate '" + entry + "' 2>&1";
  FILE* out = popen(validate.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string complaints;
  char buf[512];
  while (fgets(buf, sizeof buf, out) != nullptr) complaints += buf;
  EXPECT_EQ(pclose(out), 0) << complaints;
  EXPECT_EQ(complaints, "");

  ASSERT_FALSE(shell::facilities::install_application_entry(korvantis::application_entry(program), &written));
  EXPECT_FALSE(written) << "the same entry again is left as it is";
  ASSERT_FALSE(shell::facilities::install_application_entry(korvantis::application_entry("/opt/korvantis/Korvantis"),
                                                            &written));
  EXPECT_TRUE(written);
  EXPECT_NE(read_all(entry).find("\nExec=/opt/korvantis/Korvantis\n"), std::string::npos);

  unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(root);
}
