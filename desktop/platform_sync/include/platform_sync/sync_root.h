// Pins the sync folder in the file manager: one GTK bookmark "<file URI>
// Korvantis" at the front of the bookmarks list, and the application's icon
// as the folder's custom icon through GIO metadata. Nothing is compiled or
// started for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "korvantis/runtime/result.h"

namespace platform_sync {

struct SyncRootSettings {
  std::filesystem::path bookmarks_file;  // ${XDG_CONFIG_HOME:-~/.config}/gtk-3.0/bookmarks
  std::optional<std::string> icon_uri;   // the application icon's file URI; none: no icon
};

// The settings of this user and installation, read from the environment now.
SyncRootSettings default_sync_root_settings();

// "Sync root path does not exist: {}" when the path's metadata cannot be read;
// every other failure (bookmarks not writable, no metadata service) is silent.
korvantis::Result<void> register_sync_root(const std::string& path);
korvantis::Result<void> register_sync_root(const std::string& path, const SyncRootSettings& settings);

// Removes every bookmark of the folder and resets its icon. Always succeeds.
korvantis::Result<void> unregister_sync_root(const std::string& path);
korvantis::Result<void> unregister_sync_root(const std::string& path, const SyncRootSettings& settings);

// The GIO custom icon of a folder, when the metadata service answers.
std::optional<std::string> read_custom_icon(const std::string& path);

}  // namespace platform_sync
