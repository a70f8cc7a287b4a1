/*
 * Copies a set of icon images into a theme folder, one file per icon, and leaves alone whatever
 * already has the wanted name. install_theme_icons builds each path and passes it to install_one,
 * which fills a temporary file beside the target and then links it to the final name, so a reader
 * sees either no icon or a whole one. Both answer no value on success and a text on failure.
 */
#include "shell/facilities/icon_theme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform_base/write_all.h"

namespace shell::facilities {

// A relative or empty XDG_DATA_HOME counts as unset, as the XDG base directory rules ask.
std::string user_data_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return data;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share";
}

std::string user_icon_theme_dir() { return user_data_dir() + "/icons/hicolor"; }

namespace {

// Answers the failure's text; `wrote` tells whether the file was put in place.
std::optional<std::string> install_one(const std::filesystem::path& file, std::span<const unsigned char> bytes,
                                       bool& wrote) {
  wrote = false;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return std::nullopt;  // there already, whatever it is
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return "cannot create " + file.parent_path().string() + ": " + ec.message();
  // The temporary file shares the target's folder because link() cannot cross file systems.
  std::string tmp = file.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return "cannot write " + file.string() + ": " + std::strerror(errno);
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  int error = 0;
  // mkostemp creates the file with mode 0600, so other users could not read the icon without the
  // fchmod.
  if (::fchmod(fd, 0644) != 0 || !platform_base::write_all(fd, data) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // A name taken meanwhile stays as it is: link() does not replace.
  if (error == 0) {
    if (::link(tmp.c_str(), file.c_str()) == 0) {
      wrote = true;
    } else if (errno != EEXIST) {
      error = errno;
    }
  }
  ::unlink(tmp.c_str());
  if (error != 0) return "cannot write " + file.string() + ": " + std::strerror(error);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> install_theme_icons(const std::string& theme_dir, const std::string& name,
                                               std::span<const ThemeIcon> icons, std::size_t* written) {
  std::optional<std::string> first_error;
  if (written != nullptr) *written = 0;
  for (const ThemeIcon& icon : icons) {
    // With size "48x48", name "app" and extension ".png" this is theme_dir/48x48/apps/app.png; the
    // extension brings its own dot.
    const std::filesystem::path file =
        std::filesystem::path(theme_dir) / icon.size / "apps" / (name + icon.extension);
    bool wrote = false;
    std::optional<std::string> e = install_one(file, icon.bytes, wrote);
    if (wrote && written != nullptr) ++*written;
    // A failed icon does not stop the rest; the first failure is the one reported.
    if (e && !first_error) first_error = std::move(e);
  }
  return first_error;
}

}  // namespace shell::facilities
