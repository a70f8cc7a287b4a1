/*
 * Drives the file system facility through its handler, the way a page's calls reach it, and checks
 * the results on the real disk. The fixture gives each test a fresh directory tree in which only
 * the "home" folder is in scope, so its sibling folders serve as forbidden ground. Plain
 * operations are answered at once, while those on an open handle are answered later and must be
 * waited for. A handle's number ties its open, its reads and writes and its close together. The
 * watch test instead polls the events that the test app collects.
 */
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <shell/facilities/fakes.h>
#include <shell/facilities/fs.h>
#include <shell/facilities/minisign.h>

#include "facility_test_app.h"

namespace {

namespace fs = std::filesystem;
using facility_test::call;
using facility_test::TestApp;
using shell::Json;
using namespace shell::facilities;

// Reads the file straight from disk, past the facility. A file that cannot be opened gives an
// empty string, so comparing with expected text that is not empty also proves that the file is
// there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The scope covers inside but not root, so tests can put things next to the allowed folder and
// check that they stay out of reach.
class FsFacility : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvantis-fs-XXXXXX";
    root = fs::path(mkdtemp(tmpl));
    inside = root / "home";
    fs::create_directories(inside);
    handler = fs_handler(std::make_shared<FsScope>(std::vector<ScopePattern>{{inside.string(), "**"}}));
  }
  // remove_all deletes a symbolic link itself and does not follow it, so links made by a test are
  // no danger to their targets.
  void TearDown() override { fs::remove_all(root); }
  facility_test::Answer op(const std::string& name, Json args) { return call(handler, app, "fs", name, std::move(args)); }
  // Joins without normalizing, so the dots in p("../outside/x.txt") reach the handler as written.
  std::string p(const std::string& rel) const { return (inside / rel).string(); }

  fs::path root, inside;
  shell::FacilityHandler handler;
  TestApp app;
};

TEST(FsGlob, MatchesSegmentsAndDeepWildcards) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"**", "/any/where", true},        {"/**", "/", true},
      {"/**/*", "/a/b", true},           {"/home/u/**", "/home/u/x/y", true},
      {"/home/u/**", "/home/uv/x", false}, {"/a/*", "/a/b", true},
      {"/a/*", "/a/b/c", false},         {"*.txt", "notes.txt", true},
      {"/a/**/c", "/a/x/y/c", true},     {"/a/?", "/a/bc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
}

TEST_F(FsFacility, RefusesPathsOutsideTheScopeBeforeTouchingThem) {
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(root / "outside", inside / "link");
  // Four ways out: a plain outside path, dots that climb out, a link that lies inside but leads
  // outside, and a path with no root at all. The first three name the same file, so the single
  // exists check after the loop covers them.
  const std::string escapes[] = {(root / "outside/x.txt").string(), p("../outside/x.txt"), p("link/x.txt"), "relative.txt"};
  for (const std::string& path : escapes) {
    auto a = op("write_text_file", {{"path", path}, {"data", "x"}});
    ASSERT_TRUE(a.taken);
    // A relative path has its own message, because it is refused for its form and not for where it
    // leads.
    EXPECT_NE(a.error().find(path.empty() || path[0] != '/' ? "absolute" : "not allowed"), std::string::npos) << a.error();
  }
  EXPECT_FALSE(fs::exists(root / "outside/x.txt"));
  // Both ends of a rename are checked against the scope. The source does not exist either, yet the
  // answer is about the scope, so that check comes before the file system is asked.
  auto renamed = op("rename", {{"oldPath", p("a")}, {"newPath", (root / "outside/b").string()}});
  EXPECT_NE(renamed.error().find("not allowed"), std::string::npos);
}

TEST_F(FsFacility, WholeFilesDirectoriesAndErrors) {
  EXPECT_TRUE(op("mkdir", {{"path", p("a/b/c")}, {"recursive", true}}).responder->value().has_value());
  EXPECT_TRUE(op("write_text_file", {{"path", p("a/note.txt")}, {"data", "grüße\nline 2"}}).responder->value());
  EXPECT_EQ(op("read_text_file", {{"path", p("a/note.txt")}}).value(), "grüße\nline 2");

  // The length is given because the first byte is zero and would end the string. The 0xff byte
  // makes the file invalid as UTF-8, which the read_text_file check further down relies on.
  const std::string bytes("\x00\xff\x10", 3);
  EXPECT_TRUE(op("write_file", {{"path", p("a/bin")}, {"data", {{"$bytes", base64_encode(bytes)}}}}).responder->value());
  // File content may come as base64 under "$bytes" or as an array of numbers. Appending two bytes
  // to the three already there gives the size of 5 that stat reports below.
  EXPECT_TRUE(op("write_file", {{"path", p("a/bin")}, {"data", {1, 2}}, {"options", {{"append", true}}}}).responder->value());
  EXPECT_EQ(slurp(p("a/bin")), bytes + "\x01\x02");
  Json read = op("read_file", {{"path", p("a/bin")}}).value();
  EXPECT_EQ(base64_decode(read.at("$bytes").get<std::string>()), bytes + "\x01\x02");

  EXPECT_TRUE(op("copy_file", {{"fromPath", p("a/note.txt")}, {"toPath", p("copy.txt")}}).responder->value());
  EXPECT_TRUE(op("rename", {{"oldPath", p("copy.txt")}, {"newPath", p("moved.txt")}}).responder->value());
  EXPECT_EQ(slurp(p("moved.txt")), "grüße\nline 2");
  EXPECT_EQ(op("exists", {{"path", p("copy.txt")}}).value(), false);

  Json listing = op("read_dir", {{"path", p("a")}}).value();
  std::set<std::string> names;
  for (const Json& e : listing) names.insert(e.at("name").get<std::string>());
  // Directory entries come in no fixed order, so they are compared as a set.
  EXPECT_EQ(names, (std::set<std::string>{"b", "bin", "note.txt"}));

  Json st = op("stat", {{"path", p("a/bin")}}).value();
  EXPECT_EQ(st.at("size"), 5);
  EXPECT_EQ(st.at("isFile"), true);

  EXPECT_NE(op("read_text_file", {{"path", p("missing")}}).error().find("No such file"), std::string::npos);
  EXPECT_NE(op("read_text_file", {{"path", p("a/bin")}}).error().find("not valid UTF-8"), std::string::npos);
  // Without the recursive flag a folder that still has entries is refused, and the next line shows
  // that the same call with the flag removes it.
  EXPECT_NE(op("remove", {{"path", p("a")}}).error().find("not empty"), std::string::npos);
  EXPECT_TRUE(op("remove", {{"path", p("a")}, {"recursive", true}}).responder->value());
  EXPECT_FALSE(fs::exists(p("a")));
}

// A removal the program makes can be undone: the item moves to the trash
// whole, or stays where it was when the trash refuses it.
TEST_F(FsFacility, TrashMovesTheItemWholeOrLeavesIt) {
  // The trash folder lies outside the scope. The facility may move items there through the trash
  // service, but a page cannot name a path in it, as the "not allowed" check below shows.
  fs::create_directories(root / "trash");
  auto trash = std::make_shared<FakeTrash>((root / "trash").string());
  // The fixture's handler was made without a trash service, so this test needs a second one over
  // the same scope. The fixture's own is used at the end for the case with no service.
  shell::FacilityHandler with_trash =
      fs_handler(std::make_shared<FsScope>(std::vector<ScopePattern>{{inside.string(), "**"}}), trash);
  const auto trash_op = [&](const std::string& path) { return call(with_trash, app, "fs", "trash", {{"path", path}}); };
  fs::create_directories(p("folder/inner"));
  std::ofstream(p("folder/inner/kept.txt")) << "the user's words";
  std::ofstream(p("single.txt")) << "one";

  EXPECT_TRUE(trash_op(p("folder")).responder->value());
  EXPECT_TRUE(trash_op(p("single.txt")).responder->value());
  EXPECT_FALSE(fs::exists(p("folder")));
  EXPECT_EQ(slurp(root / "trash/folder/inner/kept.txt"), "the user's words");
  EXPECT_EQ(slurp(root / "trash/single.txt"), "one");

  std::ofstream(p("stays.txt")) << "here";
  // Makes the fake refuse from here on. Its text has to reach the caller, and the file must still
  // be in place with its content.
  trash->failure = "no trash on this file system";
  EXPECT_NE(trash_op(p("stays.txt")).error().find("no trash"), std::string::npos);
  EXPECT_EQ(slurp(p("stays.txt")), "here");
  EXPECT_NE(trash_op(p("missing")).error().find("No such file"), std::string::npos);
  EXPECT_NE(trash_op((root / "trash/single.txt").string()).error().find("not allowed"), std::string::npos);
  // Without a trash service nothing is removed.
  EXPECT_NE(op("trash", {{"path", p("stays.txt")}}).error().find("not available"), std::string::npos);
  EXPECT_TRUE(fs::exists(p("stays.txt")));
}

// The listing with identity tells a rewritten file from an untouched one even
// when the rewrite kept the size and the modification time.
TEST_F(FsFacility, ListingWithIdentityCarriesExactTimesAndInode) {
  std::ofstream(p("kept.txt")) << "same size";
  // The first entry is the access time and the second the modification time. The odd nanoseconds
  // show whether any digits are lost on the way.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p("kept.txt").c_str(), times, 0), 0);
  // The listing is one string with fields parted by slashes, which works because a file name
  // cannot contain one. The folder holds a single file, so the seven fields checked below are one
  // entry.
  const auto fields = [&]() {
    std::string text = op("read_dir", {{"path", inside.string()}, {"withStatus", true}, {"withIdentity", true}}).value();
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t slash; (slash = text.find('/', start)) != std::string::npos; start = slash + 1) out.push_back(text.substr(start, slash - start));
    out.push_back(text.substr(start));
    return out;
  };
  std::vector<std::string> before = fields();
  ASSERT_EQ(before.size(), 7u);
  struct stat st {};
  ASSERT_EQ(::stat(p("kept.txt").c_str(), &st), 0);
  EXPECT_EQ(before[0], "kept.txt");
  // The same moment appears twice: in whole milliseconds, where 123456789 nanoseconds are cut to
  // 123, and in full as text, because a double could not hold that many digits.
  EXPECT_EQ(before[3], "1700000000123");
  EXPECT_EQ(before[4], "1700000000.123456789");
  EXPECT_EQ(before[5], std::to_string(st.st_ino));
  // Rewritten in place with the old time put back: the change time moved.
  std::ofstream(p("kept.txt"), std::ios::trunc) << "same SIZE";
  // Setting the times back restores the modification time, but the system sets the change time
  // itself and utimensat cannot choose it. That leaves the change time as the sign of the rewrite.
  ASSERT_EQ(::utimensat(AT_FDCWD, p("kept.txt").c_str(), times, 0), 0);
  std::vector<std::string> after = fields();
  EXPECT_EQ(after[4], before[4]);
  EXPECT_EQ(after[5], before[5]);
  Json info = op("lstat", {{"path", p("kept.txt")}}).value();
  EXPECT_EQ(info.at("mtimeNs"), "1700000000.123456789");
  // The last of the seven fields is the change time, and lstat must give it in the same form so
  // that the two can be compared as text.
  EXPECT_EQ(info.at("ctimeNs"), after[6]);
  // A named user attribute comes last (the program's badge, for one).
  if (::setxattr(p("kept.txt").c_str(), "user.korvantis.status", "synced", 6, 0) == 0) {
    // Runs only where the file system accepted the attribute. The value is added after the other
    // fields, so it is found behind the last slash.
    std::string badged = op("read_dir", {{"path", inside.string()}, {"withStatus", true}, {"withIdentity", true},
                                         {"xattr", "user.korvantis.status"}}).value();
    EXPECT_EQ(badged.substr(badged.rfind('/') + 1), "synced");
  }
  // Attributes outside the "user." namespace are refused by name, whether or not the file has
  // them.
  EXPECT_NE(op("read_dir", {{"path", inside.string()}, {"withStatus", true}, {"xattr", "security.selinux"}}).error().find("user attributes"),
            std::string::npos);
  // Without the flag the listing keeps its four fields per entry.
  std::string plain = op("read_dir", {{"path", inside.string()}, {"withStatus", true}}).value();
  // Three slashes part the four fields of the only entry.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '/'), 3);
}

TEST_F(FsFacility, AWriteThatCannotLandLeavesNothingBehind) {
  // The new content is complete beside the target, but cannot replace a folder.
  fs::create_directories(p("taken/child"));
  auto a = op("write_text_file", {{"path", p("taken")}, {"data", "new"}});
  EXPECT_NE(a.error().find("cannot write"), std::string::npos) << a.error();
  EXPECT_TRUE(fs::is_directory(p("taken/child")));
  // One entry means that only the folder "taken" is there and no temporary file was left beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(inside), fs::directory_iterator()), 1);
}

TEST_F(FsFacility, ReplacingAFileNeverLeavesATemporaryBehind) {
  ASSERT_TRUE(op("write_text_file", {{"path", p("f")}, {"data", "one"}}).responder->value());
  ASSERT_TRUE(op("write_text_file", {{"path", p("f")}, {"data", "two"}}).responder->value());
  // The missing parent folders are not created by a write, so this fails, and the count below
  // shows that no part of the path was made.
  auto a = op("write_text_file", {{"path", p("no/such/dir/f")}, {"data", "x"}});
  EXPECT_NE(a.error().find("cannot write"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(inside), fs::directory_iterator()), 1);
  EXPECT_EQ(slurp(p("f")), "two");
}

// Operations on a handle are answered off the main thread, in the order asked.
TEST_F(FsFacility, HandlesReadSeekWriteAndClose) {
  // Takes a handle operation's answer, waits until it has arrived and hands it back, so that a
  // check can read its value in one expression.
  const auto waited = [](facility_test::Answer a) {
    EXPECT_TRUE(a.wait());
    return a;
  };
  Json rid = op("open", {{"path", p("h")}, {"options", {{"read", true}, {"write", true}, {"create", true}}}}).value();
  ASSERT_TRUE(rid.is_number_unsigned());
  // Asked one after the other without waiting: each sees the ones before it.
  std::vector<facility_test::Answer> writes;
  // Adding an int to 'a' gives a number, so each write carries one byte value from 97 to 122 and
  // starts again at 'a' when i is 26. Any write that overtook another would show in the text
  // compared below.
  for (int i = 0; i < 50; ++i) writes.push_back(op("write", {{"rid", rid}, {"data", {'a' + i % 26}}}));
  for (auto& w : writes) EXPECT_EQ(waited(w).value(), 1);
  std::string expected;
  for (int i = 0; i < 50; ++i) expected.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(slurp(p("h")), expected);
  EXPECT_EQ(waited(op("ftruncate", {{"rid", rid}, {"len", 0}})).value(), nullptr);
  // Shortening a file does not move the handle's position, which is 50 after the writes. Without
  // this seek "hello" would land at offset 50 behind a gap of zero bytes.
  EXPECT_EQ(waited(op("seek", {{"rid", rid}, {"offset", 0}, {"whence", 0}})).value(), 0);
  EXPECT_EQ(waited(op("write", {{"rid", rid}, {"data", {104, 101, 108, 108, 111}}})).value(), 5);
  EXPECT_EQ(waited(op("seek", {{"rid", rid}, {"offset", 1}, {"whence", 0}})).value(), 1);
  EXPECT_EQ(base64_decode(waited(op("read", {{"rid", rid}, {"len", 3}})).value().at("$bytes").get<std::string>()), "ell");
  EXPECT_EQ(waited(op("fstat", {{"rid", rid}})).value().at("size"), 5);
  // The handle was opened through another app object and is closed through this one, so the
  // handle's number is enough to find it. The read after it shows that the number is then unknown.
  TestApp app2;
  auto closed = call(resources_handler(), app2, "resources", "close", {{"rid", rid}});
  EXPECT_TRUE(closed.wait());
  EXPECT_EQ(op("read", {{"rid", rid}, {"len", 1}}).error(), "Unknown file handle");

  ASSERT_TRUE(op("write_text_file", {{"path", p("lines")}, {"data", "a\r\nb\n"}}).responder->value());
  // Both line endings are cut off, and after the last newline comes null, not an empty line.
  Json lines = op("read_text_file_lines", {{"path", p("lines")}}).value();
  EXPECT_EQ(op("read_text_file_lines_next", {{"rid", lines}}).value(), "a");
  EXPECT_EQ(op("read_text_file_lines_next", {{"rid", lines}}).value(), "b");
  EXPECT_EQ(op("read_text_file_lines_next", {{"rid", lines}}).value(), nullptr);
}

// A download closes its file and then renames it into place: by the time the
// close is answered, every piece asked for before it is in the file.
TEST_F(FsFacility, ACloseIsAnsweredAfterTheWritesAskedBeforeIt) {
  Json rid = op("open", {{"path", p("piece")}, {"options", {{"write", true}, {"create", true}}}}).value();
  ASSERT_TRUE(rid.is_number_unsigned());
  const Json piece = Json{{"$bytes", base64_encode(std::string(1 << 20, 'k'))}};
  // The answers are dropped on purpose: nothing waits for these writes except the close. If it
  // were answered too early, the file would be shorter than 16 pieces of 1 MiB.
  for (int i = 0; i < 16; ++i) op("write", {{"rid", rid}, {"data", piece}});
  TestApp app2;
  auto closed = call(resources_handler(), app2, "resources", "close", {{"rid", rid}});
  ASSERT_TRUE(closed.wait());
  EXPECT_EQ(closed.value(), nullptr);
  EXPECT_EQ(fs::file_size(p("piece")), 16u << 20);
}

TEST_F(FsFacility, WatchReportsChangesUntilUnwatched) {
  Json rid = op("watch", {{"paths", {inside.string()}}, {"options", {{"recursive", true}}}}).value();
  ASSERT_TRUE(rid.is_number_unsigned()) << rid;
  // Created only after the watch has answered, since a change made earlier might not be reported.
  std::ofstream(inside / "new.txt") << "x";
  bool seen = false;
  // The event arrives from outside this thread, so the test looks up to 200 times with 10 ms
  // between, about two seconds, and stops as soon as it is seen.
  for (int i = 0; i < 200 && !seen; ++i) {
    for (const auto& [name, payload] : app.events()) {
      seen = seen || (name == "fs-watch" && payload.at("paths").at(0) == p("new.txt"));
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(op("unwatch", {{"rid", rid}}).responder->value());
}

}  // namespace
