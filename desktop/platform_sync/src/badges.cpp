#include "platform_sync/badges.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string_view>

#include "platform_sync/text.h"

namespace platform_sync {

namespace {

// A path with a NUL cannot name a file; treat it as missing. A symbolic link
// is looked at itself: badges are never set through a link on the file it
// points to, which may lie anywhere (outside the sync folder, in /etc).
bool path_exists(const std::string& path) { return own_status(path).has_value(); }

// Tag names of the known states; the colour comes with the name in the file
// managers that read these tags.
const char* tag_for(std::string_view status) {
  if (status == "conflict") return "Red";
  if (status == "syncing") return "Blue";
  if (status == "synced") return "Green";
  return nullptr;
}

}  // namespace

std::optional<struct stat> own_status(const std::string& path) {
  if (nul_position(path)) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool set_file_sync_badge(const std::string& path, const std::string& status) {
  if (!path_exists(path)) return false;
  // Every failure below (no support, no permission, a vanished file, a link:
  // Linux keeps no user attributes on links) leaves the file as it is.
  if (status == "none") {
    (void)::lremovexattr(path.c_str(), kStatusAttribute);
    (void)::lremovexattr(path.c_str(), kTagsAttribute);
    return true;
  }
  // A status holding a NUL could not be passed on as one text; it is not stored.
  bool stored = !nul_position(status) &&
                ::lsetxattr(path.c_str(), kStatusAttribute, status.data(), status.size(), 0) == 0;
  if (const char* tag = tag_for(status)) {
    stored = ::lsetxattr(path.c_str(), kTagsAttribute, tag, std::char_traits<char>::length(tag), 0) == 0 && stored;
  }
  return stored;
}

std::string get_file_sync_badge(const std::string& path) {
  if (!path_exists(path)) return "none";
  std::string value;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = ::lgetxattr(path.c_str(), kStatusAttribute, nullptr, 0);
    if (size < 0) return "none";
    value.resize(static_cast<std::size_t>(size));
    ssize_t got = size == 0 ? 0 : ::lgetxattr(path.c_str(), kStatusAttribute, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      std::string text = utf8_lossy(value);
      std::string_view trimmed = trim_unicode_space(text);
      return trimmed.empty() ? "none" : std::string(trimmed);
    }
    if (errno != ERANGE) return "none";  // ERANGE: the value grew in between
  }
  return "none";
}

}  // namespace platform_sync
