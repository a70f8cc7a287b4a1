/*
 * Tests version ordering, minisign verification and the updater handler's check, download and
 * install operations. A fixture creates two key pairs and a small package in a temporary folder
 * with the real minisign tool, and signs packages and manifests on demand; a fake HTTP client
 * serves them by URL. A check fetches the manifest with its signature and answers with an id,
 * which download and install then name. Answers may come from a worker thread, so the tests wait
 * for them before reading values or events.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <shell/facilities/fakes.h>
#include <shell/facilities/minisign.h>
#include <shell/facilities/updater.h>

#include "facility_test_app.h"

namespace {

namespace fs = std::filesystem;
using facility_test::call;
using facility_test::TestApp;
using shell::Json;
using namespace shell::facilities;

// Binary mode keeps the bytes exact, which signatures depend on. A file that cannot be opened
// gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parts compare as numbers, so 1.10.0 is above 1.9.9. A leading "v" is ignored, a missing part
// counts as zero, and a pre-release sorts below its release. Malformed text gives no order at all,
// so it can't pass for an older or newer version.
TEST(UpdaterVersions, OnlyAStrictlyNewerVersionCounts) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.4.2", "1.4.1", 1}, {"1.4.1", "1.4.1", 0}, {"1.4.0", "1.4.1", -1}, {"1.10.0", "1.9.9", 1},
               {"v2.0", "1.99.99", 1}, {"1.4.1-beta", "1.4.1", -1}, {"1.4", "1.4.0", 0}};
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  for (const char* bad : {"", "1..2", "1.x", "1.4.", "-1"}) EXPECT_EQ(compare_versions(bad, "1.0"), std::nullopt) << bad;
}

// Keys and signatures made by the minisign tool itself.
class Minisign : public ::testing::Test {
 protected:
  // Skips the whole test where the tool is missing. With -W the keys have no password, so nothing
  // prompts; the second pair serves the cases signed with a foreign key.
  void SetUp() override {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    char tmpl[] = "/tmp/korvantis-minisign-XXXXXX";
    dir = mkdtemp(tmpl);
    ASSERT_EQ(run("minisign -G -W -p " + q("k.pub") + " -s " + q("k.sec")), 0);
    ASSERT_EQ(run("minisign -G -W -p " + q("other.pub") + " -s " + q("other.sec")), 0);
    std::ofstream(dir / "pkg.deb", std::ios::binary) << "package bytes \x01\x02";
    pubkey_file = slurp(dir / "k.pub");
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when `dir` was never set.
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string q(const std::string& name) const { return "'" + (dir / name).string() + "'"; }
  // Input comes from /dev/null so that a tool asking a question reads end of file instead of
  // blocking the test run.
  int run(const std::string& cmd) const { return std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()); }
  // Signs pkg.deb; legacy: the plain "Ed" form instead of the prehashed one.
  std::string sign(bool legacy, const std::string& key = "k.sec") {
    // Removes the previous signature; if signing failed, the old file would otherwise be returned
    // as if it were new.
    fs::remove(dir / "pkg.deb.minisig");
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q(key) + " -m " + q("pkg.deb") +
                  " -t 'release 1.5.0'"),
              0);
    return slurp(dir / "pkg.deb.minisig");
  }
  // Signs a text (an update manifest) the way the release tooling does.
  std::string sign_text(const std::string& text, const std::string& key = "k.sec") {
    // The unnamed stream is closed at the end of this statement, so the whole text is on disk
    // before minisign signs it.
    std::ofstream(dir / "latest.json", std::ios::binary | std::ios::trunc) << text;
    fs::remove(dir / "latest.json.minisig");
    EXPECT_EQ(run("minisign -S -s " + q(key) + " -m " + q("latest.json")), 0);
    return slurp(dir / "latest.json.minisig");
  }
  // A manifest offering `version` with the package and its signature.
  std::string manifest(const std::string& version, const std::string& package_signature) const {
    // The platform key comes from `updater_target()`, so the manifest offers a package for
    // whichever system runs the test. The signature is the complete text of the .minisig file,
    // encoded as Base64.
    return Json{{"version", version},
                {"notes", "Fixes"},
                {"pub_date", "2024-05-01T00:00:00Z"},
                {"platforms",
                 {{updater_target(), {{"url", "https://updates.test/pkg.deb"}, {"signature", base64_encode(package_signature)}}}}}}
        .dump();
  }
  UpdaterOptions options(const std::string& endpoint, std::shared_ptr<FakeHttp> http) const {
    UpdaterOptions o;
    o.endpoints = {endpoint};
    o.pubkey = base64_encode(pubkey_file);
    // The baseline for the manifests: 1.3.0 and 1.4.1 are no update, while 1.5.0 is one.
    o.current_version = "1.4.1";
    o.http = std::move(http);
    return o;
  }
  fs::path dir;
  std::string pubkey_file;
};

TEST_F(Minisign, VerifiesBothFormsAndNamesEachTampering) {
  std::string error;
  // The configuration carries the key file as Base64; the file's text works too.
  std::optional<MinisignKey> key = parse_minisign_key(base64_encode(pubkey_file), error);
  // Asserted because the key is dereferenced in all the checks that follow.
  ASSERT_TRUE(key) << error;
  ASSERT_TRUE(parse_minisign_key(pubkey_file, error));
  const std::string package = slurp(dir / "pkg.deb");
  for (bool legacy : {false, true}) {
    const std::string sig = sign(legacy);
    std::string comment;
    EXPECT_EQ(minisign_verify(*key, sig, package, &comment), std::nullopt) << "legacy=" << legacy;
    EXPECT_EQ(comment, "release 1.5.0");
    EXPECT_EQ(minisign_verify(*key, base64_encode(sig), package), std::nullopt);
    EXPECT_EQ(minisign_verify(*key, sig, package + "x"), "The update's signature does not match its content");
    std::string forged = sig;
    // Both texts are 13 characters long, so only the trusted comment changes. The package
    // signature still fits; what fails is the second signature, which covers the comment.
    forged.replace(forged.find("release 1.5.0"), 13, "release 9.9.9");
    EXPECT_EQ(minisign_verify(*key, forged, package), "The update signature's trusted comment has been tampered with");
  }
  // A signature carries the id of its key, so a foreign key gets a message of its own instead of
  // the one for changed content.
  EXPECT_EQ(minisign_verify(*key, sign(false, "other.sec"), package),
            "The update was signed with another key than the configured one");
  EXPECT_EQ(minisign_verify(*key, "garbage", package), "The update signature is not a minisign signature");
  EXPECT_FALSE(parse_minisign_key("not a key", error));
}

// One handler serves all steps, since the id answered by the check is what the later calls refer
// to.
TEST_F(Minisign, UpdaterChecksDownloadsAndVerifiesBeforeHandingOver) {
  auto http = std::make_shared<FakeHttp>();
  const std::string endpoint = "https://updates.test/latest.json";
  UpdaterOptions o = options(endpoint, http);
  shell::FacilityHandler updater = updater_handler(o);
  TestApp app;

  // Signs exactly the text it serves. The endpoint has no query, so the signature's address is
  // simply the endpoint with a suffix.
  const auto publish = [&](const std::string& text) {
    http->bodies[endpoint] = text;
    http->bodies[endpoint + ".minisig"] = sign_text(text);
  };
  // The same version and an older one are both answered with null, not with an error, although
  // their signatures are valid.
  for (const char* version : {"1.4.1", "1.3.0"}) {
    publish(manifest(version, sign(false)));
    auto a = call(updater, app, "updater", "check");
    ASSERT_TRUE(a.wait());
    EXPECT_EQ(a.value(), nullptr) << version;
  }

  const std::string good = sign(false);
  publish(manifest("1.5.0", good));
  http->bodies["https://updates.test/pkg.deb"] = slurp(dir / "pkg.deb");
  auto checked = call(updater, app, "updater", "check");
  ASSERT_TRUE(checked.wait());
  ASSERT_EQ(checked.value().at("version"), "1.5.0") << checked.error();
  const Json rid = checked.value().at("rid");

  auto downloaded = call(updater, app, "updater", "download", {{"rid", rid}});
  ASSERT_TRUE(downloaded.wait());
  EXPECT_EQ(downloaded.value(), nullptr) << downloaded.error();
  std::vector<std::string> kinds;
  // The announced content length has to equal the sum of the chunk lengths, so a progress bar
  // built from these events ends at exactly 100 percent.
  std::uint64_t total = 0, sum = 0;
  for (const auto& [name, payload] : app.events()) {
    kinds.push_back(payload.at("event"));
    if (kinds.back() == "Started") total = payload.at("data").at("contentLength");
    if (kinds.back() == "Progress") sum += payload.at("data").at("chunkLength").get<std::uint64_t>();
  }
  EXPECT_EQ(kinds.front(), "Started");
  EXPECT_EQ(kinds.back(), "Finished");
  EXPECT_EQ(total, sum);

  // A package changed on the way is refused and never reported finished.
  http->bodies["https://updates.test/pkg.deb"] += "tampered";
  // A new application, because `app` already holds the "Finished" event of the good download.
  TestApp quiet;
  auto tampered = call(updater, quiet, "updater", "download", {{"rid", rid}});
  ASSERT_TRUE(tampered.wait());
  EXPECT_EQ(tampered.error(), "The update's signature does not match its content");
  for (const auto& [name, payload] : quiet.events()) EXPECT_NE(payload.at("event"), "Finished");
  // The first download with this id did verify, so this refusal shows that a failed download also
  // leaves no earlier package to install. The answer is read without waiting.
  auto install = call(updater, quiet, "updater", "install", {{"rid", rid}});
  EXPECT_EQ(install.error(), "Nothing verified to install: download the update first");

  const size_t fetched = http->requests().size();
  // The copy shares the HTTP client, so its request count can be compared with the one taken just
  // before.
  UpdaterOptions unkeyed = o;
  unkeyed.pubkey = "";
  auto refused = call(updater_handler(unkeyed), app, "updater", "check");
  ASSERT_TRUE(refused.wait());
  EXPECT_EQ(refused.error(), "The updater has no public key configured");
  EXPECT_EQ(http->requests().size(), fetched);  // nothing fetched without a key
}

TEST_F(Minisign, AManifestWithoutItsOwnValidSignatureIsRefusedAtTheCheck) {
  auto http = std::make_shared<FakeHttp>();
  const std::string endpoint = "https://updates.test/latest.json?channel=stable";
  // The suffix goes on the path and the query stays behind it; added at the very end it would
  // become part of the channel's value.
  EXPECT_EQ(manifest_signature_url(endpoint), "https://updates.test/latest.json.minisig?channel=stable");
  const std::string sig_url = manifest_signature_url(endpoint);
  shell::FacilityHandler updater = updater_handler(options(endpoint, http));
  TestApp app;
  const std::string package_sig = sign(false);
  const std::string genuine = manifest("1.5.0", package_sig);
  // Made for the 1.5.0 text only. The first case pairs it with a 9.0.0 manifest, so the package
  // signature inside is valid but the manifest around it is not.
  const std::string genuine_sig = sign_text(genuine);
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> signature;
    std::string error;
  } cases[] = {
      {"version raised after signing", manifest("9.0.0", package_sig), genuine_sig,
       "The update manifest was refused: The update's signature does not match its content"},
      {"signed with another key", genuine, sign_text(genuine, "other.sec"),
       "The update manifest was refused: The update was signed with another key than the configured one"},
      {"no signature beside it", genuine, std::nullopt,
       "The update manifest has no signature: HTTP status 404 for " + sig_url},
  };
  for (const Case& c : cases) {
    http->bodies[endpoint] = c.body;
    // Each round sets or removes the signature, as the one from the round before would still be
    // served and hide the missing case.
    if (c.signature) http->bodies[sig_url] = *c.signature;
    else http->bodies.erase(sig_url);
    auto a = call(updater, app, "updater", "check");
    ASSERT_TRUE(a.wait());
    EXPECT_EQ(a.error(), c.error) << c.name;
  }
  // The same handler now accepts the genuine pair, so the refusals above left nothing behind that
  // blocks a later check.
  http->bodies[endpoint] = genuine;
  http->bodies[sig_url] = genuine_sig;
  auto offered = call(updater, app, "updater", "check");
  ASSERT_TRUE(offered.wait());
  EXPECT_EQ(offered.value().at("version"), "1.5.0") << offered.error();
}

}  // namespace
