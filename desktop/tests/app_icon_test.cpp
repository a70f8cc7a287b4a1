// The icon compiled into the program: every size the theme has a folder for,
// each a PNG of exactly that size, and the scalable one an SVG.
#include <cstdint>
#include <set>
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
