// The application's icon in the user's hicolor icon theme, where desktops
// look an icon name up: $XDG_DATA_HOME/icons/hicolor/<size>/apps/<name>.<ext>.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace shell::facilities {

struct ThemeIcon {
  std::string size;       // the theme's folder: "48x48", "scalable"
  std::string extension;  // ".png", ".svg"
  std::span<const unsigned char> bytes;
};

// The user's data folder: $XDG_DATA_HOME when it is absolute, else ~/.local/share.
std::string user_data_dir();

// Its icons/hicolor.
std::string user_icon_theme_dir();

// Writes each icon that is missing under `theme_dir`, each file whole or not
// at all; a file already there (or anything else under that name) is left as
// it is. Answers the first failure's text; the other icons are still tried.
// `written`, when given, receives how many files this call put in place.
// Each file is flushed to the disk before it takes its name, so this is slow
// on a first start: keep it off the main thread.
std::optional<std::string> install_theme_icons(const std::string& theme_dir, const std::string& name,
                                               std::span<const ThemeIcon> icons, std::size_t* written = nullptr);

}  // namespace shell::facilities
