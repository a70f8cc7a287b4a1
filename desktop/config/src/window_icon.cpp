// The default window icon: a 32 x 32 RGBA image drawn here rather than read
// from disk, since nothing of the configuration comes from files at run time.
// A slate disc with a sky-blue ring and a lighter core.
#include <cmath>
#include <cstdint>
#include <vector>

namespace korvantis::config {

std::vector<std::uint8_t> default_window_icon() {
  constexpr int kSize = 32;
  std::vector<std::uint8_t> rgba(kSize * kSize * 4, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double dx = x + 0.5 - kSize / 2.0;
      double dy = y + 0.5 - kSize / 2.0;
      double r = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* p = &rgba[(y * kSize + x) * 4];
      if (r > 15.5) continue;  // transparent outside the disc
      if (r > 12.5) {          // ring
        p[0] = 56, p[1] = 189, p[2] = 248;
      } else if (r > 5.5) {  // body
        p[0] = 15, p[1] = 23, p[2] = 42;
      } else {  // core
        p[0] = 224, p[1] = 242, p[2] = 254;
      }
      p[3] = 255;
    }
  }
  return rgba;
}

}  // namespace korvantis::config
