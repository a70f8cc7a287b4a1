// The sync folder in the GTK bookmarks file, and its icon through GIO
// metadata when the metadata service (gvfs) answers on the session bus.
#include "platform_sync/sync_root.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace ps = platform_sync;

namespace {

// `p` must be absolute: GLib returns null for a relative path, and a std::string cannot be built
// from null. The result is percent-escaped, so a space in a folder name becomes %20.
std::string uri_of(const fs::path& p) {
  gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string s(u);
  g_free(u);
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test its own temporary folder and points the settings into it, so the bookmarks of
// the user running the tests stay untouched. The bookmarks file itself is not created here; a test
// that needs earlier entries writes them first.
class SyncRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvantis-syncroot-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer, so `dir_` can only be taken from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    settings_.bookmarks_file = dir_ / "config" / "gtk-3.0" / "bookmarks";
    fs::path icon = dir_ / "korvantis.png";
    spit(icon, "png");
    settings_.icon_uri = uri_of(icon);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path make_folder(const std::string& name) {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    return p;
  }

  fs::path dir_;
  ps::SyncRootSettings settings_;
};

}  // namespace

TEST_F(SyncRoot, RegisterPinsOnceAtTheFront) {
  // The last entry has no newline on purpose: the file must come back byte for byte after
  // unregistering, so nothing may be tidied up at its end.
  const std::string others = "file:///home/u/Music Music\nsftp://host/x\nfile:///last-without-newline";
  // The second name holds characters that a shell or a URI would treat specially. Its literal
  // "%25" must appear as "%2525" in the bookmark, and its "#" as "%23", or the line would name
  // another folder.
  for (const char* name : {"Sync Folder", "quote's \"and\" #hash %25 $HOME;ls"}) {
    SCOPED_TRACE(name);
    fs::path folder = make_folder(name);
    spit(settings_.bookmarks_file, others);
    const std::string line = uri_of(folder) + " Korvantis\n";

    ASSERT_TRUE(ps::register_sync_root(folder.string(), settings_).ok());
    EXPECT_EQ(slurp(settings_.bookmarks_file), line + others);
    // Registering again must neither add a second line nor move the first one.
    ASSERT_TRUE(ps::register_sync_root(folder.string(), settings_).ok());
    EXPECT_EQ(slurp(settings_.bookmarks_file), line + others);

    ASSERT_TRUE(ps::unregister_sync_root(folder.string(), settings_).ok());
    EXPECT_EQ(slurp(settings_.bookmarks_file), others);
  }
}

TEST_F(SyncRoot, UnregisterRemovesEveryDuplicate) {
  fs::path folder = make_folder("Drive");
  const std::string uri = uri_of(folder);
  const std::string kept = "file:///elsewhere Else\n\nfile:///x%20y\n";
  // The first 23 characters of `kept` are exactly its first line with the newline, so the folder's
  // entries land before, between and never inside the kept lines. They carry three different
  // endings (the usual label, none, an old one), so removal has to match on the URI alone. The
  // blank line in `kept` must survive too.
  spit(settings_.bookmarks_file,
       uri + " Korvantis\n" + kept.substr(0, 23) + uri + "\n" + uri + " Old label\n" + kept.substr(23));
  ASSERT_TRUE(ps::unregister_sync_root(folder.string(), settings_).ok());
  EXPECT_EQ(slurp(settings_.bookmarks_file), kept);
}

TEST_F(SyncRoot, MissingPaths) {
  const std::string before = "file:///a A\n";
  spit(settings_.bookmarks_file, before);
  const std::string missing = (dir_ / "not there").string();

  auto r = ps::register_sync_root(missing, settings_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Sync root path does not exist: " + missing);
  EXPECT_EQ(slurp(settings_.bookmarks_file), before);

  // The explicit length 3 keeps the NUL in the string. Read as a C string the path would stop at
  // "real", which exists, so the check has to look at the whole string, and the error has to
  // repeat all of it.
  std::string with_nul = make_folder("real").string() + std::string("\0/x", 3);
  auto n = ps::register_sync_root(with_nul, settings_);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "Sync root path does not exist: " + with_nul);

  // Unlike registering, unregistering accepts a path that does not exist: with no entry for it
  // there is nothing to remove, and the file stays as it was.
  EXPECT_TRUE(ps::unregister_sync_root(missing, settings_).ok());
  EXPECT_TRUE(ps::unregister_sync_root(with_nul, settings_).ok());
  EXPECT_EQ(slurp(settings_.bookmarks_file), before);
}

TEST_F(SyncRoot, NoBookmarksFileYet) {
  // Neither the file nor its parent folders exist at this point, so registering has to create
  // both.
  fs::path folder = make_folder("first");
  ASSERT_TRUE(ps::register_sync_root(folder.string(), settings_).ok());
  EXPECT_EQ(slurp(settings_.bookmarks_file), uri_of(folder) + " Korvantis\n");
  // Nothing but the bookmarks file is left in its folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(settings_.bookmarks_file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Both calls read, change and rewrite the same file. If they overlapped, one could write back a
// copy read before the other's change, and either the old line would return or the new one would
// be lost. Run one after the other, in either order, they leave just the new folder's line. The
// rounds repeat to give different interleavings a chance.
TEST_F(SyncRoot, SwitchingFoldersConcurrentlyLosesNoEdit) {
  fs::path old_root = make_folder("old");
  fs::path new_root = make_folder("new");
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(ps::register_sync_root(old_root.string(), settings_).ok());
    std::thread a([&] { (void)ps::unregister_sync_root(old_root.string(), settings_); });
    std::thread b([&] { (void)ps::register_sync_root(new_root.string(), settings_); });
    a.join();
    b.join();
    ASSERT_EQ(slurp(settings_.bookmarks_file), uri_of(new_root) + " Korvantis\n") << "round " << round;
    ASSERT_TRUE(ps::unregister_sync_root(new_root.string(), settings_).ok());
  }
}

TEST_F(SyncRoot, FolderIconThroughMetadata) {
  fs::path folder = make_folder("iconic");
  ASSERT_TRUE(ps::register_sync_root(folder.string(), settings_).ok());
  // Registration has to succeed with or without a metadata service, so the icon is compared only
  // when one can be read back.
  auto icon = ps::read_custom_icon(folder.string());
  if (!icon) {
    GTEST_SKIP() << "no GIO metadata service (gvfs) on the session bus: the bookmark was checked alone";
  }
  EXPECT_EQ(*icon, *settings_.icon_uri);
  ASSERT_TRUE(ps::unregister_sync_root(folder.string(), settings_).ok());
  EXPECT_EQ(ps::read_custom_icon(folder.string()), std::nullopt);
}

TEST(SyncRootSettings, BookmarksFollowTheConfigFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because a later setenv may invalidate the pointer from getenv. After that
  // `old` only tells whether the variable was set.
  std::string saved = old ? old : "";
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/korvantis-cfg", 1);
  EXPECT_EQ(ps::default_sync_root_settings().bookmarks_file, fs::path("/tmp/korvantis-cfg/gtk-3.0/bookmarks"));
  ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  ::setenv("HOME", "/tmp/korvantis-home", 1);
  // A relative XDG_CONFIG_HOME does not count, so the path falls back to .config under HOME.
  EXPECT_EQ(ps::default_sync_root_settings().bookmarks_file,
            fs::path("/tmp/korvantis-home/.config/gtk-3.0/bookmarks"));
  // `saved` is empty both for an unset variable and for one set to nothing; the pointer tells the
  // two apart.
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}
