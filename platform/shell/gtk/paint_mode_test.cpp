/*
 * Checks GPU detection and the environment variables that follow from it against a temporary
 * folder standing in for /dev. The fixture empties that folder and unsets both variables around
 * each test, since the environment belongs to the whole process and would carry over from one test
 * to the next.
 */
#include "paint_mode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using shell::gtk::has_gpu_device;
using shell::gtk::paint_on_cpu_without_gpu;

class PaintModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dev_ = fs::temp_directory_path() / ("korvantis-paint-mode-" + std::to_string(::getpid()));
    fs::remove_all(dev_);
    fs::create_directories(dev_);
    // A variable inherited from the outer environment would count as the user's choice and stay
    // unchanged.
    clear();
  }
  void TearDown() override {
    fs::remove_all(dev_);
    clear();
  }
  static void clear() {
    for (const char* name : kSettings) unsetenv(name);
  }
  static constexpr const char* kSettings[] = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_DMABUF_RENDERER"};
  void make(const std::vector<std::string>& files) {
    for (const std::string& name : files) {
      fs::create_directories((dev_ / name).parent_path());
      // An ordinary one-byte file is enough, because detection looks only at names and existence,
      // not at the kind of node.
      std::ofstream(dev_ / name).put('\0');
    }
  }
  fs::path dev_;
};

TEST_F(PaintModeTest, AGpuIsARenderNodeOrTheNvidiaControlDevice) {
  struct Case {
    std::vector<std::string> files;
    bool gpu;
  };
  const std::vector<Case> cases = {
      {{}, false},                                  // no /dev/dri at all (a container, a VM)
      {{"dri/card0"}, false},                       // a display adapter without rendering (simpledrm)
      {{"dri/card0", "dri/renderD128"}, true},
      {{"nvidiactl"}, true},                        // the proprietary driver without its DRM module
  };
  for (const Case& c : cases) {
    // Starts each case from an empty folder, or nvidiactl or renderD128 from an earlier case would
    // still be found.
    fs::remove_all(dev_);
    fs::create_directories(dev_);
    make(c.files);
    EXPECT_EQ(has_gpu_device(dev_), c.gpu) << (c.files.empty() ? "(empty)" : c.files.back());
  }
}

TEST_F(PaintModeTest, PaintsOnTheCpuOnlyWithoutAGpuAndNeverOverridesTheUser) {
  paint_on_cpu_without_gpu(false, dev_);
  for (const char* name : kSettings) EXPECT_STREQ(std::getenv(name), "1") << name;

  // What the user set stays, and does not stop the other setting.
  clear();
  // "0" differs from the "1" the code would write, so an overwrite would show.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  paint_on_cpu_without_gpu(false, dev_);
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
  EXPECT_STREQ(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");

  clear();
  make({"dri/renderD128"});
  paint_on_cpu_without_gpu(false, dev_);
  for (const char* name : kSettings) EXPECT_EQ(std::getenv(name), nullptr) << name;
}

TEST_F(PaintModeTest, ADrivenProgramKeepsWebKitsOwnPainting) {
  paint_on_cpu_without_gpu(true, dev_);
  for (const char* name : kSettings) EXPECT_EQ(std::getenv(name), nullptr) << name;
}

}  // namespace
