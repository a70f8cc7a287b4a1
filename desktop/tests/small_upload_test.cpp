// A small file's whole upload in one call of the transfer facility, against
// the real local service: what reaches the service and object storage, where
// the call stops, and what it refuses before anything leaves.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <platform_base/request_signer.h>

#include "../../KorvantisProvider/tests/local_service_fixture.h"
#include "facility_test_app.h"
#include "korvantis/transfers/small_upload.h"
#include "korvantis/transfers/transfer_facility.h"
#include "platform_sync/badges.h"
#include "platform_sync/native_commands.h"

namespace {

using facility_test::Answer;
using facility_test::TestApp;
using namespace korvantis::transfers;
using namespace std::chrono_literals;

// Drives the transfer facility's send_small operation against a live local service and checks its
// combined answer, which has a member for the file, init, put, finalize and, when asked for, the
// badge. The fixture seeds a user, writes the file to send and builds a handler bound to the
// storage and service origins. Tests steer the service through its harness endpoints, setting
// config and faults, and read back which requests and storage traffic it recorded. That state
// lives in the service and not in the fixture, so it has to be put back after use.
const ::testing::Environment* const service_env = ::testing::AddGlobalTestEnvironment(new LocalService);

// Serves as the request path and, with "POST " in front, as the key into the service's request
// counts.
const char* kInit = "/api/client/v1/drive/upload/init";
const char* kFinalize = "/api/client/v1/drive/upload/finalize";

// Read from the source tree at run time. A missing file or member throws, so SetUp fails before a
// handler exists.
std::string deployment_signing_key() {
  std::ifstream in(std::string(KORVANTIS_SOURCE_DIR) + "/deployment.json");
  return json::parse(in).at("signing_key").get<std::string>();
}

std::string origin_of(const std::string& url) { return url.substr(0, url.find('/', url.find("//") + 2)); }

class SmallUpload : public ::testing::Test {
 protected:
  // The order matters: the reset comes before the seed, the token and storage origin before the
  // handler that needs them. Clearing the recorded requests and storage traffic comes last, so a
  // test counts only what its own calls cause.
  void SetUp() override {
    harness("POST", "reset", json::object());
    token = harness("POST", "seed", {{"user", {{"email", "small@korvantis.test"}}}, {"entries", json::array()}})
                .at("token")
                .get<std::string>();
    storage_origin = origin_of(harness("GET", "storage").at("base_url").get<std::string>());
    handler = transfer_handler(StoragePolicy{storage_origin, {}},
                               ServicePolicy{LocalService::url, deployment_signing_key()});
    char tmpl[] = "/tmp/korvantis-small-upload-XXXXXX";
    dir = fs::path(mkdtemp(tmpl));
    file = dir / "note.txt";
    write(content);
    harness("DELETE", "requests");
    harness("DELETE", "storage");
  }
  // Runs after a failed ASSERT too, so a fault set just before it does not stay in the service and
  // hit the next test.
  void TearDown() override {
    harness("DELETE", "faults");
    fs::remove_all(dir);
  }

  // The temporary stream closes at the end of the statement, so the bytes are in the file on
  // return. An existing file is truncated in place and keeps its inode and extended attributes.
  void write(const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }

  json request(const std::string& path, json body) {
    return {{"url", LocalService::url + path},
            {"headers", {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}}},
            {"body", std::move(body)}};
  }
  // The size announced is that of the member content, 24 bytes, and not of the file on disk. A
  // test that writes other text must correct the size in the init body itself. Neither body
  // carries a hash or an upload id.
  json args(const std::string& id = "small-1") {
    return {{"id", id},
            {"path", file.string()},
            {"contentType", "text/plain"},
            {"init", request(kInit, {{"filename", "note.txt"}, {"size", content.size()}, {"mime", "text/plain"},
                                     {"parent_id", nullptr}, {"behavior", "keep_both"}, {"is_vault", false}})},
            {"finalize", request(kFinalize, {{"parent_id", nullptr}, {"relative_path", nullptr}, {"behavior", "keep_both"}})}};
  }
  Answer call(const std::string& op, json a) { return facility_test::call(handler, app, "transfer", op, std::move(a)); }
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value.
  json send(json a) {
    Answer answer = call("send_small", std::move(a));
    EXPECT_TRUE(answer.wait(20000ms)) << "no answer";
    return answer.value();
  }
  // A step's body is text. A step without one reads as an empty object, and text that is not JSON
  // gives a discarded value instead of an exception.
  static json body_of(const json& step) { return json::parse(step.value("body", std::string("{}")), nullptr, false); }
  // The key is method, space and path. A request that was never made has no entry and counts as 0.
  int requests_to(const std::string& key) {
    auto counts = harness("GET", "requests").at("counts");
    return counts.contains(key) ? counts.at(key).get<int>() : 0;
  }
  std::size_t unfinished_uploads() { return harness("GET", "uploads").at("uploads").size(); }

  std::string token, storage_origin;
  std::string content = "hello from a small file\n";
  fs::path dir, file;
  TestApp app;
  shell::FacilityHandler handler;
};

TEST_F(SmallUpload, ADirectUploadGoesEndToEndSignedAndStorageNeverSeesTheCredentials) {
  const json answer = send(args());
  const std::string hash = korvantis::signing::sha256_hex(content);
  ASSERT_TRUE(answer.at("file").contains("hash")) << answer.dump();
  EXPECT_EQ(answer.at("file").at("hash"), hash);
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(answer.at("file").at("size"), content.size());
  EXPECT_EQ(answer.at("file").at("ino"), std::to_string(st.st_ino));
  // Whole milliseconds, the rest cut off: 5 s and 123456789 ns give 5123.
  EXPECT_EQ(answer.at("file").at("mtime"), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
  ASSERT_EQ(answer.at("init").value("status", 0), 200) << answer.dump();
  EXPECT_EQ(body_of(answer.at("init")).value("method", ""), "s3-direct");
  ASSERT_EQ(answer.at("put").value("status", 0), 200) << answer.dump();
  ASSERT_EQ(answer.at("finalize").value("status", 0), 200) << answer.dump();
  const json finalized = body_of(answer.at("finalize"));
  // The entry may come bare or wrapped in "data"; both shapes are accepted.
  const json entry = finalized.contains("data") ? finalized.at("data") : finalized;
  EXPECT_EQ(entry.value("name", ""), "note.txt") << finalized.dump();
  // An entry that carries no hash is accepted; one that does must match the file's.
  EXPECT_EQ(entry.value("hash", hash), hash);
  const json storage = harness("GET", "storage");
  EXPECT_FALSE(storage.at("authorization_seen").get<bool>());
  EXPECT_FALSE(storage.at("signature_seen").get<bool>());
  EXPECT_EQ(unfinished_uploads(), 0u);
}

TEST_F(SmallUpload, AnAnswerThatIsNotThePlainDirectOneEndsTheCallWithThatAnswer) {
  // The same content again: the service knows it and answers with an entry.
  ASSERT_EQ(send(args()).at("finalize").value("status", 0), 200);
  struct Case {
    const char* name;
    json config;
    // Null means that no fault is set for the case.
    json fault;
    int status;
    const char* field;  // a member of the answer's body that says what it is
  } cases[] = {
      {"deduplicated", json::object(), nullptr, 200, "deduplicated"},
      {"chunked", {{"uploads", {{"mode", "chunked"}}}}, nullptr, 200, "method"},
      {"multipart", {{"uploads", {{"mode", "s3-multipart"}}}}, nullptr, 200, "method"},
      {"service error", json::object(),
       {{"method", "POST"}, {"path", kInit}, {"status", 503}, {"body", {{"message", "Down for a moment"}}}}, 503,
       "message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the content already uploaded above, the service could answer with the known entry
    // instead of the mode under test.
    if (std::string(c.name) != "deduplicated") write(content + c.name);  // a content the service does not know
    if (!c.config.empty()) harness("PUT", "config", c.config);
    if (!c.fault.is_null()) harness("POST", "faults", c.fault);
    // The upload at the top did finalize, so without this the count checked below would not be 0.
    harness("DELETE", "requests");
    json a = args();
    // The text written is longer than content: "chunked" adds 7 bytes to 24, so 31 must be
    // announced.
    a["init"]["body"]["size"] = fs::file_size(file);
    const json answer = send(a);
    EXPECT_EQ(answer.at("init").value("status", 0), c.status) << answer.dump();
    EXPECT_TRUE(body_of(answer.at("init")).contains(c.field)) << answer.dump();
    EXPECT_FALSE(answer.contains("put"));
    EXPECT_FALSE(answer.contains("finalize"));
    EXPECT_EQ(requests_to(std::string("POST ") + kFinalize), 0);
    harness("DELETE", "faults");
    harness("PUT", "config", {{"uploads", {{"mode", "auto"}}}});
  }
}

// Invariant: a file is stored only as the content it had when it was hashed.
TEST_F(SmallUpload, AFileChangedBetweenItsHashAndItsPutIsNotSentAndNothingIsFinalized) {
  // Holding init back for 600 ms opens the window the test needs: the edit at about 150 ms falls
  // after the hash and before the put.
  harness("POST", "faults", {{"method", "POST"}, {"path", kInit}, {"latency_ms", 600}});
  Answer answer = call("send_small", args());
  std::this_thread::sleep_for(150ms);  // the hash is taken at once; init is held back
  // Same size, a later time: only the status and the content tell it apart.
  std::string edited = content;
  edited[0] = 'J';
  write(edited);
  ASSERT_TRUE(answer.wait(20000ms));
  const json out = answer.value();
  ASSERT_EQ(out.at("init").value("status", 0), 200) << out.dump();
  // The refusal is a failure of the put step inside an ordinary answer, next to an init that
  // succeeded.
  EXPECT_EQ(out.at("put").value("failure", ""), "changed") << out.dump();
  EXPECT_FALSE(out.contains("finalize"));
  EXPECT_EQ(requests_to(std::string("POST ") + kFinalize), 0);
  EXPECT_TRUE(harness("GET", "storage").at("requests").empty()) << "storage received bytes";
}

TEST_F(SmallUpload, ServiceRequestsOutsideTheServiceOriginAreRefusedBeforeAnythingLeaves) {
  const std::string port = LocalService::url.substr(LocalService::url.rfind(':'));
  struct Case {
    const char* step;
    std::string url;
  } cases[] = {
      {"init", storage_origin + kInit},  // object storage never sees the token
      {"init", "http://127.0.0.3" + port + kInit},
      {"finalize", "https://127.0.0.1" + port + kFinalize},  // another scheme is another origin
      {"finalize", "http://user:pw@127.0.0.1" + port + kFinalize},
      {"init", "file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    json a = args();
    a[c.step]["url"] = c.url;
    Answer answer = call("send_small", a);
    ASSERT_TRUE(answer.wait(5000ms));
    // A refused call has an error and no value, unlike a step that fails later, which is reported
    // inside the value.
    EXPECT_FALSE(answer.responder->value().has_value());
    EXPECT_EQ(answer.error().find(token), std::string::npos) << "the refusal repeats the token";
  }
  json a = args();
  // A line break in a header value would end that header and begin another one in the request.
  a["init"]["headers"]["X-Evil"] = "a\r\nHost: elsewhere";
  Answer answer = call("send_small", a);
  ASSERT_TRUE(answer.wait(5000ms));
  EXPECT_FALSE(answer.responder->value().has_value());
  // Covers the finalize cases too: a bad finalize address has to stop the call before init goes
  // out, not after the bytes are stored.
  EXPECT_EQ(requests_to(std::string("POST ") + kInit), 0);
}

TEST_F(SmallUpload, CancelStopsACallThatWaitsOnTheService) {
  harness("POST", "faults", {{"method", "POST"}, {"path", kInit}, {"hang", true}});
  Answer answer = call("send_small", args("small-cancel"));
  // Gives the call time to reach the init request that hangs, so the cancel meets it waiting
  // there.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(call("cancel", {{"id", "small-cancel"}}).wait());
  ASSERT_TRUE(answer.wait(10000ms)) << "cancel did not stop the call";
  const json out = answer.value();
  // Cancelling still yields a value, with the failure on the step that was under way.
  EXPECT_EQ(out.at("init").value("failure", ""), "cancelled") << out.dump();
  EXPECT_FALSE(out.contains("put"));
}

// Invariant: a call cut off anywhere finalizes nothing the page does not learn of.
TEST_F(SmallUpload, AFinalizeCutOffReachesThePageAsItsFailure) {
  // Finalized by the service, its answer cut short: the page hears of a failure, never of nothing.
  harness("POST", "faults", {{"method", "POST"}, {"path", kFinalize}, {"drop_after_bytes", 5}, {"times", 1}});
  const json out = send(args());
  ASSERT_EQ(out.at("put").value("status", 0), 200) << out.dump();
  EXPECT_EQ(out.at("finalize").value("failure", ""), "network") << out.dump();
}

// Invariant: a file shows "synced" only for content the drive holds.
TEST_F(SmallUpload, TheBadgeIsWrittenOnlyAfterASuccessfulFinalizeAndTheStatusReturnedIsReadAfterIt) {
  // On a file system without user extended attributes the badge checks could not hold, so the test
  // is skipped there.
  if (::lsetxattr(file.c_str(), "user.korvantis.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
  bool remove_first = false;
  // Replaces the fixture's handler with one whose badge writer can first remove the file, a moment
  // the test could not hit from outside.
  handler = transfer_handler(StoragePolicy{storage_origin, {}}, ServicePolicy{LocalService::url, deployment_signing_key()},
                             [&](const std::string& path, const std::string& badge) {
                               if (remove_first) fs::remove(path);  // gone between finalize and its badge
                               return platform_sync::badge_with_status(path, badge);
                             });
  struct Case {
    const char* name;
    json fault;
    bool gone;
    bool badged;
  } cases[] = {
      {"finalized", nullptr, false, true},
      {"finalize refused", {{"method", "POST"}, {"path", kFinalize}, {"status", 503}, {"times", 1}}, false, false},
      {"finalize cut off", {{"method", "POST"}, {"path", kFinalize}, {"drop_after_bytes", 5}, {"times", 1}}, false, false},
      {"file gone before its badge", nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(content + c.name);  // a content the service does not know
    // Rewriting the file keeps its attributes, so the "synced" left by the first case would
    // otherwise carry over into the next ones.
    platform_sync::set_file_sync_badge(file.string(), "none");
    if (!c.fault.is_null()) harness("POST", "faults", c.fault);
    remove_first = c.gone;
    json a = args();
    a["init"]["body"]["size"] = fs::file_size(file);
    // The badge is asked for by the caller; args() leaves it out.
    a["badge"] = "synced";
    const json out = send(a);
    harness("DELETE", "faults");
    ASSERT_EQ(out.at("put").value("status", 0), 200) << out.dump();
    const bool finalized = out.at("finalize").value("status", 0) == 200;
    EXPECT_EQ(finalized, c.fault.is_null()) << out.dump();
    if (c.gone) {
      // Reported as the badge's failure; the upload itself went through.
      EXPECT_TRUE(out.at("badge").contains("failure")) << out.dump();
      continue;
    }
    EXPECT_EQ(platform_sync::get_file_sync_badge(file.string()), c.badged ? "synced" : "none");
    // After a failed finalize the answer has no badge member at all, not one with a failure.
    EXPECT_EQ(out.contains("badge"), c.badged) << out.dump();
    if (!c.badged) continue;
    struct stat now {};
    ASSERT_EQ(::lstat(file.c_str(), &now), 0);
    char ctime[40];
    // Seconds, a dot and nanoseconds padded to nine digits: 12 s and 5 ns give "12.000000005".
    // Setting an extended attribute moves the change time, so a status read before the badge would
    // show an older one.
    std::snprintf(ctime, sizeof ctime, "%lld.%09ld", static_cast<long long>(now.st_ctim.tv_sec), now.st_ctim.tv_nsec);
    EXPECT_EQ(out.at("badge").at("ctimeNs"), ctime) << "the status was not read after the badge";
    EXPECT_EQ(out.at("badge").at("size"), fs::file_size(file));
  }
}

}  // namespace
