/*
 * Writes bytes to a descriptor in full and, on top of that, replaces a private file by writing and
 * flushing a temporary one and renaming it.
 */
#include "platform_base/write_all.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform_base/read_small_file.h"

namespace platform_base {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool replace_private_file(const std::string& path, std::string_view bytes) {
  if (already_holds(path, bytes)) return true;
  const std::filesystem::path target(path);
  // It must lie in the target's own folder, because rename works only within one file system.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());  // O_EXCL, mode 0600
  if (fd < 0) return false;
  // The flush comes before the rename, so the final name is not given to unflushed contents.
  bool ok = write_all(fd, bytes) && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace platform_base
