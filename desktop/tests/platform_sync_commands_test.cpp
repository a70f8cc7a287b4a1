// The native-service commands through the real command handler: argument
// decoding, where the bodies run, the signed-in flag and the answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/services.h"
#include "fake_call.h"
#include "korvantis/commands/invoke_handler.h"
#include "platform_sync/credentials.h"
#include "platform_sync/native_commands.h"
#include "secrets/fake_secret_store.h"

namespace fs = std::filesystem;
using korvantis::testing::Answer;
using korvantis::testing::FakeApp;
using korvantis::testing::make_call;
using Json = nlohmann::json;

namespace {

// The registered command bodies change this flag directly, so it has to outlive them. It also
// keeps its value from test to test, so a test that reads it sets it first.
std::atomic<bool> g_signed_in{false};

// Stands in for the drive's domain manager: it notes each call but supported() as a line of text
// and answers at once from fields the test can change.
class RecordingManager : public bridge::DomainManager {
 public:
  bool supported() const override { return true; }
  void add_domain(const std::string& id, const std::string& name, bridge::DomainCompletion done) override {
    calls.push_back("add " + id + "|" + name);
    // Completing with no error, before returning, makes the command answer null.
    done(std::nullopt);
  }
  void remove_domain(const std::string& id, bridge::DomainCompletion done) override {
    calls.push_back("remove " + id);
    done(std::nullopt);
  }
  bridge::DomainStatus status(const std::string& id) const override {
    calls.push_back("status " + id);
    return drive;
  }
  bool retry_uploads(const std::string& id) override {
    calls.push_back("retry " + id);
    return running;
  }
  // Mutable because status() is const and still has to record its call.
  mutable std::vector<std::string> calls;
  bridge::DomainStatus drive;
  bool running = true;
};

class NativeCommands : public ::testing::Test {
 protected:
  // The bodies are registered once for the suite, while the services they use are replaced for
  // each test in SetUp().
  static void SetUpTestSuite() {
    platform_sync::register_native_service_commands(korvantis::commands::command_bodies(), g_signed_in);
  }
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvantis-cmds-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Home, data and config all point into the temporary directory, so commands that write there,
    // such as the one adding a bookmark, leave the real user's files alone.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    manager_ = std::make_shared<RecordingManager>();
    auto s = std::make_shared<bridge::Services>();
    s->secrets = std::make_shared<secrets::FakeSecretStore>();
    fs::path root = dir_ / "data" / "korvantis";
    // The root is captured by value because the function is called after SetUp() has returned.
    s->group_stores = [root] { return appgroup::GroupStores(root); };
    s->domains = manager_;
    s->log = [](const std::string&) {};
    s->site_url = [] { return std::string("http://127.0.0.1:1"); };
    bridge::install_services(s);
  }
  void TearDown() override {
    // The services go first, so that no command can reach them once their directory is deleted.
    bridge::install_services(nullptr);
    fs::remove_all(dir_);
  }

  // Runs a command through the real handler and blocks until it answers, checking that there is
  // exactly one answer. A command that needs something done meanwhile, such as a client
  // connecting, cannot use it. With no answer the test fails and gets a default Answer.
  Answer call(const std::string& name, Json args) {
    auto c = make_call(name, std::move(args));
    EXPECT_TRUE(korvantis::invoke_handler(app_, c.invocation));
    auto answer = c.responder->wait();
    EXPECT_TRUE(answer.has_value()) << name << " was never answered";
    EXPECT_EQ(c.responder->answers().size(), 1u);
    return answer.value_or(Answer{});
  }

  FakeApp app_;
  fs::path dir_;
  std::shared_ptr<RecordingManager> manager_;
};

void expect_null(const Answer& a) {
  EXPECT_TRUE(a.resolved) << a.error;
  EXPECT_TRUE(a.value.is_null());
}

}  // namespace

TEST_F(NativeCommands, HandOverSetsTheFlagWhateverTheOutcome) {
  g_signed_in = false;
  // The explicit length 4 keeps the NUL inside the string; without it the text would end at "ab".
  // The NUL is the third byte, hence position 2 in the error.
  auto bad = call("sync_app_group_auth", {{"token", std::string("ab\0c", 4)}, {"serverUrl", "https://h"}});
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.error, "nul byte found in provided data at position: 2");
  // The flag is set although storing the token failed, so it records that a hand-over was tried
  // and not that a token is stored.
  EXPECT_TRUE(g_signed_in);

  expect_null(call("clear_app_group_auth", Json::object()));
  EXPECT_FALSE(g_signed_in);

  // Refused by the decoding: the flag is not touched.
  auto missing = call("sync_app_group_auth", {{"token", "t"}});
  // The call lacks "serverUrl". The flag was cleared just above, so finding it still false shows
  // that the body never ran.
  EXPECT_FALSE(missing.resolved);
  EXPECT_FALSE(g_signed_in);

  expect_null(call("sync_app_group_auth", {{"token", "t"}, {"serverUrl", "https://h"}}));
  EXPECT_TRUE(g_signed_in);
  EXPECT_EQ(platform_sync::read_app_group_auth(), "t");
}

TEST_F(NativeCommands, DomainAndSyncFolder) {
  expect_null(call("register_macos_file_provider", Json::object()));
  // A null domainId counts as absent and falls back to "Korvantis", while the given name is kept,
  // which yields "add Korvantis|Shown".
  expect_null(call("register_macos_file_provider", {{"domainId", nullptr}, {"displayName", "Shown"}}));
  expect_null(call("unregister_macos_file_provider", Json::object()));
  EXPECT_EQ(manager_->calls,
            (std::vector<std::string>{"add Korvantis|Korvantis", "add Korvantis|Shown", "remove Korvantis"}));

  const std::string missing = (dir_ / "no such folder").string();
  auto r = call("register_os_sync_root", {{"path", missing}});
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.error, "Sync root path does not exist: " + missing);
  // Unlike registering, unregistering a folder that does not exist succeeds, so an entry can be
  // removed after its folder has gone.
  expect_null(call("unregister_os_sync_root", {{"path", missing}}));

  fs::create_directories(dir_ / "Drive");
  expect_null(call("register_os_sync_root", {{"path", (dir_ / "Drive").string()}}));
  EXPECT_TRUE(fs::exists(dir_ / "config" / "gtk-3.0" / "bookmarks"));
}

TEST_F(NativeCommands, TheDrivesStatusAndATryAgainOfItsSends) {
  manager_->drive.state = "failed";
  manager_->drive.reason = "The provider host ended 4 times in a row";
  manager_->drive.reason_code = "kept_ending";
  manager_->drive.mount_point = "/home/u/CloudStorage/Korvantis";
  manager_->drive.pending_uploads = 300;
  // More failed sends than a first buffer holds, one name not valid UTF-8.
  for (int i = 0; i < 300; ++i) {
    // The third value is the number of failures, so entry 299 must be answered with 3 + 299 = 302.
    manager_->drive.failed_uploads.push_back(
        {"/a folder/file " + std::to_string(i) + ".txt", "The service answered HTTP 500", 3 + i, "service_status", "500"});
  }
  // The byte FF is not valid UTF-8 and could not be written as JSON text; the answer must carry
  // U+FFFD in its place, the bytes EF BF BD.
  manager_->drive.failed_uploads[7].path = "/bad \xff name";
  auto status = call("get_file_provider_status", Json::object());
  ASSERT_TRUE(status.resolved) << status.error;
  EXPECT_EQ(status.value.at("state"), "failed");
  EXPECT_EQ(status.value.at("reason"), "The provider host ended 4 times in a row");
  EXPECT_EQ(status.value.at("reasonCode"), "kept_ending");
  // This field was never set on the drive; it is answered as empty text and not left out.
  EXPECT_EQ(status.value.at("reasonDetail"), "");
  EXPECT_EQ(status.value.at("mountPoint"), "/home/u/CloudStorage/Korvantis");
  EXPECT_EQ(status.value.at("pendingUploads"), 300);
  ASSERT_EQ(status.value.at("failedUploads").size(), 300u);
  EXPECT_EQ(status.value.at("failedUploads").at(299),
            (Json{{"path", "/a folder/file 299.txt"}, {"reason", "The service answered HTTP 500"}, {"reasonCode", "service_status"},
                  {"reasonDetail", "500"}, {"failures", 302}}));
  EXPECT_EQ(status.value.at("failedUploads").at(7).at("path"), "/bad \xef\xbf\xbd name");

  expect_null(call("retry_file_provider_uploads", {{"domainId", "Other"}}));
  manager_->running = false;
  auto idle = call("retry_file_provider_uploads", Json::object());
  EXPECT_FALSE(idle.resolved);
  EXPECT_EQ(idle.error, "The drive in the file manager is not running");
  // The number is refused while the arguments are decoded, so the manager is not asked and the
  // list below holds no third status call.
  auto bad = call("get_file_provider_status", {{"domainId", 5}});
  EXPECT_FALSE(bad.resolved) << "a domain is named by text";
  // The long list was asked for twice: once for its size, once into a buffer that holds it.
  EXPECT_EQ(manager_->calls,
            (std::vector<std::string>{"status Korvantis", "status Korvantis", "retry Other", "retry Korvantis"}));
}

TEST_F(NativeCommands, BadgesAnswerOnTheMainThread) {
  const std::string missing = (dir_ / "gone").string();
  auto set = call("set_file_sync_badge", {{"path", missing}, {"status", "synced"}});
  expect_null(set);
  EXPECT_EQ(set.thread, app_.main_thread());
  auto get = call("get_file_sync_badge", {{"path", missing}});
  EXPECT_TRUE(get.resolved);
  EXPECT_EQ(get.value, "none");
  // Asking for the status of a missing path gives null too, not an error.
  expect_null(call("set_file_sync_badge", {{"path", missing}, {"status", "synced"}, {"withStatus", true}}));
}

// The status answered is the file's after its badge: the change time the
// badge moved is the one a caller records, so the next look at the file finds
// it as recorded.
TEST_F(NativeCommands, BadgeWithStatusAnswersTheFileAsBadged) {
  // The text is 12 bytes long, the size expected below. The inner scope closes the stream, so the
  // bytes are in the file before it gets its badge.
  const fs::path file = dir_ / "report.txt";
  { std::ofstream(file) << "twelve bytes"; }
  auto answer = call("set_file_sync_badge", {{"path", file.string()}, {"status", "synced"}, {"withStatus", true}});
  ASSERT_TRUE(answer.resolved) << answer.error;
  const Json& st = answer.value;
  struct stat now {};
  // Read after the command has answered, so the two change times agree only if the command took
  // its status after its last change to the file.
  ASSERT_EQ(::lstat(file.c_str(), &now), 0);
  EXPECT_EQ(st.at("isFile"), true);
  EXPECT_EQ(st.at("size"), 12);
  EXPECT_EQ(st.at("ino"), static_cast<std::uint64_t>(now.st_ino));
  char ctime[48];
  // Seconds, a dot and the nanoseconds padded to nine digits: 5 s and 42 ns give "5.000000042".
  // Without the padding it would read "5.42".
  std::snprintf(ctime, sizeof ctime, "%lld.%09ld", static_cast<long long>(now.st_ctim.tv_sec),
                static_cast<long>(now.st_ctim.tv_nsec));
  EXPECT_EQ(st.at("ctimeNs"), ctime);
  expect_null(call("set_file_sync_badge", {{"path", file.string()}, {"status", "synced"}}));
}

TEST_F(NativeCommands, SignInRoundTrip) {
  auto none = call("wait_for_oauth_callback", Json::object());
  EXPECT_FALSE(none.resolved);
  EXPECT_EQ(none.error, "No active OAuth loopback session found");

  auto prepared = call("prepare_oauth_loopback", {{"state", "st-1"}});
  ASSERT_TRUE(prepared.resolved && prepared.value.is_number_unsigned());
  const auto port = prepared.value.get<std::uint16_t>();

  // Started without call(), which would block here: the answer comes only after this thread has
  // connected and sent the redirect. The handler has to return while the body is still waiting.
  auto c = make_call("wait_for_oauth_callback", Json::object());
  ASSERT_TRUE(korvantis::invoke_handler(app_, c.invocation));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /cb?code=c%20d&state=st-1 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  auto answer = c.responder->wait();
  ::close(fd);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->resolved) << answer->error;
  // "%20" arrives as a space, and the error missing from the redirect is answered as null.
  EXPECT_EQ(answer->value, (Json{{"code", "c d"}, {"state", "st-1"}, {"error", nullptr}}));

  // An empty state is accepted here, though no redirect can match it later. The cancel then drops
  // the session, which is shared by the whole process and would otherwise stay pending for later
  // tests.
  auto p2 = call("prepare_oauth_loopback", {{"state", ""}});
  EXPECT_TRUE(p2.resolved);
  expect_null(call("cancel_oauth_loopback", Json::object()));
}
