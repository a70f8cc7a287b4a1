// The local file read and checksum commands, end to end through the handler:
// what the page receives for each range and each failure.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "fake_call.h"
#include "korvantis/commands/invoke_handler.h"

namespace korvantis::commands {
namespace {

namespace fs = std::filesystem;
using testing::answer_text;
using testing::make_call;
using Json = nlohmann::json;

class FileCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("korvantis-files-" + std::to_string(::getpid())));
    fs::create_directories(*dir_ / "folder");
    write(*dir_ / "ten.bin", "0123456789");
    write(*dir_ / "empty.bin", "");
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    write(*dir_ / "all-bytes.bin", all);
    fs::create_symlink(*dir_ / "ten.bin", *dir_ / "ten-link");
    fs::create_symlink("/dev/zero", *dir_ / "zero-link");
    ASSERT_EQ(::mkfifo((*dir_ / "fifo").c_str(), 0600), 0);
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = (*dir_ / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(socket_, 1), 0);
  }
  static void TearDownTestSuite() {
    ::close(socket_);
    fs::remove_all(*dir_);
    delete dir_;
  }
  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string path(const char* name) { return (*dir_ / name).string(); }

  // The answer as the page sees it: the decoded bytes, or "error: <text>".
  // Through the app scheme's route, bytes come as a binary value instead.
  std::string run(const char* command, Json args, bool by_route = false) {
    auto call = make_call(command, std::move(args), false, by_route);
    EXPECT_TRUE(invoke_handler(app_, call.invocation));
    return answer_text(call.responder->wait(), [by_route](const Json& v) -> std::string {
      if (v.is_string()) return v.get<std::string>();
      if (!by_route) return decode_bytes(v);
      EXPECT_TRUE(v.is_binary()) << v.dump();
      if (!v.is_binary()) return "not binary";
      return std::string(v.get_binary().begin(), v.get_binary().end());
    });
  }

  static std::string decode_bytes(const Json& v) {
    EXPECT_TRUE(v.is_object() && v.size() == 1 && v.contains("$bytes")) << v.dump();
    std::string b64 = v.value("$bytes", "");
    if (b64.empty()) return "";
    std::string out(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    EXPECT_GE(n, 0);
    std::size_t pad = b64.size() - b64.find_last_not_of('=') - 1;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
  }

  static fs::path* dir_;
  static int socket_;
  testing::FakeApp app_;
};

fs::path* FileCommands::dir_ = nullptr;
int FileCommands::socket_ = -1;

struct ChunkRow {
  const char* name;
  const char* file;  // under the fixture folder; may be a missing name
  std::uint64_t offset;
  std::uint64_t size;
  std::string expect;
};

// Test names in listings show the row, not its bytes.
inline void PrintTo(const ChunkRow& row, std::ostream* os) { *os << row.name; }

class Chunk : public FileCommands, public ::testing::WithParamInterface<ChunkRow> {};

// The same range, or the same failure, whether the page asks by message or
// through the app scheme's route.
TEST_P(Chunk, AnswersTheRangeOrTheFailure) {
  const ChunkRow& row = GetParam();
  for (bool by_route : {false, true}) {
    EXPECT_EQ(run("read_file_chunk", {{"path", path(row.file)}, {"offset", row.offset}, {"size", row.size}}, by_route),
              row.expect)
        << (by_route ? "through the route" : "by message");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Chunk,
    ::testing::Values(
        ChunkRow{"middle", "ten.bin", 2, 3, "234"},
        ChunkRow{"size_zero", "ten.bin", 4, 0, ""},
        ChunkRow{"offset_at_end", "ten.bin", 10, 5, ""},
        ChunkRow{"offset_past_end", "ten.bin", 11, 5, ""},
        ChunkRow{"range_past_end_is_cut_at_end", "ten.bin", 7, 10, "789"},
        ChunkRow{"whole_file", "ten.bin", 0, 10, "0123456789"},
        // Buffers are bounded by the file, so these never try to reserve
        // terabytes (which would fail or end the process).
        ChunkRow{"size_far_beyond_file", "ten.bin", 0, std::uint64_t(1) << 40, "0123456789"},
        ChunkRow{"size_u64_max", "ten.bin", 8, UINT64_MAX, "89"},
        ChunkRow{"offset_beyond_any_file_position", "ten.bin", UINT64_MAX, 1,
                 "error: Failed to seek file: Invalid argument (os error 22)"},
        ChunkRow{"missing_file", "missing.bin", 0, 1,
                 "error: Failed to open file: No such file or directory (os error 2)"},
        ChunkRow{"directory", "folder", 0, 16,
                 "error: Failed to read file chunk: Is a directory (os error 21)"},
        ChunkRow{"empty_file", "empty.bin", 0, 100, ""},
        ChunkRow{"link_to_a_file_reads_the_file", "ten-link", 3, 4, "3456"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileCommands, EveryByteValueSurvivesTheByteAnswer) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(run("read_file_chunk", {{"path", path("all-bytes.bin")}, {"offset", 0}, {"size", 256}}), all);
  // Lengths 1 and 2 past a multiple of three need padding.
  EXPECT_EQ(run("read_file_chunk", {{"path", path("all-bytes.bin")}, {"offset", 250}, {"size", 4}}),
            all.substr(250, 4));
  EXPECT_EQ(run("read_file_chunk", {{"path", path("all-bytes.bin")}, {"offset", 251}, {"size", 8}}),
            all.substr(251));
}

struct SpecialRow {
  const char* name;
  const char* file;  // under the fixture folder when relative
  const char* kind;
};

inline void PrintTo(const SpecialRow& row, std::ostream* os) { *os << row.name; }

class SpecialFile : public FileCommands, public ::testing::WithParamInterface<SpecialRow> {
 protected:
  std::string target() const {
    const char* file = GetParam().file;
    return file[0] == '/' ? std::string(file) : path(file);
  }
};

// What is not a regular file is refused at once: a FIFO would block the open
// until a writer came, a device or a file of the kernel's own file systems
// would feed a checksum or a huge read forever.
TEST_P(SpecialFile, IsRefusedAtOpenByBothCommands) {
  const std::string kind = GetParam().kind;
  for (bool by_route : {false, true}) {
    EXPECT_EQ(run("read_file_chunk", {{"path", target()}, {"offset", 0}, {"size", std::uint64_t(1) << 40}}, by_route),
              "error: Failed to open file: not a regular file (" + kind + ")");
  }
  EXPECT_EQ(run("compute_file_checksum", {{"path", target()}}),
            "error: Failed to open file for checksum: not a regular file (" + kind + ")");
}

INSTANTIATE_TEST_SUITE_P(Rows, SpecialFile,
                         ::testing::Values(SpecialRow{"fifo_without_writer", "fifo", "FIFO"},
                                           SpecialRow{"unix_socket", "socket", "socket"},
                                           SpecialRow{"dev_zero", "/dev/zero", "character device"},
                                           SpecialRow{"dev_urandom", "/dev/urandom", "character device"},
                                           SpecialRow{"link_to_dev_zero", "zero-link", "character device"},
                                           // Report 0 and read as hundreds of gigabytes.
                                           SpecialRow{"proc_page_map", "/proc/self/pagemap", "file on procfs"},
                                           SpecialRow{"proc_command_line", "/proc/self/cmdline", "file on procfs"},
                                           // Reports a page and holds a few bytes.
                                           SpecialRow{"sysfs_attribute", "/sys/devices/system/cpu/online", "file on sysfs"}),
                         [](const auto& info) { return std::string(info.param.name); });

// More bad calls than the blocking pool has threads, then an ordinary one: it
// is answered, and so is every bad call.
TEST_F(FileCommands, FloodOfCallsOnSpecialFilesLeavesAnOrdinaryCallAnswered) {
  std::vector<testing::Call> bad;
  for (int i = 0; i < 520; ++i) {
    const std::string target = i % 2 == 0 ? path("fifo") : std::string("/dev/zero");
    bad.push_back(i % 4 < 2 ? make_call("compute_file_checksum", {{"path", target}})
                            : make_call("read_file_chunk", {{"path", target}, {"offset", 0}, {"size", 1 << 30}}));
    ASSERT_TRUE(invoke_handler(app_, bad.back().invocation));
  }
  EXPECT_EQ(run("read_file_chunk", {{"path", path("ten.bin")}, {"offset", 0}, {"size", 3}}), "012");
  for (auto& call : bad) {
    auto answer = call.responder->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->resolved);
    EXPECT_THAT(answer->error, ::testing::HasSubstr("not a regular file"));
  }
}

TEST_F(FileCommands, PathWithNulFailsAtOpenForBothCommands) {
  std::string with_nul = path("ten.bin") + std::string(1, '\0') + "tail";
  EXPECT_EQ(run("read_file_chunk", {{"path", with_nul}, {"offset", 0}, {"size", 1}}),
            "error: Failed to open file: file name contained an unexpected NUL byte");
  EXPECT_EQ(run("compute_file_checksum", {{"path", with_nul}}),
            "error: Failed to open file for checksum: file name contained an unexpected NUL byte");
}

TEST_F(FileCommands, ChecksumFailuresNameTheStep) {
  EXPECT_EQ(run("compute_file_checksum", {{"path", path("missing.bin")}}),
            "error: Failed to open file for checksum: No such file or directory (os error 2)");
  EXPECT_EQ(run("compute_file_checksum", {{"path", path("folder")}}),
            "error: Failed to read file for checksum: Is a directory (os error 21)");
}

std::string one_shot_sha256(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

TEST_F(FileCommands, ChecksumEqualsOneShotDigestOfTheSameBytes) {
  EXPECT_EQ(run("compute_file_checksum", {{"path", path("empty.bin")}}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Larger than the reader's buffer and not a multiple of any buffer size.
  std::string bytes(3 * 256 * 1024 + 7, '\0');
  std::mt19937 gen(7);
  for (auto& c : bytes) c = static_cast<char>(gen());
  write(*dir_ / "large.bin", bytes);
  EXPECT_EQ(run("compute_file_checksum", {{"path", path("large.bin")}}), one_shot_sha256(bytes));
}

// With its status the checksum answers the size and modification time of
// the very content it hashed: one call where an upload made a stat and a hash.
TEST_F(FileCommands, ChecksumWithStatusGivesTheHashedFilesSizeAndTime) {
  std::string bytes(5 * 256 * 1024 + 3, 'k');
  write(*dir_ / "status.bin", bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path("status.bin").c_str(), &st), 0);
  auto call = make_call("compute_file_checksum", {{"path", path("status.bin")}, {"withStatus", true}});
  ASSERT_TRUE(invoke_handler(app_, call.invocation));
  auto answer = call.responder->wait();
  ASSERT_TRUE(answer && answer->resolved) << (answer ? answer->error : "no answer");
  EXPECT_EQ(answer->value, (Json{{"hash", one_shot_sha256(bytes)},
                                 {"size", bytes.size()},
                                 {"mtime", std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000}}));
  // Without it, the answer stays the bare hash.
  EXPECT_EQ(run("compute_file_checksum", {{"path", path("status.bin")}, {"withStatus", false}}), one_shot_sha256(bytes));
}

}  // namespace
}  // namespace korvantis::commands
