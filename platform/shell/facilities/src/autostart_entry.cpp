/*
 * Writes, finds and removes the desktop entry that starts a program at login, and supplies the
 * argument quoting and file replacement that such entries need. Path and text are built apart and
 * meet in one writer. Writing, removing and looking up all derive the path from the application's
 * name, so an entry made under another name or another XDG_CONFIG_HOME is not found again.
 */
#include "shell/facilities/autostart_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform_base/write_all.h"

namespace shell::facilities {
namespace {

std::string errno_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

std::string autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/autostart";
}

std::string autostart_entry_path(const std::string& app_name) { return autostart_dir() + "/" + app_name + ".desktop"; }

std::string exec_quote(const std::string& arg) {
  // Quoting rules of the Exec key, then the escapes of a string value.
  static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument needs its quotes, or it would vanish from the command line.
  const bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  if (needs_quotes) quoted += '"';
  for (char c : arg) {
    // This pass escapes for the quoted argument, the next one for the string value, so a backslash
    // added here is doubled there: a$b becomes "a\$b" and is stored as "a\\$b".
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';  // a literal percent, not a field code
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '\t') {
      value += "\\t";
    } else if (c == '\r') {
      value += "\\r";
    } else {
      value += c;
    }
  }
  return value;
}

std::string autostart_entry_text(const std::string& app_name, const std::vector<std::string>& command,
                                 const std::string& icon_name) {
  std::string exec;
  for (const std::string& arg : command) {
    if (!exec.empty()) exec += ' ';
    exec += exec_quote(arg);
  }
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + app_name + "\nExec=" + exec +
         (icon_name.empty() ? std::string() : "\nIcon=" + icon_name) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> write_desktop_file(const std::string& path, const std::string& text) {
  std::error_code ec;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create " + dir + ": " + ec.message();
  std::string tmp = path + ".XXXXXX";
  // The temporary file lies in the target's own folder, so the rename stays on one file system and
  // swaps the file in one step.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno_text("cannot write " + path, errno);
  // mkostemp creates the file readable by its owner alone.
  fchmod(fd, 0644);
  const bool ok = platform_base::write_all(fd, text) && ::fsync(fd) == 0;
  // Saved at once, since close and unlink may change errno.
  const int write_error = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return errno_text("cannot write " + path, write_error);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errno_text("cannot write " + path, e);
  }
  return std::nullopt;
}

std::optional<std::string> write_autostart_entry(const std::string& app_name, const std::vector<std::string>& command,
                                                 const std::string& icon_name) {
  return write_desktop_file(autostart_entry_path(app_name), autostart_entry_text(app_name, command, icon_name));
}

// The result of unlink is dropped, so removing an entry that does not exist passes silently.
void remove_autostart_entry(const std::string& app_name) { ::unlink(autostart_entry_path(app_name).c_str()); }

bool autostart_entry_exists(const std::string& app_name) {
  struct stat st {};
  return ::stat(autostart_entry_path(app_name).c_str(), &st) == 0;
}

}  // namespace shell::facilities
