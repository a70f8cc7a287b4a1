// The provider against the real local service: the built plug-in is loaded by
// the harness exactly as a host would, and the service's test harness seeds
// data and injects faults. Runs inside a private session bus with a keyring
// (see with-keyring.sh) so credentials are handed over as the desktop app does.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "appgroup/group_stores.h"
#include "handover.h"
#include "local_service_fixture.h"
#include "platform_base/request_signer.h"
#include "secrets/libsecret_store.h"

namespace {

// Outcome of one harness process. exit_code stays -1 if the process could not be started or was
// ended by a signal; lines holds its standard output, one JSON value per non-empty line.
struct Run {
  int exit_code = -1;
  std::vector<json> lines;

  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& l : lines) {
      if (l.value("event", "") == name) out.push_back(l);
    }
    return out;
  }
  // Reports the first error event; later ones stay reachable through events("error").
  std::optional<json> error() const {
    auto e = events("error");
    if (e.empty()) return std::nullopt;
    return e.front().at("error");
  }
};

// Runs one harness command in a child process and waits for it to end. The child inherits this
// process's environment at that moment, which is how tests pass settings to the plug-in.
Run provider(std::vector<std::string> args) {
  // Inserted in front, so the harness path becomes argv[0] and the caller's command follows the
  // options.
  args.insert(args.begin(), {KORVANTIS_HARNESS, "--plugin", KORVANTIS_PLUGIN, "--timeout", "60"});
  Child child = spawn(args, true);
  Run run;
  if (child.pid <= 0) return run;
  // The output is read to its end before waitpid. Waiting first could hang for good: a child
  // blocked on a full pipe cannot exit.
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = read(child.out, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still taken.
    if (end == std::string::npos) end = text.size();
    // With exceptions turned off, a line that is not JSON is stored as a discarded value instead
    // of throwing here.
    if (end > start) run.lines.push_back(json::parse(text.substr(start, end - start), nullptr, false));
    start = end + 1;
  }
  return run;
}

std::string sha256_of(const std::string& bytes) { return korvantis::signing::sha256_hex(bytes); }

// Drives the plug-in through child processes while this process controls the service. The stores
// and keyring here are the ones the child reads its credentials from, so handing over or clearing
// them takes effect on the next provider() call.
class Provider : public ::testing::Test {
 protected:
  void SetUp() override {
    // One service instance serves the whole program, so entries and settings such as page_size
    // would otherwise carry over from the test before.
    harness("POST", "reset", json::object());
    stores = std::make_shared<appgroup::GroupStores>(appgroup::GroupStores::from_environment());
  }
  void TearDown() override { harness("DELETE", "faults"); }

  // Seeds an account and hands its token over as the desktop app does at sign-in.
  json seed_and_sign_in(const json& entries) {
    json seeded = harness("POST", "seed", {{"user", {{"email", "it@korvantis.test"}}}, {"entries", entries}});
    const std::string token = seeded.at("token");
    const auto status = appgroup::handover::hand_over_credentials(*stores, keyring, "", token, LocalService::url, "");
    EXPECT_EQ(status, 0) << "the keyring is not reachable; run the suite through with-keyring.sh";
    // Seeding is done, so the log is emptied and requests_to counts what the test itself causes.
    harness("DELETE", "requests");
    // Ids are keyed by path from the root, such as "Docs" and "Docs/a.txt".
    return seeded.at("ids");
  }

  // Counts are keyed by method and path joined by a space, such as "GET
  // /api/client/v1/drive/entries". A key that is absent means no such request was seen and reads
  // as 0.
  int requests_to(const std::string& method, const std::string& path) {
    auto counts = harness("GET", "requests").at("counts");
    const std::string key = method + " " + path;
    return counts.contains(key) ? counts.at(key).get<int>() : 0;
  }

  void fault(json rule) { harness("POST", "faults", rule); }

  std::shared_ptr<appgroup::GroupStores> stores;
  secrets::LibsecretStore keyring;
};

const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

}  // namespace

TEST_F(Provider, ListsTheRootAndAFolderOfSeveralPages) {
  auto ids = seed_and_sign_in(json::array({
      {{"name", "Docs"}, {"children", json::array({{{"name", "a.txt"}, {"content", "hello"}}})}},
      {{"name", "Many"}, {"generate", {{"count", 7}, {"prefix", "f-"}, {"ext", "txt"}}}},
      {{"name", "top.txt"}, {"content", "top"}},
  }));
  // With three entries to a page, the seven files of Many need pages of 3, 3 and 1, while the
  // three root entries fit in one.
  harness("PUT", "config", {{"page_size", 3}});

  auto root = provider({"list", "root"});
  ASSERT_EQ(root.exit_code, 0);
  std::set<std::string> names;
  for (const auto& page : root.events("items")) {
    for (const auto& item : page.at("items")) names.insert(item.at("filename"));
  }
  EXPECT_EQ(names, (std::set<std::string>{"Docs", "Many", "top.txt"}));

  const std::string many = std::to_string(ids.at("Many").get<int64_t>());
  auto folder = provider({"list", many});
  ASSERT_EQ(folder.exit_code, 0) << folder.lines.back();
  auto pages = folder.events("items");
  // The page count is checked apart from the names, since a single page holding all seven files
  // would satisfy the set below.
  ASSERT_EQ(pages.size(), 3u);
  std::set<std::string> files;
  for (const auto& page : pages) {
    for (const auto& item : page.at("items")) {
      EXPECT_EQ(item.at("parent"), many);
      files.insert(item.at("filename"));
    }
  }
  EXPECT_EQ(files.size(), 7u);
  // A null next page on the last finish event is what ends the listing.
  EXPECT_TRUE(folder.events("finish").back().at("next_page").is_null());
  // The root's single page is exactly full and still must not cost a second, empty request.
  EXPECT_EQ(requests_to("GET", "/api/client/v1/drive/entries"), 1 + 3);  // one request per page
  auto logs = folder.events("log");
  ASSERT_FALSE(logs.empty());
  // The log line counts the items of its own page, so the first one says 3 and not 7.
  EXPECT_EQ(logs.front().at("line"), "[FileProviderEnumerator] Enumerated 3 items for container: " + many);
}

TEST_F(Provider, LooksUpAnItem) {
  auto ids = seed_and_sign_in(json::array({
      {{"name", "Docs"}, {"children", json::array({{{"name", "a.txt"}, {"content", "hello"}}})}},
  }));
  auto run = provider({"item", std::to_string(ids.at("Docs/a.txt").get<int64_t>())});
  ASSERT_EQ(run.exit_code, 0);
  auto item = run.events("item").at(0).at("item");
  EXPECT_EQ(item.at("filename"), "a.txt");
  EXPECT_EQ(item.at("parent"), std::to_string(ids.at("Docs").get<int64_t>()));
  // "hello" is five bytes long.
  EXPECT_EQ(item.at("document_size"), 5);
  // "1" is the version an item falls back to when it has no readable date.
  EXPECT_NE(item.at("content_version"), "1");  // the service sends an update time
}

TEST_F(Provider, DownloadsAFileWithTheSameBytes) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(7);
  // The size is 307217 bytes, which leaves 2 over when divided by 3, so the encoder below also
  // goes through its padding branch.
  std::string content(300 * 1024 + 17, '\0');
  for (char& c : content) c = static_cast<char>(random());
  // Base64 for the seed.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < content.size(); i += 3) {
    // Three bytes are packed into 24 bits and cut into four groups of 6. The cast to uint8_t keeps
    // bytes above 127 from being sign-extended over the others. The last round has two bytes, so
    // it emits three letters and one '='.
    uint32_t v = static_cast<uint8_t>(content[i]) << 16;
    if (i + 1 < content.size()) v |= static_cast<uint8_t>(content[i + 1]) << 8;
    if (i + 2 < content.size()) v |= static_cast<uint8_t>(content[i + 2]);
    b64 += alphabet[(v >> 18) & 63];
    b64 += alphabet[(v >> 12) & 63];
    b64 += i + 1 < content.size() ? alphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < content.size() ? alphabet[v & 63] : '=';
  }
  auto ids = seed_and_sign_in(json::array({{{"name", "blob.bin"}, {"base64", b64}}}));
  // The process id keeps parallel runs of the suite from writing to the same file.
  const fs::path out = fs::temp_directory_path() / ("provider-it-download-" + std::to_string(getpid()));
  auto run = provider({"fetch", std::to_string(ids.at("blob.bin").get<int64_t>()), "--out", out.string()});
  ASSERT_EQ(run.exit_code, 0) << (run.error() ? run.error()->dump() : "");
  auto contents = run.events("contents").at(0);
  // This is the hash the harness reported; the file on disk is hashed separately below, so the
  // report and the saved bytes are both held against the seed.
  EXPECT_EQ(contents.at("sha256"), sha256_of(content));
  std::ifstream in(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(sha256_of(got), sha256_of(content));
  EXPECT_EQ(contents.at("item").at("filename"), "blob.bin");
  // A fetch counts its progress up to 100, unlike thumbnails, which count identifiers.
  EXPECT_EQ(run.events("done").at(0).at("progress").at("completed"), 100);
  fs::remove(out);
}

TEST_F(Provider, ThumbnailsOfAMixedSelection) {
  auto ids = seed_and_sign_in(json::array({
      {{"name", "pic.png"}, {"base64", kPng}, {"mime", "image/png"}},
      {{"name", "notes.txt"}, {"content", "no thumbnail"}},
  }));
  const std::string pic = std::to_string(ids.at("pic.png").get<int64_t>());
  const std::string notes = std::to_string(ids.at("notes.txt").get<int64_t>());
  // One request mixes a malformed id, a file without a thumbnail, an image and a numeric id that
  // was not seeded. A bad identifier must not fail the batch, so the exit code stays 0.
  auto run = provider({"thumbs", "not-an-id", notes, pic, "999999"});
  ASSERT_EQ(run.exit_code, 0);
  std::map<std::string, json> by_id;
  // Keyed by identifier, so a repeated event would overwrite and not add; four entries mean that
  // each of the four ids was answered.
  for (const auto& t : run.events("thumbnail")) by_id[t.at("identifier")] = t;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id["not-an-id"].at("error").at("code"), -1005);
  EXPECT_TRUE(by_id[notes].at("size").is_null());  // no thumbnail, and no error either
  EXPECT_TRUE(by_id[notes].at("error").is_null());
  EXPECT_TRUE(by_id["999999"].at("size").is_null());
  EXPECT_GT(by_id[pic].at("size").get<int>(), 0);
  EXPECT_TRUE(run.events("thumbnails_done").at(0).at("error").is_null());
  // The malformed and unknown ids count as completed too.
  EXPECT_EQ(run.events("done").at(0).at("progress").at("completed"), 4);
}

TEST_F(Provider, ListingFailuresReachTheSystemMapped) {
  seed_and_sign_in(json::array({{{"name", "a.txt"}, {"content", "a"}}}));
  const std::string path = "/api/client/v1/drive/entries";
  // One injected fault and the error domain and code the listing must end with.
  struct Case {
    const char* name;
    json rule;
    std::string domain;
    int code;
  };
  // The header alone separates the two 403 rows: with unauthentic_client the result is -1000, as
  // for a 401, and without it the result is 257 in the cocoa domain. Server errors, hung or
  // dropped connections and answers that do not decode share -1004, although the latter arrive
  // with status 200.
  const Case cases[] = {
      {"401", {{"status", 401}}, "file_provider", -1000},
      {"403 rejected client", {{"status", 403}, {"headers", {{"X-QX-Error", "unauthentic_client"}}}}, "file_provider", -1000},
      {"403", {{"status", 403}}, "cocoa", 257},
      {"404", {{"status", 404}}, "file_provider", -1005},
      {"500", {{"status", 500}}, "file_provider", -1004},
      {"503", {{"status", 503}}, "file_provider", -1004},
      {"hang", {{"hang", true}}, "file_provider", -1004},
      {"dropped connection", {{"drop", true}}, "file_provider", -1004},
      {"string id", {{"status", 200}, {"body", {{"entries", {{"data", {{{"id", "1"}, {"name", "a"}, {"type", "file"}}}}}}}}},
       "file_provider", -1004},
      {"missing name", {{"status", 200}, {"body", {{"files", {{{"id", 1}, {"type", "file"}}}}}}}, "file_provider", -1004},
      {"unexpected types", {{"status", 200}, {"body", {{"folders", "none"}}}}, "file_provider", -1004},
      {"huge size",
       {{"status", 200}, {"body", {{"files", {{{"id", 1}, {"name", "a"}, {"type", "file"}, {"size", 1e30}}}}}}},
       "file_provider", -1004},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "file_provider", -1004},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = path;
    // The fault is meant for a single request, so a silent retry would get the real listing and
    // the expected error would be missing.
    rule["times"] = 1;
    fault(rule);
    auto run = provider({"list", "root"});
    EXPECT_EQ(run.exit_code, 1) << c.name;
    auto error = run.error();
    // Leaving the loop early here is fine for later tests, as TearDown removes the faults.
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->at("domain"), c.domain) << c.name;
    EXPECT_EQ(error->at("code"), c.code) << c.name;
    if (c.code == 257) {
      EXPECT_EQ(error->at("description"), "You don't have permission to open this folder.");
    }
    // A failed listing must not hand over items beside its error.
    EXPECT_TRUE(run.events("items").empty()) << c.name;
    // Drops a rule that was not used up, so it cannot affect the next row.
    harness("DELETE", "faults");
  }
  // Other callbacks hand the error over unchanged.
  fault({{"method", "GET"}, {"path", "/api/client/v1/drive/entries/*"}, {"status", 500}, {"times", 1}});
  auto run = provider({"item", "1"});
  ASSERT_TRUE(run.error());
  // A 500 on the listing became file_provider -1004 above; the item lookup keeps the underlying
  // url error together with its HTTP status.
  EXPECT_EQ(run.error()->at("domain"), "url");
  EXPECT_EQ(run.error()->at("code"), -1011);
  EXPECT_EQ(run.error()->at("http_status"), 500);
}

TEST_F(Provider, AWrongSigningKeyIsARejectedClient) {
  seed_and_sign_in(json::array({{{"name", "a.txt"}, {"content", "a"}}}));
  setenv("KORVANTIS_SIGNING_KEY", "not-the-key-of-this-deployment", 1);
  auto run = provider({"list", "root"});
  // Done before the assertions, because a failing ASSERT returns at once and would leave the wrong
  // key in the environment for later tests.
  unsetenv("KORVANTIS_SIGNING_KEY");
  ASSERT_TRUE(run.error());
  EXPECT_EQ(run.error()->at("code"), -1000);
  // The same account works again with the usual key, so the rejection came from the signature and
  // not from the token.
  EXPECT_EQ(provider({"list", "root"}).exit_code, 0);
}

TEST_F(Provider, HandedOverTokenIsFoundAndSignOutIsSeenNextRequest) {
  auto ids = seed_and_sign_in(json::array({{{"name", "a.txt"}, {"content", "a"}}}));
  // Shows that the token works first; otherwise the refusals below would prove nothing about
  // signing out.
  ASSERT_EQ(provider({"list", "root"}).exit_code, 0);

  ASSERT_EQ(appgroup::handover::clear_handed_over_credentials(*stores, keyring, ""), 0);
  // The successful listing above was counted too, so the log is emptied before counting to 0 and
  // 1.
  harness("DELETE", "requests");
  auto listing = provider({"list", "root"});
  ASSERT_TRUE(listing.error());
  EXPECT_EQ(listing.error()->at("code"), -1000);
  EXPECT_EQ(requests_to("GET", "/api/client/v1/drive/entries"), 0);  // refused before sending

  const std::string id = std::to_string(ids.at("a.txt").get<int64_t>());
  // Both callbacks end in -1000, so the request count is what tells their two paths apart.
  auto lookup = provider({"item", id});
  ASSERT_TRUE(lookup.error());
  EXPECT_EQ(lookup.error()->at("code"), -1000);
  EXPECT_EQ(requests_to("GET", "/api/client/v1/drive/entries/" + id), 1);  // sent without a token, refused
}

// Settings go into the environment before a test starts, since the provider processes inherit
// them. GoogleTest takes ownership of the LocalService object and sets it up and tears it down
// inside RUN_ALL_TESTS.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Short idle time-outs keep the hang case quick; real requests here take milliseconds.
  setenv("KORVANTIS_PROVIDER_IDLE_TIMEOUT", "3", 1);
  // libcurl wants its global set-up done while the program has a single thread, so it comes before
  // LocalService starts its draining thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::AddGlobalTestEnvironment(new LocalService);
  return RUN_ALL_TESTS();
}
