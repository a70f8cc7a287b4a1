/*
 * Checks the path of a native panic report from the hook that writes it to the check that hands it
 * over and deletes it. The fixture points TMPDIR at a fresh directory for each of its tests, and
 * both sides find the report through that variable, so it must be set before either is called. The
 * tests cover the file's exact form, replacement by a later panic, unreadable or linked files and
 * writers on several threads. The last test works without the fixture and checks only how the
 * directory is chosen.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "panic_report.h"

namespace {

namespace fs = std::filesystem;
using korvantis::PanicInfo;

class PanicReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/korvantis-panic-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    fs::remove_all(dir);
  }
  fs::path report() const { return dir / "korvantis_desktop_panic.json"; }
  std::string read_report() const {
    std::ifstream in(report(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
};

TEST_F(PanicReport, HookWritesOneCompactReportWithTheFourKeys) {
  const std::source_location here = std::source_location::current();
  testing::internal::CaptureStderr();
  korvantis::panic_hook(PanicInfo{"index 7 out of range", here});
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string location =
      std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" + std::to_string(here.column());
  EXPECT_EQ(err, "[Korvantis native panic] at " + location + ": index 7 out of range\n");

  const std::string text = read_report();
  // The first space or newline in the file must be the one after "index" in the payload.
  // Indentation, or a space after a colon, would come earlier and fail the check.
  EXPECT_EQ(text.find_first_of(" \n"), text.find(' ', text.find("index")));  // spaces only inside values
  // The ordered type keeps the keys as they stand in the file. Plain nlohmann::json sorts them,
  // and as the expected list is alphabetical it would hide a wrong order.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"location", "payload", "timestamp", "type"}));
  EXPECT_EQ(parsed["location"], location);
  EXPECT_EQ(parsed["payload"], "index 7 out of range");
  EXPECT_TRUE(parsed["timestamp"].is_number_integer());
  EXPECT_GT(parsed["timestamp"].get<long long>(), 1600000000);
  EXPECT_EQ(parsed["type"], korvantis::kPanicReportType);
  // The mask drops everything but the permission bits, and what remains must be exactly read and
  // write for the owner.
  EXPECT_EQ(fs::status(report()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PanicReport, NonTextPayloadAndTheLaterPanicWins) {
  korvantis::panic_hook(PanicInfo{"first", std::source_location::current()});
  testing::internal::CaptureStderr();
  korvantis::panic_hook(PanicInfo{std::nullopt, std::source_location::current()});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(korvantis::kUnrecognisedPayload).size(), 26u);
  EXPECT_EQ(nlohmann::json::parse(read_report())["payload"], korvantis::kUnrecognisedPayload);
}

TEST_F(PanicReport, CheckHandsTheReportOverOnce) {
  // With no report the answer is a null value and not an error, and asking creates no file.
  EXPECT_EQ(korvantis::check_and_clear_panic_report().value(), nullptr);
  EXPECT_FALSE(fs::exists(report()));
  korvantis::panic_hook(PanicInfo{"boom", std::source_location::current()});
  const std::string text = read_report();
  EXPECT_EQ(korvantis::check_and_clear_panic_report().value(), text);
  EXPECT_EQ(korvantis::check_and_clear_panic_report().value(), nullptr);
}

TEST_F(PanicReport, UnreadableReportsAreDroppedAndDeleted) {
  // The bytes FF and FE never occur in UTF-8. Such a report is given up as null but still deleted,
  // so it does not come back at the next check.
  std::ofstream(report(), std::ios::binary) << "{\"payload\":\"\xff\xfe\"}";
  EXPECT_EQ(korvantis::check_and_clear_panic_report().value(), nullptr);
  EXPECT_FALSE(fs::exists(report()));
  // A link planted under the report's name is neither followed nor read.
  std::ofstream(dir / "victim") << "secret";
  fs::create_symlink(dir / "victim", report());
  EXPECT_EQ(korvantis::check_and_clear_panic_report().value(), nullptr);
  korvantis::panic_hook(PanicInfo{"after the plant", std::source_location::current()});
  EXPECT_FALSE(fs::is_symlink(report()));
  std::ifstream victim(dir / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "secret");
}

TEST_F(PanicReport, ConcurrentPanicsLeaveOneWholeReport) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The 400 writes each carry 2000 copies of one letter per thread. A mix of two reports would
    // show as broken JSON or as a payload with a second letter.
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        korvantis::panic_hook(PanicInfo{std::string(2000, static_cast<char>('a' + t)), std::source_location::current()});
      }
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  nlohmann::json parsed = nlohmann::json::parse(read_report());
  const std::string payload = parsed["payload"];
  EXPECT_EQ(payload, std::string(2000, payload[0]));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporaries left
}

TEST(PanicReportDir, FollowsTmpdirThenTheRuntimeDirectory) {
  setenv("TMPDIR", "/somewhere/tmp/", 1);
  EXPECT_EQ(korvantis::panic_report_path(), "/somewhere/tmp/korvantis_desktop_panic.json");
  // Each variable is removed before the next choice is checked, ending at "/tmp" with neither set.
  // The directories need not exist, as only paths are computed.
  unsetenv("TMPDIR");
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(korvantis::panic_temp_dir(), "/run/user/1000");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(korvantis::panic_temp_dir(), "/tmp");
}

}  // namespace
