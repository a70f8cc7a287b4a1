/*
 * Pins and unpins the sync folder by editing the GTK bookmarks file and the folder's GIO icon
 * metadata. Both directions make the path absolute, set or reset the icon, turn the path into a
 * file URI and then edit the bookmark lines. The edit holds one mutex from reading the lines to
 * renaming the new file into place, so edits within this process cannot overwrite each other. Icon
 * and bookmark are independent: a failure in one does not stop the other.
 */
#include "platform_sync/sync_root.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "platform_base/write_all.h"
#include "platform_sync/text.h"

namespace platform_sync {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBookmarkLabel = "Korvantis";
constexpr const char* kIconAttribute = "metadata::custom-icon";

// Bookmark edits read, change and replace one file; the sync engine
// unregisters the old folder while it registers the new one, so edits of this
// process are serialised or one of them would be lost.
std::mutex& bookmarks_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// An empty variable counts as unset, so callers fall back to their defaults.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

fs::path home_dir() {
  if (auto h = env("HOME")) return *h;
  // The entry lies in storage that later lookups may overwrite, so its folder is copied into the
  // returned path at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

std::optional<std::string> to_uri(const fs::path& absolute) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

// Whether a bookmarks line names the folder (by its URI text or by the path
// the URI decodes to, so other encodings of the same folder count).
bool line_names(std::string_view line, const std::string& uri, const fs::path& absolute) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // The label plays no part, so a bookmark the user renamed still counts. A line without a label
  // is taken whole.
  std::string token(line.substr(0, line.find(' ')));
  if (token.empty()) return false;
  if (token == uri) return true;
  gchar* decoded = g_filename_from_uri(token.c_str(), nullptr, nullptr);
  if (decoded == nullptr) return false;
  // Compared as text after folding "." and ".."; symbolic links are not resolved, so the folder
  // need not exist any more.
  bool same = fs::path(decoded).lexically_normal() == absolute.lexically_normal();
  g_free(decoded);
  return same;
}

// The file's lines, each with its line feed (the last may lack one).
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t lf = data.find('\n', start);
    std::size_t end = lf == std::string::npos ? data.size() : lf + 1;
    lines.push_back(data.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Replaces the file in one step (a private temporary file renamed over it),
// keeping its permission bits. Writes through a symbolic link to its target.
void write_atomically(const fs::path& file, const std::vector<std::string>& lines) {
  std::error_code ec;
  fs::path target = file;
  // A rename onto the link would replace the link itself, so its target is found first. A link
  // that cannot be resolved ends the write with nothing changed.
  if (fs::is_symlink(file, ec)) {
    target = fs::canonical(file, ec);
    if (ec) return;
  }
  fs::create_directories(target.parent_path(), ec);
  mode_t mode = 0644;
  struct stat st {};
  // The mask drops the file type and keeps the permission bits; 0644 is for a file that does not
  // exist yet.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // In the target's own folder, because a rename cannot cross file systems.
  std::string tmp = (target.parent_path() / ".bookmarks.XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return;
  bool ok = true;
  for (const auto& line : lines) ok = ok && platform_base::write_all(fd, line);
  // mkstemp creates the file with mode 0600, hence the change of mode. Syncing before the rename
  // keeps a crash from leaving the bookmarks name on data that never reached the disk.
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even after an earlier failure.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

// GIO's metadata goes through the session bus; without one GIO would try to
// launch a bus of its own, so the icon is then left alone.
bool metadata_reachable() { return env("DBUS_SESSION_BUS_ADDRESS").has_value(); }

// Without a URI the attribute is reset: the invalid type with a null value tells GIO to unset it.
// Errors are freed and dropped.
void set_icon(const fs::path& folder, const std::optional<std::string>& icon_uri) {
  if (!metadata_reachable()) return;
  GFile* file = g_file_new_for_path(folder.c_str());
  GError* error = nullptr;
  if (icon_uri) {
    g_file_set_attribute_string(file, kIconAttribute, icon_uri->c_str(), G_FILE_QUERY_INFO_NONE,
                                nullptr, &error);
  } else {
    g_file_set_attribute(file, kIconAttribute, G_FILE_ATTRIBUTE_TYPE_INVALID, nullptr,
                         G_FILE_QUERY_INFO_NONE, nullptr, &error);
  }
  g_clear_error(&error);
  g_object_unref(file);
}

// Works on the text and the current folder alone, so it also serves a folder that was deleted.
fs::path absolute_of(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? fs::path(path) : abs;
}

}  // namespace

SyncRootSettings default_sync_root_settings() {
  SyncRootSettings s;
  fs::path config;
  if (auto x = env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) {
    config = *x;
  } else {
    config = home_dir() / ".config";
  }
  s.bookmarks_file = config / "gtk-3.0" / "bookmarks";

  // The application icon as installed in the icon theme, else beside the program.
  std::vector<fs::path> data_dirs;
  if (auto x = env("XDG_DATA_HOME"); x && fs::path(*x).is_absolute()) {
    data_dirs.emplace_back(*x);
  } else {
    data_dirs.push_back(home_dir() / ".local" / "share");
  }
  std::string dirs = env("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  // Empty pieces are skipped: "/a::/b" gives "/a" and "/b". The "<=" allows a last, empty piece
  // after a trailing colon, and the break ends the loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t colon = dirs.find(':', start);
    std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!d.empty()) data_dirs.emplace_back(d);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  std::vector<fs::path> candidates;
  for (const auto& d : data_dirs) {
    candidates.push_back(d / "icons" / "hicolor" / "256x256" / "apps" / "korvantis.png");
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back(exe.parent_path() / "korvantis.png");
  // The first existing file wins, so the user's own icon theme comes before the system's. When
  // none exists icon_uri stays empty, and registering leaves the folder's icon alone.
  for (const auto& c : candidates) {
    if (fs::is_regular_file(c, ec)) {
      s.icon_uri = to_uri(c);
      break;
    }
  }
  return s;
}

korvantis::Result<void> register_sync_root(const std::string& path) {
  return register_sync_root(path, default_sync_root_settings());
}

korvantis::Result<void> register_sync_root(const std::string& path, const SyncRootSettings& settings) {
  struct stat st {};
  // The NUL test comes first, since stat would see only the part before the NUL and could find
  // another path.
  if (nul_position(path) || ::stat(path.c_str(), &st) != 0) {
    return korvantis::err("Sync root path does not exist: " + path);
  }
  fs::path abs = absolute_of(path);
  if (settings.icon_uri) set_icon(abs, settings.icon_uri);

  auto uri = to_uri(abs);
  if (!uri) return {};
  std::lock_guard<std::mutex> lock(bookmarks_mutex());
  std::vector<std::string> lines = read_lines(settings.bookmarks_file);
  for (const auto& line : lines) {
    if (line_names(line, *uri, abs)) return {};  // already pinned
  }
  lines.insert(lines.begin(), *uri + " " + kBookmarkLabel + "\n");
  write_atomically(settings.bookmarks_file, lines);
  return {};
}

korvantis::Result<void> unregister_sync_root(const std::string& path) {
  return unregister_sync_root(path, default_sync_root_settings());
}

korvantis::Result<void> unregister_sync_root(const std::string& path, const SyncRootSettings& settings) {
  if (nul_position(path)) return {};
  fs::path abs = absolute_of(path);
  struct stat st {};
  // Only the icon needs the folder to exist. The bookmark is removed below even when the folder is
  // gone.
  if (::stat(path.c_str(), &st) == 0) set_icon(abs, std::nullopt);

  auto uri = to_uri(abs);
  if (!uri) return {};
  std::lock_guard<std::mutex> lock(bookmarks_mutex());
  std::vector<std::string> lines = read_lines(settings.bookmarks_file);
  std::vector<std::string> kept;
  for (auto& line : lines) {
    if (!line_names(line, *uri, abs)) kept.push_back(std::move(line));
  }
  // Moving lines out leaves the vector's length as it was, so the counts differ only when a
  // bookmark was dropped. Otherwise the file is not touched.
  if (kept.size() != lines.size()) write_atomically(settings.bookmarks_file, kept);
  return {};
}

std::optional<std::string> read_custom_icon(const std::string& path) {
  if (!metadata_reachable() || nul_position(path)) return std::nullopt;
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, kIconAttribute, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  std::optional<std::string> out;
  if (info != nullptr) {
    // The text belongs to info, so it is copied before info is released.
    if (const char* v = g_file_info_get_attribute_string(info, kIconAttribute)) out = v;
    g_object_unref(info);
  }
  g_object_unref(file);
  return out;
}

}  // namespace platform_sync
