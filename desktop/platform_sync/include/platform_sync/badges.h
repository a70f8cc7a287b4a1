// File sync badges: the sync state of a file of the sync folder, kept in the
// file's extended attributes so that it survives and the file manager can
// show it. "user.korvantis.status" holds the state's name; "user.xdg.tags"
// holds one coloured tag name for the known states.
#pragma once

#include <string>

namespace platform_sync {

inline constexpr const char* kStatusAttribute = "user.korvantis.status";
inline constexpr const char* kTagsAttribute = "user.xdg.tags";

// Never fails: a missing path, a file system without extended attributes or
// a refused write leaves the file as it is.
void set_file_sync_badge(const std::string& path, const std::string& status);

// The stored status, trimmed, or "none" (missing path, no attribute, empty).
std::string get_file_sync_badge(const std::string& path);

}  // namespace platform_sync
