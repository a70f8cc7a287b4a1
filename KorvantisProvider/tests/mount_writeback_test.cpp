// What the drive promises about written files: once a close or an fsync has
// returned, the bytes are the host's to deliver, whatever happens to the host
// (killed with SIGKILL midway, started again, a service that refuses them for
// a while), and they reach the service once each, never dropped silently.
#include "mount_fixture.h"

namespace {

using fileprovider::host::DriveHostStatus;
using fileprovider::host::HostLauncher;

class MountWriteBack : public Mount {
 protected:
  // The file's bytes and how many entries of that name the folder holds on the service.
  std::pair<std::optional<std::string>, int> on_service(std::optional<int64_t> folder, const std::string& name) {
    int same = 0;
    for (const auto& e : entries_on_service(folder)) same += e.name == name;
    return {contents_on_service(folder, name), same};
  }

  // Starts a program in the background; its process id.
  pid_t spawn_python(const std::string& program, const std::vector<std::string>& args) {
    const fs::path file = scratch / ("bg-" + std::to_string(++spawned_) + ".py");
    std::ofstream(file) << program;
    std::vector<std::string> words = {"python3", file.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }
  static int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  int spawned_ = 0;
};

const std::string kBurst = R"PY(import os, sys
folder, log = sys.argv[1], sys.argv[2]
# Far more files than are written before the kill, however fast the machine.
for i in range(2000):
    name = "f-%04d.txt" % i
    data = ("file %d " % i).encode() * (50 + i % 200 * 13)
    try:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    except OSError:
        break
    # Only a close that returned is logged.
    with open(log, "a") as l:
        l.write(name + "\n")
)PY";

}  // namespace

TEST_F(MountWriteBack, FilesClosedBeforeTheHostWasKilledAreSentOnceByTheNextHost) {
  seed_and_mount(json::array());
  harness("PUT", "config", {{"uploads", {{"mode", "chunked"}, {"chunk_size", 1 << 20}}}});
  // The big file's send hangs in its second chunk when the host is killed; the
  // small one is closed and still waiting for its quiet delay.
  harness("POST", "faults", {{"method", "POST"}, {"path", "/api/client/v1/drive/upload/chunk"}, {"chunk_index", 1},
                             {"hang", true}});
  const fs::path big = scratch / "big.bin";
  ASSERT_EQ(sh("head -c 3500000 /dev/urandom > \"" + big.string() + "\"").first, 0);
  const std::string big_hash = sha256_file(big);
  ASSERT_EQ(sh("cp \"" + big.string() + "\" " + in_mount("big.bin")).first, 0);
  ASSERT_TRUE(eventually([&] { return requests_to("POST", "/api/client/v1/drive/upload/chunk") >= 1; }))
      << "the send is under way";
  ASSERT_EQ(sh("printf small > " + in_mount("small.txt")).first, 0);
  kill_host();
  harness("DELETE", "faults");
  wait_until_sent();

  EXPECT_EQ(names_on_service(std::nullopt), (std::set<std::string>{"big.bin", "small.txt"}));
  EXPECT_EQ(on_service(std::nullopt, "small.txt"), std::make_pair(std::optional<std::string>("small"), 1));
  auto [bytes, copies] = on_service(std::nullopt, "big.bin");
  EXPECT_EQ(copies, 1);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(korvantis::signing::sha256_hex(*bytes), big_hash);
  EXPECT_TRUE(trashed_entries().empty()) << "nothing was sent twice and replaced";
}

TEST_F(MountWriteBack, BytesSyncedWithFsyncOutliveAKillWithTheFileStillOpen) {
  seed_and_mount(json::array({{{"name", "journal.log"}, {"content", "on the service before"}}}));
  const fs::path marker = scratch / "synced";
  const pid_t writer = spawn_python(R"PY(import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_TRUNC)
os.write(fd, b"entry one\n")
os.write(fd, b"entry two\n")
os.fsync(fd)
open(sys.argv[2], "w").close()
time.sleep(60)
)PY", {(mount_point / "journal.log").string(), marker.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); })) << "the writer synced";
  kill_host();
  kill(writer, SIGKILL);
  wait_for(writer);
  wait_until_sent();
  EXPECT_EQ(on_service(std::nullopt, "journal.log"), std::make_pair(std::optional<std::string>("entry one\nentry two\n"), 1));
  EXPECT_EQ(sh("cat " + in_mount("journal.log")).second, "entry one\nentry two\n");
}

TEST_F(MountWriteBack, EveryFileWhoseCloseReturnedIsOnTheServiceAfterAKillMidBurst) {
  auto ids = seed_and_mount(json::array({{{"name", "burst"}, {"children", json::array()}}}));
  const fs::path log = scratch / "closed.log";
  const pid_t writer = spawn_python(kBurst, {(mount_point / "burst").string(), log.string()});
  auto closed = [&] {
    std::ifstream in(log);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  };
  ASSERT_TRUE(eventually([&] { return closed().size() >= 40; })) << "the burst is under way";
  kill_host();
  wait_for(writer);
  const auto names = closed();
  ASSERT_LT(names.size(), 2000u) << "the kill came before the burst ended";
  wait_until_sent();

  const auto listed = entries_on_service(ids.at("burst"));
  std::map<std::string, int> copies;
  for (const auto& e : listed) ++copies[e.name];
  for (size_t i = 0; i < names.size(); ++i) {
    std::string expected;
    for (size_t k = 0; k < 50 + i % 200 * 13; ++k) expected += "file " + std::to_string(i) + " ";
    EXPECT_EQ(copies[names[i]], 1) << names[i];
    EXPECT_EQ(contents_on_service(ids.at("burst"), names[i]), expected) << names[i];
  }
  // The one being written at the kill may be there too, whole or in part; nothing else is.
  EXPECT_LE(listed.size(), names.size() + 1);
}

TEST_F(MountWriteBack, AFailingSendIsRetriedShownByNameAndSentOnceTheServiceTakesIt) {
  seed_and_mount(json::array({{{"name", "notes.txt"}, {"content", "old"}}}));
  harness("POST", "faults", {{"method", "POST"}, {"path", "/api/client/v1/drive/upload/init"}, {"status", 500}});
  ASSERT_EQ(sh("printf new > " + in_mount("notes.txt")).first, 0);
  // A restart of the host loses nothing that waits to be sent.
  restart_host();
  EXPECT_EQ(sh("cat " + in_mount("notes.txt")).second, "new");
  DriveHostStatus status;
  ASSERT_TRUE(eventually([&] {
    status = HostLauncher::shared().status("Korvantis");
    return !status.failed_uploads.empty();
  })) << "a send that keeps failing is reported";
  EXPECT_EQ(status.phase, DriveHostStatus::Phase::mounted);
  ASSERT_EQ(status.failed_uploads.size(), 1u);
  EXPECT_EQ(status.failed_uploads[0].path, "/notes.txt");
  EXPECT_FALSE(status.failed_uploads[0].reason.empty());
  EXPECT_GE(status.failed_uploads[0].failures, 3);
  EXPECT_EQ(status.pending_uploads, 1u);
  EXPECT_EQ(on_service(std::nullopt, "notes.txt"), std::make_pair(std::optional<std::string>("old"), 1))
      << "the service keeps the old contents while the new ones fail";
  EXPECT_EQ(sh("cat " + in_mount("notes.txt")).second, "new") << "the drive shows what was written";

  // Asked to try again, the host does not wait for its next turn (seconds away after three failures).
  harness("DELETE", "faults");
  ASSERT_TRUE(HostLauncher::shared().retry_uploads("Korvantis"));
  ASSERT_TRUE(eventually([&] { return all_sent(); }, std::chrono::seconds(2)));
  EXPECT_EQ(on_service(std::nullopt, "notes.txt"), std::make_pair(std::optional<std::string>("new"), 1));
  ASSERT_TRUE(eventually([&] { return HostLauncher::shared().status("Korvantis").failed_uploads.empty(); }));
}

TEST_F(MountWriteBack, AFileWrittenAgainWhileItIsSentEndsAsOneEntryWithItsLastBytes) {
  seed_and_mount(json::array());
  // The first send is slow to finish, so the second write comes while it runs.
  harness("POST", "faults", {{"method", "POST"}, {"path", "/api/client/v1/drive/upload/finalize"},
                             {"latency_ms", 1500}, {"times", 1}});
  ASSERT_EQ(sh("printf one > " + in_mount("draft.txt")).first, 0);
  ASSERT_TRUE(eventually([&] { return requests_to("POST", "/api/client/v1/drive/upload/init") >= 1; }))
      << "the first send is under way";
  ASSERT_EQ(sh("printf two > " + in_mount("draft.txt")).first, 0);
  wait_until_sent();
  EXPECT_EQ(names_on_service(std::nullopt), std::set<std::string>{"draft.txt"}) << "no second entry beside it";
  EXPECT_EQ(on_service(std::nullopt, "draft.txt"), std::make_pair(std::optional<std::string>("two"), 1));
  EXPECT_EQ(sh("cat " + in_mount("draft.txt")).second, "two");
}

// A name changed while its new bytes wait for their quiet delay, the change
// taking longer on the service than the delay: the bytes go up under the name
// the user left, or not at all once the name is removed.
TEST_F(MountWriteBack, BytesWaitingToBeSentFollowARenameOrRemovalThatIsStillUnderWay) {
  seed_and_mount(json::array({{{"name", "moved.txt"}, {"content", "old"}}, {{"name", "removed.txt"}, {"content", "old"}}}));
  struct Case {
    std::string file, command, slow_method, slow_path;
    std::set<std::string> names_after;
  };
  const std::vector<Case> cases = {
      {"moved.txt", "mv " + in_mount("moved.txt") + " " + in_mount("arrived.txt"), "PUT",
       "/api/client/v1/drive/entries/*", {"arrived.txt", "removed.txt"}},
      {"removed.txt", "rm " + in_mount("removed.txt"), "DELETE", "/api/client/v1/drive/entries", {"arrived.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    harness("DELETE", "requests");
    harness("POST", "faults", {{"method", c.slow_method}, {"path", c.slow_path}, {"latency_ms", 1500}, {"times", 1}});
    ASSERT_EQ(sh("printf new > " + in_mount(c.file) + " && " + c.command).first, 0);
    wait_until_sent();
    EXPECT_EQ(names_on_service(std::nullopt), c.names_after);
    EXPECT_EQ(names_on_service(std::nullopt).count(c.file), 0u);
  }
  EXPECT_EQ(on_service(std::nullopt, "arrived.txt"), std::make_pair(std::optional<std::string>("new"), 1));
  EXPECT_EQ(uploads_sent(), 0) << "nothing went up for the removed file";
}

TEST_F(MountWriteBack, ADriveWhoseHostKeepsDyingIsUnmountedAndItsFolderRefusesFiles) {
  seed_and_mount(json::array());
  for (int i = 0; i < 3; ++i) kill_host();
  // Written just before the host dies for good, and not sent yet: kept for the next start.
  harness("POST", "faults", {{"method", "POST"}, {"path", "/api/client/v1/drive/upload/init"}, {"hang", true}});
  ASSERT_EQ(sh("printf kept > " + in_mount("late.txt")).first, 0);
  auto last = HostLauncher::shared().query("Korvantis");
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(kill(last->pid, SIGKILL), 0);
  DriveHostStatus status;
  ASSERT_TRUE(eventually([&] {
    status = HostLauncher::shared().status("Korvantis");
    return status.phase == DriveHostStatus::Phase::failed;
  }));
  EXPECT_FALSE(status.reason.empty());
  EXPECT_EQ(status.mount_point, mount_point);
  EXPECT_FALSE(mounted(mount_point));
  EXPECT_EQ(fs::status(mount_point).permissions() & fs::perms::all & (fs::perms::owner_write | fs::perms::group_write |
                                                                     fs::perms::others_write),
            fs::perms::none);
  // Refused even for an owner who may write anywhere but honours the folder's bits.
  auto [code, out] = sh("capsh --drop=cap_dac_override,cap_dac_read_search -- -c \"mkdir " + in_mount("lost") +
                        "; printf x > " + in_mount("lost.txt") + "\"");
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(mount_point)) << "nothing landed in the bare folder";

  // Started again, the drive is back with what was written before.
  harness("DELETE", "faults");
  ASSERT_EQ(HostLauncher::shared().start("Korvantis", launch_settings(timeout)), std::nullopt);
  EXPECT_TRUE(mounted(mount_point));
  EXPECT_EQ(HostLauncher::shared().status("Korvantis").phase, DriveHostStatus::Phase::mounted);
  wait_until_sent();
  EXPECT_EQ(on_service(std::nullopt, "late.txt"), std::make_pair(std::optional<std::string>("kept"), 1));
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new LocalService);
  return RUN_ALL_TESTS();
}
