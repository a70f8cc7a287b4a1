/*
 * Looks for GPU device nodes and, when there are none and no automation drives the program, sets
 * two WebKit variables in this process's environment for later child processes to inherit.
 */
#include "paint_mode.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace shell::gtk {

namespace {
constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
constexpr const char* kSharedMemoryFrames = "WEBKIT_DISABLE_DMABUF_RENDERER";
}

bool has_gpu_device(const std::filesystem::path& dev) {
  std::error_code error;
  if (std::filesystem::exists(dev / "nvidiactl", error)) return true;
  // A missing dri folder sets error, which ends the loop and counts as no GPU.
  for (std::filesystem::directory_iterator it(dev / "dri", error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void paint_on_cpu_without_gpu(bool automation, const std::filesystem::path& dev) {
  if (automation || has_gpu_device(dev)) return;
  setenv(kCpuPainting, "1", /*overwrite=*/0);
  setenv(kSharedMemoryFrames, "1", /*overwrite=*/0);
}

}  // namespace shell::gtk
