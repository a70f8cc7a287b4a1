// Where a provider's diagnostics go: the journal's native socket at their
// level, standard error without a journal, and never standard output.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fileprovider/log.h"

namespace fs = std::filesystem;
namespace plog = fileprovider::log;

namespace {

// Decodes one datagram of the journal's native protocol.
std::map<std::string, std::string> fields_of(const std::string& d) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < d.size()) {
    size_t eol = d.find('\n', i);
    std::string head = d.substr(i, eol - i);
    // A head with an equals sign is the short form, KEY=value on one line. A head without one is
    // the name of a field whose value may contain line breaks and is therefore sent with its
    // length.
    if (auto eq = head.find('='); eq != std::string::npos) {
      out[head.substr(0, eq)] = head.substr(eq + 1);
      i = eol + 1;
      continue;
    }
    uint64_t n = 0;
    // The length is eight bytes, lowest first, right after the name's line break. For
    // "failed:\nPRIORITY=0" it is 18, so the break inside the value does not end the field.
    for (int k = 0; k < 8; ++k) n |= uint64_t(static_cast<unsigned char>(d[eol + 1 + k])) << (8 * k);
    out[head] = d.substr(eol + 9, n);
    // Skips the eight length bytes, the value and the line break that closes it.
    i = eol + 9 + n + 1;
  }
  return out;
}

// Sends a standard stream into a file for the life of the object.
class Redirect {
 public:
  Redirect(int fd, const fs::path& file) : fd_(fd), saved_(::dup(fd)) {
    // Text already buffered belongs to the old target and must leave before the descriptor
    // changes. The destructor flushes for the same reason before it switches back.
    std::fflush(nullptr);
    int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  ~Redirect() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProviderLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so it needs a string of its own to modify.
    std::string tmpl = (fs::temp_directory_path() / "fp-log-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    plog::set_sink(previous_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  // Runs when the fixture is constructed: it removes the current sink and keeps it for TearDown to
  // restore.
  plog::Sink previous_ = plog::set_sink(nullptr);
};

}  // namespace

TEST_F(ProviderLog, LinesReachTheJournalAtTheirLevelAndNothingElse) {
  const fs::path socket_path = dir_ / "journal";
  int journal = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  // The socket is bound before anything is logged, so the datagrams wait in its queue until they
  // are read below.
  ASSERT_EQ(::bind(journal, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  {
    // The redirects end with this block, so test failures reported later reach the real streams.
    Redirect out(STDOUT_FILENO, dir_ / "stdout"), err(STDERR_FILENO, dir_ / "stderr");
    plog::set_sink(plog::system_log_sink(socket_path, "KorvantisProvider"));
    plog::info("[FileProviderEnumerator] Enumerated 3 items for container: 42");
    plog::system("failed:\nPRIORITY=0");  // a line break cannot forge a field
  }
  std::map<std::string, std::string> got[2];
  for (auto& g : got) {
    char buf[4096];
    // Both lines were sent before this point. Without waiting, a missing one fails the test
    // instead of blocking it.
    ssize_t n = ::recv(journal, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    g = fields_of(std::string(buf, static_cast<size_t>(n)));
  }
  ::close(journal);
  // Comparing the whole map also rejects additional fields.
  EXPECT_EQ(got[0], (std::map<std::string, std::string>{
                        {"PRIORITY", "6"},
                        {"SYSLOG_IDENTIFIER", "KorvantisProvider"},
                        {"MESSAGE", "[FileProviderEnumerator] Enumerated 3 items for container: 42"}}));
  // In syslog terms 3 is an error and 6 above is informational.
  EXPECT_EQ(got[1]["PRIORITY"], "3");
  EXPECT_EQ(got[1]["MESSAGE"], "failed:\nPRIORITY=0");
  EXPECT_EQ(slurp(dir_ / "stdout"), "");
  EXPECT_EQ(slurp(dir_ / "stderr"), "");
}

TEST_F(ProviderLog, WithoutAJournalLinesGoToStandardError) {
  {
    Redirect out(STDOUT_FILENO, dir_ / "stdout"), err(STDERR_FILENO, dir_ / "stderr");
    plog::set_sink(plog::system_log_sink(dir_ / "no-journal-here", "KorvantisProvider"));
    plog::info("listed");
    plog::system("broke");
  }
  EXPECT_EQ(slurp(dir_ / "stdout"), "");
  // Both levels arrive in order, one line each and without a prefix.
  EXPECT_EQ(slurp(dir_ / "stderr"), "listed\nbroke\n");
}
