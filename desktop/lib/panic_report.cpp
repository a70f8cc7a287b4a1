/*
 * Keeps the last panic as a small JSON file in the temporary directory, to be picked up once.
 * panic_hook prints the panic to stderr and then writes the file; check_and_clear_panic_report
 * returns its text and removes it. Both find it through panic_report_path, so they meet only if
 * TMPDIR and XDG_RUNTIME_DIR give the same directory in both runs.
 */
#include "panic_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform_base/write_all.h"

namespace korvantis {
namespace {

std::string location_text(const std::source_location& l) {
  return std::string(l.file_name()) + ":" + std::to_string(l.line()) + ":" + std::to_string(l.column());
}

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}


}  // namespace

std::string panic_temp_dir() {
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    // A variable set to an empty text counts as unset.
    if (v != nullptr && v[0] != '\0') return v;
  }
  return "/tmp";
}

std::string panic_report_path() {
  std::string dir = panic_temp_dir();
  // Takes off one trailing slash, so "/tmp/" and "/tmp" give the same path; a lone "/" is kept.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + kPanicReportFileName;
}

std::string panic_report_json(const PanicInfo& info, std::int64_t timestamp) {
  nlohmann::ordered_json report;
  report["location"] = location_text(info.location);
  report["payload"] = info.message ? *info.message : std::string(kUnrecognisedPayload);
  report["timestamp"] = timestamp < 0 ? 0 : timestamp;
  report["type"] = kPanicReportType;
  // Bytes that are not UTF-8 are replaced, since the default handler would throw in the middle of
  // a panic.
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void panic_hook(const PanicInfo& info) {
  const std::string location = location_text(info.location);
  const std::string message = info.message ? *info.message : std::string(kUnrecognisedPayload);
  const std::string line = std::string(kPanicLineMarker) + " at " + location + ": " + message + "\n";
  (void)platform_base::write_all(STDERR_FILENO, line);

  // A shared temporary directory may hold a planted file or link under the
  // report's name: write a fresh private file beside it and rename it over.
  const std::string path = panic_report_path();
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return;
  // Synced before the rename, so the final name never stands for a half-written report.
  const bool ok = platform_base::write_all(fd, panic_report_json(info, now_seconds())) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

Result<nlohmann::json> check_and_clear_panic_report() {
  const std::string path = panic_report_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return nlohmann::json(nullptr);
  std::optional<std::string> text;
  // Only a regular file of this user is a report of ours.
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    // The path may change between lstat() and open(); equal inode and device show that the opened
    // file is the one checked.
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev) {
      std::string content;
      char buf[8192];
      ssize_t n = 0;
      while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) content.append(buf, static_cast<size_t>(n));
      }
      // Only a read that reached the end counts; after a read error the partial text is dropped.
      if (n == 0) text = std::move(content);
    }
    if (fd >= 0) ::close(fd);
  }
  ::unlink(path.c_str());
  if (text) {
    try {
      (void)nlohmann::json(*text).dump();  // throws on text that is not UTF-8
    } catch (const std::exception&) {
      text.reset();
    }
  }
  // The report goes out as one JSON string, not as a parsed object.
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace korvantis
