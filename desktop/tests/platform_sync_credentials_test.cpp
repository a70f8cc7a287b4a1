// The credential hand-over into real application-group files under a
// temporary home, with the in-memory secret store, and the start-up re-sync
// from the cache file.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appgroup/group_stores.h"
#include "appgroup/plist_file.h"
#include "bridge/services.h"
#include "platform_sync/credentials.h"
#include "secrets/fake_secret_store.h"

namespace fs = std::filesystem;
namespace ps = platform_sync;
using appgroup::Dictionary;

namespace {

// Drives the credential hand-over against real plist files, a JSON cache and an in-memory secret
// store, all under one temporary directory per test. The fixture points HOME and XDG_DATA_HOME
// there and installs bridge services whose log lands in log_. Tests then call platform_sync to
// sync, clear or re-sync, and judge the result by file contents, inode numbers, write counts and
// log lines. The services have to be installed before any such call and removed before the fixture
// goes, because their log callback points back into it.
const std::vector<std::string> kGroups = {"K3R8W2Q7L5.group.io.korvantis", "group.io.korvantis"};

// Gives an empty string for a file that cannot be opened, so comparing the result with expected
// text also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string;
    // afterwards tmpl holds the name of the directory that was really created.
    std::string tmpl = (fs::temp_directory_path() / "korvantis-creds-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The value is copied because the pointer from getenv may not survive the setenv calls below.
    // nullopt keeps "not set" apart from "set to nothing", so that restore() can unset the
    // variable again.
    saved_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    saved_data_ = getenv("XDG_DATA_HOME") ? std::optional<std::string>(getenv("XDG_DATA_HOME")) : std::nullopt;
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    secrets_ = std::make_shared<secrets::FakeSecretStore>();
    install(kGroups);
  }
  void TearDown() override {
    // The installed log callback captures this fixture, so the services are dropped before
    // anything it uses is torn down.
    bridge::install_services(nullptr);
    restore("HOME", saved_home_);
    restore("XDG_DATA_HOME", saved_data_);
    fs::remove_all(dir_);
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1); else unsetenv(name);
  }

  // Builds a new set of services over the same secret store and the same group root; the list
  // names the entitled groups, and an empty one leaves no group a container. Calling it again
  // within a test keeps files and secret but counts as new stores for the hand-over, which then
  // writes again even for unchanged credentials.
  void install(std::vector<std::string> entitled) {
    auto s = std::make_shared<bridge::Services>();
    s->secrets = secrets_;
    fs::path root = dir_ / "data" / "korvantis";
    s->group_stores = [root, entitled] { return appgroup::GroupStores(root, entitled); };
    // Hand-overs may run on several threads at once, as in the four-window step below, so the
    // shared log is appended to under the mutex.
    s->log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(line);
    };
    s->site_url = [] { return std::string("http://127.0.0.1:8787"); };
    bridge::install_services(s);
  }

  appgroup::GroupStores stores() const { return appgroup::GroupStores(dir_ / "data" / "korvantis"); }
  fs::path home() const { return stores().home(); }
  // Needs HOME to be set, since without it there is no cache path to dereference. A test that
  // unsets HOME has to take this path first.
  fs::path cache() const { return *ps::credential_cache_file(); }

  // The three home-side lists of a group: the suite's backing file, the
  // auth list beside it and the preferences list.
  std::vector<fs::path> home_lists(const std::string& g) const {
    // The order is relied on: index 0 is the suite's backing file, which tests seed and read by
    // position.
    return {home() / "Library/Group Containers" / g / "Library/Preferences" / (g + ".plist"),
            home() / "Library/Group Containers" / g / "auth.plist", home() / "Library/Preferences" / (g + ".plist")};
  }
  // Four paths for each group, so eight in all, group by group and in a fixed order. Position 0 is
  // the suite file of the first group, and two calls can be compared index by index.
  std::vector<fs::path> every_list() const {
    std::vector<fs::path> out;
    for (const auto& g : kGroups) {
      for (auto& p : home_lists(g)) out.push_back(p);
      out.push_back(home() / "Library/Group Containers" / g / (g + ".plist"));
    }
    return out;
  }
  // Any status but success becomes nullopt, so this cannot tell a missing item from a store that
  // failed. Where that matters, a test looks at the status itself.
  std::optional<std::string> secret() {
    auto found = secrets_->find(bridge::token_item());
    if (found.status != secrets::success) return std::nullopt;
    return std::string(found.data->begin(), found.data->end());
  }

  fs::path dir_;
  std::optional<std::string> saved_home_, saved_data_;
  std::shared_ptr<secrets::FakeSecretStore> secrets_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

}  // namespace

TEST_F(Credentials, SyncWritesEveryPlaceAndKeepsOtherKeys) {
  install({});  // no container: the merge of the home lists shows
  const std::string g = "group.io.korvantis";
  // Seeds one group with an unrelated key and both token keys. The hand-over has to carry the
  // first along and drop the other two.
  ASSERT_TRUE(appgroup::write_plist_atomic(home_lists(g)[0],
                                           Dictionary{{"theme", "dark"}, {"auth_token", "stale"}, {"auth_token_fallback", "old"}}));

  ASSERT_TRUE(ps::sync_app_group_auth("tok-1", "https://drive.example").ok());

  EXPECT_EQ(secret(), "tok-1");
  for (const auto& group : kGroups) {
    for (const auto& p : home_lists(group)) {
      SCOPED_TRACE(p.string());
      auto d = appgroup::read_plist(p);
      ASSERT_TRUE(d.has_value());
      // The sum is zero just when neither token key is left, so one check covers both.
      EXPECT_EQ(d->count("auth_token") + d->count("auth_token_fallback"), 0u);
      EXPECT_EQ(d->at("api_base_url"), appgroup::Value("https://drive.example/api/client/v1/"));
      // The merge stays within a group: "theme" was put into one list of the plain group and must
      // show up in all three of its lists, but in none of the other group's.
      EXPECT_EQ(d->count("theme"), group == g ? 1u : 0u);
    }
  }
  // The cache holds the address as it was given, without the API path that the lists get, and no
  // token.
  EXPECT_EQ(slurp(cache()), R"({"server_url":"https://drive.example"})");
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: the cache is readable
  // and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log_, std::vector<std::string>{
                      "[Korvantis] Synced credentials to App Group 'K3R8W2Q7L5.group.io.korvantis' "
                      "(URL: https://drive.example/api/client/v1/)."});
}

TEST_F(Credentials, AHandOverOfWhatIsStoredWritesNothing) {
  // Every file the hand-over writes, by its inode: a file rewritten is a new one.
  auto inodes = [&] {
    std::vector<ino_t> out;
    std::vector<fs::path> files = every_list();
    files.push_back(cache());
    for (const auto& f : files) {
      struct stat st {};
      // A missing file counts as 0, so one that appears or vanishes changes the vector just as a
      // rewritten one does.
      out.push_back(::stat(f.c_str(), &st) == 0 ? st.st_ino : 0);
    }
    return out;
  };
  ASSERT_TRUE(ps::sync_app_group_auth("tok-1", "https://drive.example").ok());
  const std::vector<ino_t> first = inodes();
  // Inodes say nothing about the secret store, so its writes are counted too; storing the same
  // token again would show up here.
  const int writes = secrets_->write_calls();

  ASSERT_TRUE(ps::sync_app_group_auth("tok-1", "https://drive.example").ok());
  EXPECT_EQ(inodes(), first);
  EXPECT_EQ(secrets_->write_calls(), writes);

  // A new token replaces the secret only; a new address rewrites the stores.
  ASSERT_TRUE(ps::sync_app_group_auth("tok-2", "https://drive.example").ok());
  EXPECT_EQ(secret(), "tok-2");
  EXPECT_EQ(inodes(), first);
  ASSERT_TRUE(ps::sync_app_group_auth("tok-2", "https://other.example").ok());
  const std::vector<ino_t> moved = inodes();
  // Nine files are compared, the eight lists and the cache. Both vectors come from the same
  // ordered list, so equal positions mean the same file.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_NE(moved[i], first[i]) << i;
  EXPECT_EQ(appgroup::read_plist(every_list()[0])->at("api_base_url"),
            appgroup::Value("https://other.example/api/client/v1/"));
}

// The expected counts add up over the steps, and each step builds on the credentials the one
// before it left, so the order of the table matters.
TEST_F(Credentials, OnlyAChangeOfCredentialsIsHandedOverAgain) {
  auto handed_over = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    // rfind from position 0 matches a prefix only, which leaves the "Cleared" lines out of the
    // count.
    return std::count_if(log_.begin(), log_.end(),
                         [](const std::string& line) { return line.rfind("[Korvantis] Synced", 0) == 0; });
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    long handed_over;  // hand-overs logged so far
  } steps[] = {
      {"first sign-in", [] { ASSERT_TRUE(ps::sync_app_group_auth("tok-1", "https://a").ok()); }, 1},
      {"the same again", [] { ASSERT_TRUE(ps::sync_app_group_auth("tok-1", "https://a").ok()); }, 1},
      {"a new token", [] { ASSERT_TRUE(ps::sync_app_group_auth("tok-2", "https://a").ok()); }, 2},
      {"a new address", [] { ASSERT_TRUE(ps::sync_app_group_auth("tok-2", "https://b").ok()); }, 3},
      {"after a sign-out", [] {
         // A sign-out has to forget what was last handed over. Otherwise the same token and
         // address would be taken as already stored, and the count would stay at 3.
         ASSERT_TRUE(ps::clear_app_group_auth().ok());
         ASSERT_TRUE(ps::sync_app_group_auth("tok-2", "https://b").ok());
       }, 4},
      {"after a failed one", [&] {
         // The count rises by two, from 4 to 6: the group lists are written and logged before the
         // secret store refuses the token, and the repeat then has to run in full instead of
         // passing for a known hand-over.
         secrets_->fail_with(secrets::interaction_not_allowed);
         ASSERT_FALSE(ps::sync_app_group_auth("tok-3", "https://b").ok());
         secrets_->fail_with(std::nullopt);
         ASSERT_TRUE(ps::sync_app_group_auth("tok-3", "https://b").ok());
       }, 6},
      {"both windows at once", [] {
         // Four threads bring the same new token. One hand-over is logged, taking the count from 6
         // to 7, and the others must still report success.
         std::vector<std::thread> windows;
         for (int i = 0; i < 4; ++i) {
           windows.emplace_back([] { EXPECT_TRUE(ps::sync_app_group_auth("tok-4", "https://b").ok()); });
         }
         for (auto& w : windows) w.join();
       }, 7},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // An ASSERT inside a step leaves only that step's lambda, so the count below is checked even
    // after a failure.
    step.run();
    EXPECT_EQ(handed_over(), step.handed_over);
  }
  EXPECT_EQ(secret(), "tok-4");
  EXPECT_EQ(slurp(cache()), R"({"server_url":"https://b"})");

  // The stores of another user (other services, another HOME) are handed over to as well.
  install(kGroups);
  // The credentials are those of the last step, yet the count goes from 7 to 8: what is remembered
  // as handed over does not carry across to newly installed services.
  ASSERT_TRUE(ps::sync_app_group_auth("tok-4", "https://b").ok());
  EXPECT_EQ(handed_over(), 8);
}

TEST_F(Credentials, BaseUrlIsNormalisedButTheCacheKeepsItAsGiven) {
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"", "http://127.0.0.1:8787/api/client/v1/"},
      {"  https://h \n", "https://h/api/client/v1/"},
      {"https://h/api/client/v1", "https://h/api/client/v1/"},
      {"https://h/api/client/v1/x", "https://h/api/client/v1/x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(ps::sync_app_group_auth("t", c.given).ok());
    auto suite = stores().open_suite("K3R8W2Q7L5.group.io.korvantis");
    EXPECT_EQ(suite->string_for_key("api_base_url"), c.stored);
    // Parsed and not compared as text, because the line break in the second case is escaped inside
    // the JSON.
    EXPECT_EQ(nlohmann::json::parse(slurp(cache()))["server_url"], c.given);
  }
}

TEST_F(Credentials, EmptyTokenLeavesTheSecretButClearsTokenKeys) {
  ASSERT_TRUE(ps::sync_app_group_auth("first", "u").ok());
  auto suite = stores().open_suite("group.io.korvantis");
  // Planted after the first hand-over, so it is the second one, with its empty token, that has to
  // remove the key.
  suite->set_object("auth_token", "legacy");
  suite->synchronize();
  // An empty token means "no new token", not a sign-out: the stored secret stays, while the
  // address and the clean-up of token keys go ahead.
  ASSERT_TRUE(ps::sync_app_group_auth("", "u2").ok());
  EXPECT_EQ(secret(), "first");
  EXPECT_EQ(stores().open_suite("group.io.korvantis")->object_for_key("auth_token"), nullptr);
  EXPECT_EQ(slurp(cache()), R"({"server_url":"u2"})");
}

TEST_F(Credentials, BadInputAndStoreFailures) {
  // The strings are built with explicit lengths, as a plain literal would end at the NUL.
  // Positions count from zero: in "to\0k" the NUL follows two bytes, so it is at 2.
  struct Case {
    std::string token, url, error;
  } nul_cases[] = {
      {std::string("to\0k", 4), "u", "nul byte found in provided data at position: 2"},
      {"tok", std::string("http://h\0", 9), "nul byte found in provided data at position: 8"},
  };
  for (const auto& c : nul_cases) {
    auto r = ps::sync_app_group_auth(c.token, c.url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(home())) << "nothing may be written for a NUL";
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_EQ(secret(), std::nullopt);

  ASSERT_TRUE(ps::sync_app_group_auth("good", "u-before").ok());
  secrets_->fail_with(secrets::interaction_not_allowed);
  auto r = ps::sync_app_group_auth("next", "u-after");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to write credentials to App Group (code -25308)");
  // These two checks fix the order of the steps. The group lists already name the new address when
  // the secret store refuses, and the cache, written last, still names the old one.
  EXPECT_EQ(stores().open_suite("group.io.korvantis")->string_for_key("api_base_url"), "u-after/api/client/v1/");
  EXPECT_EQ(slurp(cache()), R"({"server_url":"u-before"})");

  auto c = ps::clear_app_group_auth();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Failed to clear App Group credentials (code -25308)");
  // A clear that fails on the secret keeps the cache file as well.
  EXPECT_TRUE(fs::exists(cache()));
}

TEST_F(Credentials, ClearRemovesTheTokenEverywhere) {
  ASSERT_TRUE(ps::sync_app_group_auth("tok", "https://h").ok());
  for (const auto& p : every_list()) {  // a token key planted by an older version
    // A list that was absent would start empty here and hold the planted key alone, so the address
    // check further down also proves that the sync had written every list.
    auto d = appgroup::read_plist(p).value_or(Dictionary{});
    d["auth_token_fallback"] = "old";
    appgroup::write_plist_atomic(p, d);
  }
  ASSERT_TRUE(ps::clear_app_group_auth().ok());
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_FALSE(fs::exists(cache()));
  for (const auto& p : every_list()) {
    SCOPED_TRACE(p.string());
    auto d = appgroup::read_plist(p);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->count("auth_token_fallback") + d->count("auth_token"), 0u);
    EXPECT_EQ(d->count("api_base_url"), 1u);  // sign-out keeps naming the service
  }
  EXPECT_EQ(log_.back(), "[Korvantis] Cleared credentials from App Group 'group.io.korvantis'.");
}

TEST_F(Credentials, SignOutLeavesNothingOfTheSignInAnywhere) {
  // Both groups entitled: the container lists and the suites are written too.
  const std::string token = "tok-only-in-the-secret-9f3c";
  for (const auto& g : kGroups) {  // an older version left the token in a suite
    auto suite = stores().open_suite(g);
    // The real token is planted, not a placeholder, so the byte search at the end would find it
    // wherever it was left.
    suite->set_object("auth_token", token);
    suite->synchronize();
  }
  ASSERT_TRUE(ps::sync_app_group_auth(token, "https://drive.example").ok());
  ASSERT_TRUE(fs::exists(cache()));
  ASSERT_EQ(secret(), token);

  ASSERT_TRUE(ps::clear_app_group_auth().ok());

  // Not in any file the two sides share or the program keeps, nor in the
  // cache, nor under any access group of the secret store.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(slurp(e.path()).find(token), std::string::npos) << e.path();
    // Parsing goes further than the byte search: the token keys have to be gone whatever value
    // they hold.
    if (e.path().extension() == ".plist") {
      auto d = appgroup::read_plist(e.path());
      ASSERT_TRUE(d.has_value()) << e.path();
      EXPECT_EQ(d->count("auth_token") + d->count("auth_token_fallback"), 0u) << e.path();
    }
  }
  // Keeps the loop from passing on an empty directory. Two groups with four lists each give the
  // eight.
  EXPECT_GE(files, 8u) << "the four lists of each group were written";
  EXPECT_FALSE(fs::exists(cache()));
  secrets::Attributes any_group;
  // With no access group set, the search covers them all, where secret() asks for one particular
  // item.
  any_group.account = "auth_token";
  EXPECT_EQ(secrets_->find(any_group).status, secrets::item_not_found);
  EXPECT_EQ(ps::read_app_group_auth(), std::nullopt);
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "[Korvantis] Synced credentials to App Group 'K3R8W2Q7L5.group.io.korvantis' "
                      "(URL: https://drive.example/api/client/v1/).",
                      "[Korvantis] Cleared credentials from App Group 'group.io.korvantis'."}));
}

// Nothing to remove is not an error, and the clear is logged all the same.
TEST_F(Credentials, ClearOnAnEmptyMachineSucceeds) {
  ASSERT_TRUE(ps::clear_app_group_auth().ok());
  EXPECT_EQ(log_, std::vector<std::string>{"[Korvantis] Cleared credentials from App Group 'group.io.korvantis'."});
}

TEST_F(Credentials, WithoutHomeOnlyTheCacheIsSkipped) {
  // Taken while HOME is still set, since cache() has no path to give afterwards.
  fs::path would_be = cache();
  unsetenv("HOME");
  EXPECT_EQ(ps::credential_cache_file(), std::nullopt);
  ASSERT_TRUE(ps::sync_app_group_auth("tok", "https://h").ok());
  EXPECT_EQ(secret(), "tok");
  EXPECT_TRUE(stores().open_suite("group.io.korvantis")->string_for_key("api_base_url").has_value());
  EXPECT_FALSE(fs::exists(would_be));
  ASSERT_TRUE(ps::clear_app_group_auth().ok());
}

TEST_F(Credentials, StartUpResync) {
  struct Case {
    const char* name;
    std::optional<std::string> cache_text;  // nothing: no file
    bool token_stored;
    bool resyncs;
  } cases[] = {
      {"valid", R"({"server_url":"https://h"})", true, true},
      {"empty url", R"({"server_url":""})", true, true},
      {"no file", std::nullopt, true, false},
      {"not json", "server_url=https://h", true, false},
      {"not an object", R"(["https://h"])", true, false},
      {"no url", R"({"other":"x"})", true, false},
      {"url not text", R"({"server_url":42})", true, false},
      {"no token", R"({"server_url":"https://h"})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the cache and the secret left by the row before are removed
    // first. Removing a file that is not there is no error.
    fs::remove(cache());
    secrets_->remove(bridge::token_item());
    if (c.cache_text) {
      fs::create_directories(cache().parent_path());
      std::ofstream(cache()) << *c.cache_text;
    }
    if (c.token_stored) secrets_->add(bridge::token_item(), {'t', 'k'});
    log_.clear();
    std::atomic<bool> flag{false};
    EXPECT_EQ(ps::resync_credentials_at_start(flag), c.resyncs);
    EXPECT_EQ(flag.load(), c.resyncs);
    EXPECT_EQ(log_.size(), c.resyncs ? 1u : 0u);
    // A cache that cannot be used is left byte for byte as it was, neither repaired nor deleted.
    if (!c.resyncs && c.cache_text) {
      EXPECT_EQ(slurp(cache()), *c.cache_text);
    }
  }
  unsetenv("HOME");
  std::atomic<bool> flag{false};
  EXPECT_FALSE(ps::resync_credentials_at_start(flag));
}

TEST_F(Credentials, StartUpHandOverRunsWhereItIsSent) {
  fs::create_directories(cache().parent_path());
  std::ofstream(cache()) << R"({"server_url":"https://h"})";
  secrets_->add(bridge::token_item(), {'t', 'k'});
  std::function<void()> sent;
  std::atomic<bool> flag{false};
  // The second argument receives the hand-over as a job. The test only keeps it, which separates
  // what happens at the call from what happens when the job runs.
  EXPECT_TRUE(ps::resync_credentials_at_start(flag, [&](std::function<void()> run) { sent = std::move(run); }));
  EXPECT_TRUE(flag.load()) << "the flag does not wait for the hand-over";
  ASSERT_TRUE(sent);
  EXPECT_TRUE(log_.empty()) << "nothing is handed over before the job runs";
  sent();
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_EQ(secret(), "tk");
}

TEST_F(Credentials, LegacyCacheTokenIsMovedOnce) {
  fs::create_directories(cache().parent_path());
  // The older cache format, with the token beside the address.
  std::ofstream(cache()) << R"({"server_url":"https://h","token":"legacy-tok"})";
  std::atomic<bool> flag{false};

  secrets_->fail_with(secrets::not_available);  // no keyring yet: the file is kept as it is
  EXPECT_FALSE(ps::resync_credentials_at_start(flag));
  EXPECT_EQ(slurp(cache()), R"({"server_url":"https://h","token":"legacy-tok"})");
  secrets_->fail_with(std::nullopt);

  // With the store working again, the token moves into it and is cut from the cache, while the
  // address stays.
  EXPECT_TRUE(ps::resync_credentials_at_start(flag));
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(secret(), "legacy-tok");
  EXPECT_EQ(slurp(cache()), R"({"server_url":"https://h"})");

  // The cache has no token any more, so a further start must leave the newer secret alone and not
  // bring the old one back.
  secrets_->store(bridge::token_item(), {'n', 'e', 'w'});  // a later sign-in
  EXPECT_TRUE(ps::resync_credentials_at_start(flag));
  EXPECT_EQ(secret(), "new");
}
