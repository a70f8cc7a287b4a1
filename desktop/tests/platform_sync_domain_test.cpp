// File Provider domain registration through the bridge, with a scripted domain
// manager and with the registry the Linux build records domains in.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/services.h"
#include "platform_sync/file_provider.h"
#include "secrets/fake_secret_store.h"

namespace fs = std::filesystem;
namespace ps = platform_sync;
using namespace std::chrono_literals;

namespace {

class ScriptedManager : public bridge::DomainManager {
 public:
  enum class Mode { ok, fail, never, late };
  Mode mode = Mode::ok;
  bool is_supported = true;
  bridge::DomainError error;
  std::vector<std::string> calls;  // "add id|name", "remove id"
  std::vector<std::thread> late_threads;

  ~ScriptedManager() override {
    for (auto& t : late_threads) t.join();
  }
  bool supported() const override { return is_supported; }
  void add_domain(const std::string& id, const std::string& name, bridge::DomainCompletion done) override {
    calls.push_back("add " + id + "|" + name);
    finish(std::move(done));
  }
  void remove_domain(const std::string& id, bridge::DomainCompletion done) override {
    calls.push_back("remove " + id);
    finish(std::move(done));
  }

 private:
  void finish(bridge::DomainCompletion done) {
    switch (mode) {
      case Mode::ok:
        return done(std::nullopt);
      case Mode::fail:
        return done(error);
      case Mode::never:
        return;
      case Mode::late:
        // Answers from another thread after the caller has stopped waiting.
        late_threads.emplace_back([done = std::move(done), e = error] {
          std::this_thread::sleep_for(150ms);
          done(e);
        });
        return;
    }
  }
};

class Domain : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<ScriptedManager>();
    auto s = std::make_shared<bridge::Services>();
    s->secrets = std::make_shared<secrets::FakeSecretStore>();
    s->domains = manager_;
    s->log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.push_back(line);
    };
    s->site_url = [] { return std::string("http://127.0.0.1:1"); };
    s->domain_timeout = 50ms;
    bridge::install_services(s);
  }
  void TearDown() override { bridge::install_services(nullptr); }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  std::shared_ptr<ScriptedManager> manager_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

std::string error_of(const korvantis::Result<void>& r) { return r.ok() ? "ok" : r.error(); }

}  // namespace

TEST_F(Domain, DefaultsApplyToEachNameOnItsOwn) {
  EXPECT_EQ(error_of(ps::register_macos_file_provider("", "Shown")), "ok");
  EXPECT_EQ(error_of(ps::register_macos_file_provider("id", "")), "ok");
  EXPECT_EQ(error_of(ps::unregister_macos_file_provider("")), "ok");
  EXPECT_EQ(manager_->calls, (std::vector<std::string>{"add Korvantis|Shown", "add id|Korvantis", "remove Korvantis"}));
  EXPECT_EQ(log(), (std::vector<std::string>{"[Korvantis] File Provider domain 'Korvantis' added successfully.",
                                             "[Korvantis] File Provider domain 'id' added successfully.",
                                             "[Korvantis] File Provider domain 'Korvantis' removed successfully."}));
}

TEST_F(Domain, FailuresBecomeTheirTexts) {
  const std::string long_text = std::string(1022, 'a') + "\xC3\xA9" + std::string(476, 'b');
  struct Case {
    bridge::DomainError error;
    std::string add_text;
    std::string remove_text;
  } cases[] = {
      {{7, "  Domain is busy \n"}, "Failed to register File Provider domain (code 7): Domain is busy",
       "Failed to remove File Provider domain (code 7): Domain is busy"},
      {{-2001, ""}, "Failed to register File Provider domain (code -2001)",
       "Failed to remove File Provider domain (code -2001)"},
      // Cut to 1,023 bytes inside "é": the half character reads as U+FFFD.
      {{9, long_text}, "Failed to register File Provider domain (code 9): " + std::string(1022, 'a') + "\xEF\xBF\xBD",
       "Failed to remove File Provider domain (code 9): " + std::string(1022, 'a') + "\xEF\xBF\xBD"},
  };
  manager_->mode = ScriptedManager::Mode::fail;
  for (const auto& c : cases) {
    manager_->error = c.error;
    EXPECT_EQ(error_of(ps::register_macos_file_provider("Korvantis", "Korvantis")), c.add_text);
    EXPECT_EQ(error_of(ps::unregister_macos_file_provider("Korvantis")), c.remove_text);
  }
  EXPECT_EQ(log().front(), "[Korvantis] Failed to add File Provider domain:   Domain is busy \n");
}

TEST_F(Domain, NoAnswerInTimeAndALateAnswer) {
  manager_->mode = ScriptedManager::Mode::never;
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")),
            "Failed to register File Provider domain (code -1): Timed out waiting for NSFileProviderManager addDomain");
  EXPECT_EQ(error_of(ps::unregister_macos_file_provider("K")), "Failed to remove File Provider domain (code -1)");
  EXPECT_EQ(log(), std::vector<std::string>{"[Korvantis] Timed out waiting for NSFileProviderManager addDomain"});

  // The answer arrives after the wait gave up; it finds its state alive.
  manager_->mode = ScriptedManager::Mode::late;
  manager_->error = {5, "late"};
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")),
            "Failed to register File Provider domain (code -1): Timed out waiting for NSFileProviderManager addDomain");
  for (auto& t : manager_->late_threads) t.join();
  manager_->late_threads.clear();
  EXPECT_EQ(log().back(), "[Korvantis] Failed to add File Provider domain: late");
}

TEST_F(Domain, UnsupportedPlatformAndNulBytes) {
  manager_->is_supported = false;
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")),
            "Failed to register File Provider domain (code -2): FUSE 3 is required for the file provider");
  EXPECT_EQ(error_of(ps::unregister_macos_file_provider("K")), "ok");

  manager_->is_supported = true;
  EXPECT_EQ(error_of(ps::register_macos_file_provider(std::string("Kor\0v", 5), "K")),
            "nul byte found in provided data at position: 3");
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", std::string("\0", 1))),
            "nul byte found in provided data at position: 0");
  EXPECT_EQ(error_of(ps::unregister_macos_file_provider(std::string("ab\0", 3))),
            "nul byte found in provided data at position: 2");
  EXPECT_TRUE(manager_->calls.empty());
}

TEST_F(Domain, MessageBufferIsWrittenOnlyWithinItsSize) {
  manager_->mode = ScriptedManager::Mode::fail;
  manager_->error = {3, "abcdefgh"};
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(korvantis_add_file_provider_domain("K", "K", small, 5), 3);
  EXPECT_STREQ(small, "abcd");
  char untouched[2] = {'x', 'x'};
  EXPECT_EQ(korvantis_add_file_provider_domain("K", "K", untouched, 0), 3);
  EXPECT_EQ(untouched[0], 'x');
  EXPECT_EQ(korvantis_remove_file_provider_domain(nullptr, nullptr, 1024), 3);
  EXPECT_EQ(manager_->calls.back(), "remove Korvantis");
}

TEST(DomainRegistry, RecordsDomainsUnderSafeNames) {
  std::string tmpl = (fs::temp_directory_path() / "korvantis-domains-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  bridge::RegistryDomainManager registry(root / "domains");

  std::optional<bridge::DomainError> outcome{bridge::DomainError{}};
  auto done = [&](std::optional<bridge::DomainError> e) { outcome = std::move(e); };
  for (const std::string id : {"Korvantis", "../../escape", "a/b"}) {
    SCOPED_TRACE(id);
    registry.add_domain(id, "Shown Name", done);
    EXPECT_FALSE(outcome.has_value());
    fs::path file = registry.record_file(id);
    EXPECT_EQ(file.parent_path(), root / "domains");
    std::ifstream in(file);
    auto record = nlohmann::json::parse(in);
    EXPECT_EQ(record["identifier"], id);
    EXPECT_EQ(record["display_name"], "Shown Name");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    registry.remove_domain(id, done);
    EXPECT_FALSE(outcome.has_value());
    EXPECT_FALSE(fs::exists(file));
    registry.remove_domain(id, done);  // already gone: still no domain, no error
    EXPECT_FALSE(outcome.has_value());
  }
  EXPECT_FALSE(fs::exists(root / "escape.json"));
  fs::remove_all(root);
}
