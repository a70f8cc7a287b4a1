/*
 * Checks the file format, the suites, the URL rules and the credential hand-over, using real files
 * for all but the URL rules. Tests that touch the disk get a new temporary folder as their root,
 * so they share no state and stay out of the user's own stores. One fixture serves them all, and
 * its aliases merely give each subject its own test suite name. The hand-over tests put a fake in
 * place of the secret store, then read the written files back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "appgroup/group_stores.h"
#include "appgroup/plist_file.h"
#include "handover.h"
#include "secrets/fake_secret_store.h"

namespace fs = std::filesystem;
using namespace appgroup;

namespace {

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "appgroup-XXXXXX").string();
    // The call replaces the six X characters in place with a unique ending, so it needs a writable
    // string, and the pattern holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

// Keeps the permission bits and drops the file type. If stat fails, the zeroed struct gives 0,
// which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

using PlistFile = TempRoot;

// Compares whole dictionaries, so a value that changed its type on the way would fail even if it
// looked the same: 42 must come back as an integer and 1.5 as a real. The data includes a zero
// byte to show that it is not cut there.
TEST_F(PlistFile, RoundTripKeepsTypesAndIsPrivate) {
  Dictionary d{{"text", "hello"},          {"integer", int64_t{42}},  {"negative", int64_t{-7}},
               {"real", 1.5},              {"flag", true},            {"data", Data{0, 1, 255}},
               {"list", Array{"a", 1}},    {"nested", Dictionary{{"k", "v"}}}};
  // Neither folder exists yet, so the write has to create both, and their modes can be checked
  // below.
  auto file = root / "a" / "b" / "x.plist";
  ASSERT_TRUE(write_plist_atomic(file, d));
  EXPECT_EQ(read_plist(file), d);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PlistFile, UnreadableFormsGiveNothing) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The array root is a well-formed property list and is refused for its root type alone.
  const Case cases[] = {
      {"empty", ""},
      {"garbage", "not a plist at all"},
      {"array root",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
      {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>"},
  };
  for (const auto& c : cases) {
    auto file = root / "bad.plist";
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before it is read. Opening it also empties the file of the previous case.
    std::ofstream(file) << c.content;
    EXPECT_FALSE(read_plist(file)) << c.name;
  }
  EXPECT_FALSE(read_plist(root / "missing.plist"));
}

using Suites = TempRoot;

// Sets values through one suite and looks them up through a second one, so the answers depend on
// what the file kept. A flag must stay a flag and not turn into a text such as "1".
TEST_F(Suites, StringLookupTakesTextsAndNumbersOnly) {
  GroupStores stores(root);
  auto suite = stores.open_suite(plain_group);
  ASSERT_TRUE(suite);
  suite->set_object("text", "abc");
  suite->set_object("number", int64_t{12345});
  suite->set_object("real", 2.5);
  suite->set_object("flag", true);
  suite->set_object("data", Data{1, 2});
  ASSERT_TRUE(suite->synchronize());

  auto again = stores.open_suite(plain_group);  // read back from disk
  EXPECT_EQ(again->string_for_key("text"), "abc");
  EXPECT_EQ(again->string_for_key("number"), "12345");
  EXPECT_EQ(again->string_for_key("real"), "2.5");
  EXPECT_FALSE(again->string_for_key("flag"));
  EXPECT_FALSE(again->string_for_key("data"));
  EXPECT_FALSE(again->string_for_key("missing"));
  EXPECT_EQ(stores.suite_file(plain_group),
            root / "home/Library/Group Containers/group.io.korvantis/Library/Preferences/group.io.korvantis.plist");
}

TEST_F(Suites, GroupNamesThatAreNotOnePathComponentDoNotOpen) {
  // The list entitles "../escape" on purpose: its refusal below shows that the name check holds
  // even for an entitled group.
  GroupStores stores(root, {"../escape", plain_group});
  for (const char* bad : {"", ".", "..", "../escape", "a/b"}) {
    EXPECT_FALSE(stores.open_suite(bad)) << bad;
    EXPECT_FALSE(stores.container_for_group(bad)) << bad;
  }
  EXPECT_FALSE(stores.container_for_group("group.io.other"));  // not entitled
  EXPECT_TRUE(stores.container_for_group(plain_group));
}

TEST(BaseUrl, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Covers trimming, the closing slash and the client path, each present or absent. Blank input
  // trims to nothing, gains "/" and then the path, which gives "/api/client/v1/". A longer path
  // such as ".../v1/x" already contains the client path and gains only the slash.
  const Case cases[] = {
      {"https://h", "https://h/api/client/v1/"},
      {"  https://h \n", "https://h/api/client/v1/"},
      {"\xC2\xA0https://h\xE2\x80\xA8", "https://h/api/client/v1/"},      // no-break space, line separator
      {"\xE3\x80\x80\xC2\x85https://h\xE2\x80\xAF\t", "https://h/api/client/v1/"},  // ideographic, NEL, narrow
      {"https://h\xE2\x80\x8B", "https://h\xE2\x80\x8B/api/client/v1/"},  // a zero-width space is no white space
      {"https://h/", "https://h/api/client/v1/"},
      {"https://h/api/client/v1", "https://h/api/client/v1/"},
      {"https://h/api/client/v1/", "https://h/api/client/v1/"},
      {"https://h/api/client/v1/x", "https://h/api/client/v1/x/"},
      {"   ", "/api/client/v1/"},
      {"", "/api/client/v1/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_api_base_url(c.in), c.out) << c.in;
}

using HandOver = TempRoot;

// Follows one sign-in and two sign-outs over the same stores, with a file from an earlier state
// already in place.
TEST_F(HandOver, SignInLeavesTokenOnlyInSecretAndSignOutRemovesIt) {
  // The prefixed group is not entitled here, so its home files show the merge.
  GroupStores stores(root, {plain_group});
  secrets::FakeSecretStore secret;
  const auto merged = stores.home() / "Library/Group Containers" / prefixed_group / "Library/Preferences" /
                      (std::string(prefixed_group) + ".plist");
  // The stale token has to go while the unrelated key stays, both in this file and in the copy
  // under the home's own Library/Preferences.
  ASSERT_TRUE(write_plist_atomic(merged, {{"foreign", "kept"}, {"auth_token", "stale"}}));

  // The base URL comes with white space around it, and the site URL must be ignored because a base
  // URL is given.
  ASSERT_EQ(handover::hand_over_credentials(stores, secret, prefixed_group, "tok-1", " http://127.0.0.1:9/\n",
                                           "http://site"),
            0);
  EXPECT_EQ(secret.find(handover::shared_token_item()).data, (std::vector<uint8_t>{'t', 'o', 'k', '-', '1'}));
  // Walks all files under the home instead of a list of known paths, so a token written to an
  // unexpected place would be found too.
  for (const auto& entry : fs::recursive_directory_iterator(stores.home())) {
    if (!entry.is_regular_file()) continue;
    auto d = read_plist(entry.path());
    ASSERT_TRUE(d) << entry.path();
    EXPECT_FALSE(d->count("auth_token")) << entry.path();
    EXPECT_EQ(d->at("api_base_url"), Value("http://127.0.0.1:9/api/client/v1/")) << entry.path();
  }
  EXPECT_EQ(read_plist(merged)->at("foreign"), Value("kept"));
  EXPECT_EQ(read_plist(stores.home() / "Library/Preferences" / (std::string(prefixed_group) + ".plist"))->at("foreign"),
            Value("kept"));

  // The empty group differs from the one used at sign-in, and the secret must still be removed.
  ASSERT_EQ(handover::clear_handed_over_credentials(stores, secret, ""), 0);
  EXPECT_EQ(secret.size(), 0u);
  // Sign-out takes away the token but leaves the base URL in the suite.
  EXPECT_EQ(stores.open_suite(plain_group)->string_for_key("api_base_url"), "http://127.0.0.1:9/api/client/v1/");
  // A second sign-out finds nothing to remove and still succeeds.
  EXPECT_EQ(handover::clear_handed_over_credentials(stores, secret, ""), 0);
}

TEST_F(HandOver, SecretFailureIsReportedButStoresAreStillWritten) {
  GroupStores stores(root);
  secrets::FakeSecretStore secret;
  secret.fail_with(secrets::interaction_not_allowed);
  EXPECT_EQ(handover::hand_over_credentials(stores, secret, "", "tok", "", "http://site"),
            secrets::interaction_not_allowed);
  EXPECT_EQ(stores.open_suite(prefixed_group)->string_for_key("api_base_url"), "http://site/api/client/v1/");
}
