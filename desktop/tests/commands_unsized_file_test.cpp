// The file commands on a file system that does not know its files' sizes: a
// FUSE mount whose files report a length of 0 and give their bytes all the
// same, one of them without end. Such a file is read only as far as a small
// allowance, and one that gives more fails with a clear error at once.
#define FUSE_USE_VERSION 312

#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "fake_call.h"
#include "korvantis/commands/invoke_handler.h"

namespace korvantis::commands {
namespace {

namespace fs = std::filesystem;
using testing::answer_text;
using testing::make_call;
using Json = nlohmann::json;

constexpr std::string_view kSmallContent = "a few bytes of an unsized file\n";

// "/small" gives kSmallContent; "/endless" gives a byte for every offset.
int unsized_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, "/small") != 0 && std::strcmp(path, "/endless") != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = 0;
  return 0;
}

int unsized_open(const char*, fuse_file_info* fi) {
  // Reads reach the file system whatever the reported length says.
  fi->direct_io = 1;
  return 0;
}

int unsized_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, "/endless") == 0) {
    for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<char>((offset + static_cast<off_t>(i)) % 251);
    return static_cast<int>(size);
  }
  if (offset >= static_cast<off_t>(kSmallContent.size())) return 0;
  size_t n = std::min(size, kSmallContent.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, kSmallContent.data() + offset, n);
  return static_cast<int>(n);
}

class UnsizedFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mount_point_ = new fs::path(fs::temp_directory_path() / ("korvantis-unsized-" + std::to_string(::getpid())));
    fs::create_directories(*mount_point_);
    static fuse_operations ops{};
    ops.getattr = unsized_getattr;
    ops.open = unsized_open;
    ops.read = unsized_read;
    char program[] = "korvantis-unsized-fs";
    char* argv[] = {program};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr || fuse_mount(fuse_, mount_point_->c_str()) != 0) {
      if (fuse_ != nullptr) fuse_destroy(fuse_);
      fuse_ = nullptr;
      return;
    }
    loop_ = new std::thread([] { fuse_loop(fuse_); });
  }

  static void TearDownTestSuite() {
    if (fuse_ != nullptr) {
      // Unmounting ends the loop's wait for the next request.
      fuse_exit(fuse_);
      fuse_unmount(fuse_);
      loop_->join();
      delete loop_;
      fuse_destroy(fuse_);
      fuse_ = nullptr;
    }
    std::error_code ignored;
    fs::remove(*mount_point_, ignored);
    delete mount_point_;
  }

  void SetUp() override {
    if (fuse_ == nullptr) GTEST_SKIP() << "no FUSE mount here (needs /dev/fuse and fusermount3)";
  }

  static std::string path(const char* name) { return (*mount_point_ / name).string(); }

  // The answer as the page sees it: the base64 text (its start, when long)
  // or the digest, or "error: <text>".
  std::string run(const char* command, Json args) {
    auto call = make_call(command, std::move(args));
    EXPECT_TRUE(invoke_handler(app_, call.invocation));
    return answer_text(call.responder->wait(), [](const Json& v) {
      std::string text = v.is_string() ? v.get<std::string>() : v.value("$bytes", "?");
      if (text.size() <= 100) return text;
      return text.substr(0, 100) + "... (" + std::to_string(text.size()) + " characters)";
    });
  }

  static fs::path* mount_point_;
  static fuse* fuse_;
  static std::thread* loop_;
  testing::FakeApp app_;
};

fs::path* UnsizedFiles::mount_point_ = nullptr;
fuse* UnsizedFiles::fuse_ = nullptr;
std::thread* UnsizedFiles::loop_ = nullptr;

TEST_F(UnsizedFiles, ContentWithinTheAllowanceIsReadAndHashed) {
  ASSERT_EQ(fs::file_size(path("small")), 0u);
  EXPECT_EQ(run("read_file_chunk", {{"path", path("small")}, {"offset", 0}, {"size", 1 << 20}}),
            "YSBmZXcgYnl0ZXMgb2YgYW4gdW5zaXplZCBmaWxlCg==");
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(kSmallContent.data()), kSmallContent.size(), md);
  std::string hex;
  for (unsigned char c : md) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(run("compute_file_checksum", {{"path", path("small")}}), hex);
}

// Without the bound the checksum would run for ever and the chunk would pass
// a cut-off piece for the rest of the file.
TEST_F(UnsizedFiles, EndlessContentFailsBothCommandsWithTheReason) {
  const std::string reason = "the file holds more than the 0 bytes it reports";
  EXPECT_EQ(run("compute_file_checksum", {{"path", path("endless")}}),
            "error: Failed to read file for checksum: " + reason);
  EXPECT_EQ(run("read_file_chunk", {{"path", path("endless")}, {"offset", 0}, {"size", UINT64_MAX}}),
            "error: Failed to read file chunk: " + reason);
  EXPECT_EQ(run("read_file_chunk", {{"path", path("endless")}, {"offset", std::uint64_t(1) << 40}, {"size", 4 << 20}}),
            "error: Failed to read file chunk: " + reason);
  // A range that ends within the allowance is answered: it cannot tell the
  // file's end.
  std::string piece = run("read_file_chunk", {{"path", path("endless")}, {"offset", 0}, {"size", 3}});
  EXPECT_EQ(piece, "AAEC");
}

}  // namespace
}  // namespace korvantis::commands
