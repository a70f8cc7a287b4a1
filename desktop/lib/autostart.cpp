/*
 * Picks the program to start at login, then writes, removes or checks the user's autostart entry
 * for it. Both commands call choose_program_path first, so a failure to find the running
 * executable ends either one before the entry is touched or checked. The paths come in as a
 * parameter, which lets a caller replace the installed path and the executable lookup.
 */
#include "autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include <shell/facilities/autostart_entry.h>

#include "app_icon.h"

#ifndef KORVANTIS_INSTALLED_PROGRAM
#define KORVANTIS_INSTALLED_PROGRAM "/usr/bin/korvantis"
#endif

namespace korvantis {
namespace {

// Bytes that are not UTF-8 become U+FFFD, as a path turned into text does.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length: 0xE2 >> 4 is 14, so 3 bytes; a stray continuation
    // byte such as 0x80 gives 0 and is rejected.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      unsigned cp = c & (0xFF >> (len + 1));
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      ok = !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
             (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so valid text after a broken sequence survives: E2 41 becomes U+FFFD
      // followed by "A".
      ++i;
    }
  }
  return out;
}

}  // namespace

AutostartPaths default_autostart_paths() {
  return AutostartPaths{KORVANTIS_INSTALLED_PROGRAM, []() -> Result<std::string> {
                          char buf[PATH_MAX];
                          // readlink adds no terminating NUL, so the string is built from the
                          // returned length.
                          const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
                          if (n < 0) return err(std::strerror(errno));
                          return std::string(buf, static_cast<size_t>(n));
                        }};
}

Result<std::string> choose_program_path(const AutostartPaths& paths) {
  Result<std::string> exe = paths.running_executable();
  // Looked up before the installed path is tried, so its error is returned even when the installed
  // program exists.
  if (!exe) return exe;
  struct stat st {};
  if (!paths.installed_program.empty() && ::stat(paths.installed_program.c_str(), &st) == 0) {
    return paths.installed_program;
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(exe.value(), ec);
  // If the path cannot be resolved, the unresolved one is used.
  return lossy_utf8(ec ? exe.value() : resolved.string());
}

Result<nlohmann::json> update_autostart(const AutostartPaths& paths, bool enable, bool start_minimized) {
  Result<std::string> program = choose_program_path(paths);
  if (!program) return err(program.error());
  const std::string& path = program.value();
  if (enable) {
    struct stat st {};
    // Checked only when enabling; removing the entry does not need the program to exist.
    if (::stat(path.c_str(), &st) != 0) return err("app path doesn't exist: " + path);
    if (path.empty() || path[0] != '/') return err("app path is not absolute: " + path);
    std::vector<std::string> command{path};
    if (start_minimized) command.emplace_back("--minimized");
    if (std::optional<std::string> error = shell::facilities::write_autostart_entry(kAutostartAppName, command, kAppIconName)) {
      return err(*error);
    }
  } else {
    shell::facilities::remove_autostart_entry(kAutostartAppName);
  }
  // The answer is read back from the entry's presence, not copied from enable.
  return nlohmann::json(shell::facilities::autostart_entry_exists(kAutostartAppName));
}

Result<nlohmann::json> is_autostart_enabled(const AutostartPaths& paths) {
  Result<std::string> program = choose_program_path(paths);
  if (!program) return err(program.error());
  return nlohmann::json(shell::facilities::autostart_entry_exists(kAutostartAppName));
}

}  // namespace korvantis
