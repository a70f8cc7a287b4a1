// Where the web process paints the pages' tiles, and how its frames reach the
// window.
#pragma once

#include <filesystem>

namespace shell::gtk {

// True when `dev` (the device folder, /dev) offers a GPU that WebKit's GPU
// painting can use: a DRM render node, or the NVIDIA driver's control device.
// Without either, Mesa draws everything with its software rasterizer.
bool has_gpu_device(const std::filesystem::path& dev);

// Without a GPU, WebKit's GPU painting runs on the software rasterizer: its
// shaders are compiled on the CPU before the first frame (a quarter to a third
// of a second here) and each page keeps tens of MiB of buffers that a GPU
// would hold. Skia's own CPU painting draws the same pixels sooner, with less
// memory.
//
// The frames then also reach the window in shared memory rather than as
// DMA-BUF buffers: with no GPU to share them with, that path has the window
// draw each frame through the software rasterizer as well, which it sets up
// before the first page can start, and the processes hold some 50 MiB more.
//
// A driven program keeps WebKit's own painting. WebDriver's screenshots need
// the DMA-BUF path (in shared memory they wait for a frame that never comes),
// and on that path tiles painted on the CPU, uploaded to the software
// rasterizer's compositor while a canvas animates, now and then crash the web
// process inside the rasterizer (about one start in ten), which ends the
// driver's session.
//
// Must run before the first web process starts; a value already in the
// environment wins.
void paint_on_cpu_without_gpu(bool automation, const std::filesystem::path& dev = "/dev");

}  // namespace shell::gtk
