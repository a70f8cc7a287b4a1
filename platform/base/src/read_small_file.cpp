/*
 * Reads a whole regular file under a byte limit, and compares a file with expected bytes by means
 * of that reader. The type is checked before and after the open, the size before and after the
 * reading, so a file that grows meanwhile is still refused.
 */
#include "platform_base/read_small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform_base {

std::optional<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd;
  do {
    // O_NONBLOCK matters if the path turns into a FIFO after the stat: a blocking open would wait
    // for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  // Checked again on the open file: the path may have changed in between.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes;
  if (ok) {
    // One byte more than allowed tells a file that grew past the limit.
    bytes.resize(max_bytes + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = ok && got <= max_bytes;
    bytes.resize(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

bool already_holds(const std::string& path, std::string_view bytes) {
  struct stat st {};
  // lstat does not follow a link, so a link to a matching file answers false. The size test spares
  // opening a file that cannot match.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 ||
      st.st_uid != ::geteuid() || static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
    return false;
  }
  std::optional<std::string> held = read_small_file(path, bytes.size());
  return held && *held == bytes;
}

}  // namespace platform_base
