#include "app_icon.h"

#include <cstdio>

namespace korvantis {

void install_app_icon() {
  if (auto error = shell::facilities::install_theme_icons(shell::facilities::user_icon_theme_dir(), kAppIconName,
                                                          embedded_app_icons())) {
    std::fprintf(stderr, "[Korvantis] The application icon was not installed: %s\n", error->c_str());
  }
}

}  // namespace korvantis
