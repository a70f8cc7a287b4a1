// What read_small_file takes and what it passes over: everything that is not a
// small regular file answers nothing, and nothing blocks or fills memory.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform_base/read_small_file.h"

namespace {

namespace fs = std::filesystem;

// Each path is read with a limit of 10, so the files of ten and eleven bytes sit on either side of
// the boundary.
TEST(ReadSmallFile, OnlySmallRegularFilesAreRead) {
  std::string tmpl = (fs::temp_directory_path() / "korvantis-small-file-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(dir / "ten") << "0123456789";
  std::ofstream(dir / "eleven") << "0123456789A";
  std::ofstream(dir / "empty");
  fs::create_directory(dir / "folder");
  // Nobody opens this FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // stat follows the link and finds a character device, which is refused before a read; the device
  // itself would never report an end.
  fs::create_symlink("/dev/zero", dir / "zero-link");
  fs::create_symlink(dir / "ten", dir / "ten-link");

  struct Row {
    const char* name;
    std::string path;
    // An empty string and nullopt are different answers: the empty file is read with success, the
    // missing one is not.
    std::optional<std::string> expect;
  } rows[] = {
      {"at the limit", (dir / "ten").string(), "0123456789"},
      {"one byte past the limit", (dir / "eleven").string(), std::nullopt},
      {"empty", (dir / "empty").string(), ""},
      {"link to a regular file", (dir / "ten-link").string(), "0123456789"},
      {"missing", (dir / "missing").string(), std::nullopt},
      {"directory", (dir / "folder").string(), std::nullopt},
      {"FIFO without a writer", (dir / "fifo").string(), std::nullopt},
      {"link to /dev/zero", (dir / "zero-link").string(), std::nullopt},
      {"/dev/zero", "/dev/zero", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform_base::read_small_file(row.path, 10), row.expect);
  }
  fs::remove_all(dir);
}

TEST(ReadSmallFile, AlreadyHoldsOnlyAPrivateRegularFileWithTheSameBytes) {
  std::string tmpl = (fs::temp_directory_path() / "korvantis-holds-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // The mode is set by chmod, because the one a new file gets depends on the umask.
  auto make = [&](const char* name, const char* text, mode_t mode) {
    std::ofstream(dir / name) << text;
    ::chmod((dir / name).c_str(), mode);
  };
  make("private", "token", 0600);
  make("shared", "token", 0644);
  fs::create_symlink(dir / "private", dir / "link");

  struct Row {
    const char* name;
    const char* file;
    std::string_view bytes;
    bool expect;
  } rows[] = {
      {"same bytes", "private", "token", true},
      {"other bytes of the same length", "private", "TOKEN", false},
      {"a prefix", "private", "tok", false},
      {"more bytes", "private", "token!", false},
      {"readable by others", "shared", "token", false},
      {"a link to a private file", "link", "token", false},
      {"missing", "missing", "", false},
  };
  // "TOKEN" passes the size check and is decided by comparing contents, whereas "tok" and "token!"
  // already fail on size. The shared file and the link hold the right bytes and fail on mode and
  // file type.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform_base::already_holds((dir / row.file).string(), row.bytes), row.expect);
  }
  fs::remove_all(dir);
}

}  // namespace
