// File sync badges: the sync state of a file of the sync folder, kept in the
// file's extended attributes so that it survives and the file manager can
// show it. "user.korvantis.status" holds the state's name; "user.xdg.tags"
// holds one coloured tag name for the known states.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace platform_sync {

inline constexpr const char* kStatusAttribute = "user.korvantis.status";
inline constexpr const char* kTagsAttribute = "user.xdg.tags";

// Never throws: a missing path, a file system without extended attributes or
// a refused write leaves the file as it is and gives false.
bool set_file_sync_badge(const std::string& path, const std::string& status);

// The path's own status (a link is not followed), or nullopt when it is gone.
// Setting a badge moves a file's change time: a caller that records the
// file's facts takes them after the badge.
std::optional<struct stat> own_status(const std::string& path);

// The stored status, trimmed, or "none" (missing path, no attribute, empty).
std::string get_file_sync_badge(const std::string& path);

}  // namespace platform_sync
