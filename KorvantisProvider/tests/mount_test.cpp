// The drive mounted through the provider host against the real local service:
// ordinary shell commands in the mount, their effects checked through the
// service's own API and request counters. Skipped where FUSE cannot mount.
#include "mount_fixture.h"

TEST_F(Mount, BrowseReadCopyRenameMoveDelete) {
  auto ids = seed_and_mount(json::array({
      {{"name", "Docs"}, {"children", json::array({{{"name", "a.txt"}, {"content", "hello from the drive"}}})}},
      {{"name", "Archive"}, {"children", json::array()}},
      {{"name", "Many"}, {"generate", {{"count", 7}, {"prefix", "f-"}, {"ext", "txt"}}}},
  }));
  const int64_t docs = ids.at("Docs");
  harness("PUT", "config", {{"page_size", 3}});

  auto [code, listing] = sh("ls -1 " + in_mount(""));
  ASSERT_EQ(code, 0) << listing;
  EXPECT_EQ(listing, "Archive\nDocs\nMany\n");
  auto [many_code, many] = sh("ls -1 " + in_mount("Many") + " | wc -l");
  ASSERT_EQ(many_code, 0);
  EXPECT_EQ(std::stoi(many), 7) << "every page of a large folder";
  EXPECT_EQ(sha256_file(mount_point / "Docs" / "a.txt"), korvantis::signing::sha256_hex("hello from the drive"));

  // 20 MiB in, once in chunks and once in one direct transfer.
  const fs::path big = scratch / "big.bin";
  ASSERT_EQ(sh("head -c 20971520 /dev/urandom > \"" + big.string() + "\"").first, 0);
  const std::string big_hash = sha256_file(big);
  struct Mode {
    const char* mode;
    const char* name;
  };
  for (const Mode m : {Mode{"chunked", "chunked.bin"}, Mode{"direct", "direct.bin"}}) {
    harness("PUT", "config", {{"uploads", {{"mode", m.mode}}}});
    harness("DELETE", "requests");
    harness("DELETE", "storage");
    auto [cp_code, cp_out] = sh("cp \"" + big.string() + "\" " + in_mount(std::string("Docs/") + m.name));
    ASSERT_EQ(cp_code, 0) << m.mode << ": " << cp_out;
    wait_until_sent();
    EXPECT_EQ(requests_to("POST", "/api/client/v1/drive/upload/init"), 1) << m.mode;
    EXPECT_EQ(requests_to("POST", "/api/client/v1/drive/upload/finalize"), 1) << m.mode;
    EXPECT_EQ(requests_to("POST", "/api/client/v1/drive/upload/chunk"), std::string(m.mode) == "chunked" ? 4 : 0)
        << m.mode;
    auto storage = harness("GET", "storage");
    EXPECT_FALSE(storage.at("authorization_seen").get<bool>()) << "object storage never sees the bearer";
    EXPECT_EQ(storage.at("requests").size(), std::string(m.mode) == "direct" ? 1u : 0u) << m.mode;
    EXPECT_TRUE(names_on_service(docs).contains(m.name)) << m.mode;
  }
  // Read back through the mount, downloaded afresh (the copy the host sent is
  // its cached contents until the cache is cleared).
  for (const auto& f : fs::directory_iterator(scratch / "cache" / "contents")) fs::remove(f.path());
  EXPECT_EQ(sha256_file(mount_point / "Docs" / "chunked.bin"), big_hash);

  // Rename in place, then move to another folder: one update each.
  harness("DELETE", "requests");
  ASSERT_EQ(sh("mv " + in_mount("Docs/chunked.bin") + " " + in_mount("Docs/renamed.bin")).first, 0);
  ASSERT_EQ(sh("mv " + in_mount("Docs/renamed.bin") + " " + in_mount("Archive/renamed.bin")).first, 0);
  int updates = 0;
  const json counts = harness("GET", "requests").at("counts");
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it.key().starts_with("PUT /api/client/v1/drive/entries/")) updates += it.value().get<int>();
  }
  EXPECT_EQ(updates, 2) << "a rename and a move cost one update each: " << counts.dump();
  EXPECT_EQ(names_on_service(ids.at("Archive")), std::set<std::string>{"renamed.bin"});
  EXPECT_FALSE(names_on_service(docs).contains("chunked.bin"));
  EXPECT_EQ(sha256_file(mount_point / "Archive" / "renamed.bin"), big_hash);

  // Deleting puts it in the drive's trash.
  ASSERT_EQ(sh("rm " + in_mount("Archive/renamed.bin")).first, 0);
  EXPECT_EQ(requests_to("DELETE", "/api/client/v1/drive/entries"), 1);
  EXPECT_TRUE(names_on_service(ids.at("Archive")).empty());
  EXPECT_TRUE(names_in_trash().contains("renamed.bin"));

  // Folders: made, refused while not empty, removed when empty.
  ASSERT_EQ(sh("mkdir " + in_mount("New Folder")).first, 0);
  EXPECT_TRUE(names_on_service(std::nullopt).contains("New Folder"));
  auto [rmdir_code, rmdir_out] = sh("rmdir " + in_mount("Docs"));
  EXPECT_NE(rmdir_code, 0);
  EXPECT_NE(rmdir_out.find("not empty"), std::string::npos) << rmdir_out;
  EXPECT_TRUE(names_on_service(std::nullopt).contains("Docs"));
  ASSERT_EQ(sh("rmdir " + in_mount("New Folder")).first, 0);
  EXPECT_FALSE(names_on_service(std::nullopt).contains("New Folder"));
  EXPECT_NE(sh("mkdir " + in_mount(".Trash-0")).first, 0) << "no trash folder of the desktop on the drive";

  // Listing never deletes anything.
  harness("DELETE", "requests");
  sh("ls -laR " + in_mount("") + " > /dev/null");
  EXPECT_EQ(requests_to("DELETE", "/api/client/v1/drive/entries"), 0);
}

TEST_F(Mount, SavingReplacesContentsWithoutLoss) {
  seed_and_mount(json::array({
      {{"name", "notes.txt"}, {"content", "first version"}},
  }));
  harness("PUT", "config", {{"uploads", {{"mode", "chunked"}}}});

  // Overwriting in place: one entry with the original name, the new contents.
  ASSERT_EQ(sh("printf \"second version\" > " + in_mount("notes.txt")).first, 0);
  EXPECT_EQ(sha256_file(mount_point / "notes.txt"), korvantis::signing::sha256_hex("second version"));
  wait_until_sent();
  EXPECT_EQ(names_on_service(std::nullopt), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(contents_on_service(std::nullopt, "notes.txt"), "second version");

  // How editors save: a new file renamed onto the old one, which goes to the trash.
  ASSERT_EQ(sh("printf \"third version\" > " + in_mount(".notes.txt.tmp") + " && mv " + in_mount(".notes.txt.tmp") +
               " " + in_mount("notes.txt")).first, 0);
  EXPECT_EQ(sha256_file(mount_point / "notes.txt"), korvantis::signing::sha256_hex("third version"));
  wait_until_sent();
  EXPECT_EQ(names_on_service(std::nullopt), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(contents_on_service(std::nullopt, "notes.txt"), "third version");
  std::multiset<int64_t> trashed;
  for (const auto& [id, entry] : trashed_entries()) {
    if (entry.first == "notes.txt") trashed.insert(entry.second);
  }
  EXPECT_EQ(trashed, (std::multiset<int64_t>{13, 14})) << "each replaced version is in the trash";
}

TEST_F(Mount, AServiceThatStopsAnsweringGivesAnErrorNotAHang) {
  seed_and_mount(json::array({{{"name", "Docs"}, {"children", json::array()}}}), 3);
  harness("POST", "faults", {{"method", "GET"}, {"path", "/api/client/v1/drive/entries"}, {"hang", true}});
  const auto start = std::chrono::steady_clock::now();
  auto [code, out] = sh("ls " + in_mount("Docs"), 60);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(code, 0);
  EXPECT_TRUE(out.find("timed out") != std::string::npos || out.find("Input/output error") != std::string::npos)
      << out;
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(Mount, AReadFromAServiceThatStopsAnsweringFailsInTimeAndTheNextReadWorks) {
  auto ids = seed_and_mount(json::array({{{"name", "data.bin"}, {"size", 1024 * 1024}}}), 3);
  ASSERT_EQ(sh("ls " + in_mount("")).first, 0);
  harness("POST", "faults", {{"method", "GET"}, {"path", "/api/client/v1/drive/entries/*/download"}, {"hang", true}});
  const auto start = std::chrono::steady_clock::now();
  auto [code, out] = sh("head -c 10 " + in_mount("data.bin") + " | wc -c", 60);
  EXPECT_NE(out.find("timed out"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n0\n")) << "no bytes while the service hangs: " << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  harness("DELETE", "faults");
  auto [again, bytes] = sh("wc -c < " + in_mount("data.bin"));
  EXPECT_EQ(again, 0);
  EXPECT_EQ(bytes, "1048576\n") << "the mount recovers without a restart";
  (void)ids;
  (void)code;
}

TEST_F(Mount, AFileReadToItsEndIsServedFromTheCacheAfterwards) {
  auto ids = seed_and_mount(json::array({{{"name", "movie.bin"}, {"size", 3 * 1024 * 1024}}}));
  const std::string id = std::to_string(ids.at("movie.bin").get<int64_t>());
  const std::string download = "/api/client/v1/drive/entries/" + id + "/download";
  // The end first, as a player looking for an index would, then the whole file.
  ASSERT_EQ(sh("tail -c 100 " + in_mount("movie.bin") + " | wc -c").second, "100\n");
  ASSERT_EQ(sh("cat " + in_mount("movie.bin") + " | wc -c").second, "3145728\n");
  const int fetched = requests_to("GET", download);
  EXPECT_GE(fetched, 2) << "a block for the end, a transfer from the start";
  // The finished file lies in the cache under its identifier and version.
  std::string hex_id;
  for (unsigned char c : id) hex_id += "0123456789abcdef"[c >> 4], hex_id += "0123456789abcdef"[c & 15];
  int cached = 0;
  for (const auto& f : fs::directory_iterator(scratch / "cache" / "contents")) {
    if (f.path().filename().string().starts_with(hex_id + "-") && f.path().extension() != ".part") {
      ++cached;
      EXPECT_EQ(fs::file_size(f.path()), 3u * 1024 * 1024);
    }
  }
  EXPECT_EQ(cached, 1);
  ASSERT_EQ(sh("cat " + in_mount("movie.bin") + " | wc -c").second, "3145728\n");
  EXPECT_EQ(requests_to("GET", download), fetched) << "read again from the cache, not fetched again";
}

TEST_F(Mount, TimesStickAndASecondRsyncChangesNothing) {
  seed_and_mount(json::array({{{"name", "Backup"}, {"children", json::array()}}}));
  const fs::path source = scratch / "tree";
  fs::create_directories(source / "sub");
  std::ofstream(source / "a.txt") << "alpha";
  std::ofstream(source / "sub" / "b.txt") << "beta";
  ASSERT_EQ(sh("touch -d \"2001-02-03 04:05:06.789\" \"" + (source / "a.txt").string() + "\"").first, 0);
  ASSERT_EQ(sh("touch -d @1234567890 \"" + (source / "sub" / "b.txt").string() + "\"").first, 0);
  auto mtime = [&](const std::string& path) { return sh("stat -c %y " + path).second; };

  auto [code, out] = sh("rsync -a \"" + source.string() + "/\" " + in_mount("Backup/"));
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(mtime(in_mount("Backup/a.txt")), mtime("\"" + (source / "a.txt").string() + "\""));
  EXPECT_EQ(mtime(in_mount("Backup/sub/b.txt")), mtime("\"" + (source / "sub" / "b.txt").string() + "\""));
  // Sending the files changes none of what a second rsync compares.
  wait_until_sent();
  EXPECT_EQ(mtime(in_mount("Backup/a.txt")), mtime("\"" + (source / "a.txt").string() + "\""));

  // The same tree again: nothing is sent, nothing replaced.
  harness("DELETE", "requests");
  const auto trashed = names_in_trash();
  auto [again, stats] = sh("rsync -a --stats \"" + source.string() + "/\" " + in_mount("Backup/"));
  ASSERT_EQ(again, 0) << stats;
  EXPECT_NE(stats.find("Number of regular files transferred: 0"), std::string::npos) << stats;
  EXPECT_EQ(requests_to("POST", "/api/client/v1/drive/upload/init"), 0);
  EXPECT_EQ(requests_to("DELETE", "/api/client/v1/drive/entries"), 0);
  EXPECT_EQ(names_in_trash(), trashed);

  // touch -d and cp -p on the drive itself, then a restart of the host.
  ASSERT_EQ(sh("touch -d @1000000000 " + in_mount("Backup/a.txt")).first, 0);
  ASSERT_EQ(sh("cp -p \"" + (source / "sub" / "b.txt").string() + "\" " + in_mount("Backup/copy.txt")).first, 0);
  ASSERT_EQ(sh("chmod 0751 " + in_mount("Backup/a.txt")).first, 0);
  // The times and modes are kept with what must last, not with the cache.
  restart_host();
  wait_until_sent();
  fs::remove_all(scratch / "cache");
  restart_host();
  EXPECT_EQ(sh("stat -c %Y " + in_mount("Backup/a.txt")).second, "1000000000\n");
  EXPECT_EQ(sh("stat -c %Y " + in_mount("Backup/copy.txt")).second, "1234567890\n");
  EXPECT_EQ(sh("stat -c %a " + in_mount("Backup/a.txt")).second, "751\n");
  // The root shows a time of this drive, not 1970.
  EXPECT_GT(std::stoll(sh("stat -c %Y " + in_mount("")).second), 1'500'000'000);
}

TEST_F(Mount, TwoWritersOfOneFileShareItAndOneVersionIsReplaced) {
  seed_and_mount(json::array({{{"name", "old.bin"}, {"content", "original"}}}));
  // Both open before either closes: as on a local disk they write one file,
  // the later write over the earlier one, and each close succeeds.
  auto [code, out] = python(R"PY(import sys
p = sys.argv[1]
a = open(p, "wb"); b = open(p, "wb")
a.write(b"first writer"); a.flush()
b.write(b"second writer"); b.flush()
a.close(); b.close()

)PY", {(mount_point / "old.bin").string()});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(sh("cat " + in_mount("old.bin")).second, "second writer");
  wait_until_sent();
  EXPECT_EQ(names_on_service(std::nullopt), std::set<std::string>{"old.bin"}) << "no invented name";
  EXPECT_EQ(contents_on_service(std::nullopt, "old.bin"), "second writer");
  // One save, one replaced version in the trash: the original.
  std::multiset<int64_t> trashed_sizes;
  for (const auto& [id, entry] : trashed_entries()) {
    if (entry.first == "old.bin") trashed_sizes.insert(entry.second);
  }
  EXPECT_EQ(trashed_sizes, std::multiset<int64_t>{int64_t(std::strlen("original"))});
}

TEST_F(Mount, AKilledHostIsNoticedAndTheDriveComesBack) {
  seed_and_mount(json::array({{{"name", "kept.txt"}, {"content", "still here"}}}));
  auto before = fileprovider::host::HostLauncher::shared().query("Korvantis");
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(kill(before->pid, SIGKILL), 0);
  // No "Transport endpoint is not connected" is left for the user to clear.
  std::optional<fileprovider::host::HostState> after;
  for (int i = 0; i < 100 && !(after && after->pid != before->pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = fileprovider::host::HostLauncher::shared().query("Korvantis");
  }
  ASSERT_TRUE(after.has_value()) << "the host was started again";
  EXPECT_NE(after->pid, before->pid);
  EXPECT_EQ(after->restarts, 1);
  EXPECT_TRUE(mounted(mount_point));
  auto [code, out] = sh("cat " + in_mount("kept.txt"));
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "still here");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new LocalService);
  return RUN_ALL_TESTS();
}
