// What the drive remembers of names and attributes: served at local speed,
// and given up as soon as the service says something changed elsewhere (its
// broadcast channel) or, without the channel, once a listing is a few seconds old.
#include "mount_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class MountChanges : public Mount {
 protected:
  // Waits until the host listens on the user's channel: the service has the
  // subscription and the host has heard that it took (and so renews what it
  // listed before it listened).
  bool subscribed() {
    return eventually([&] {
      const json realtime = harness("GET", "realtime");
      for (const auto& c : realtime.at("connections")) {
        for (const auto& channel : c.at("channels")) {
          if (channel.get<std::string>().starts_with("private-user.")) return drive_status().value("listening", false);
        }
      }
      return false;
    });
  }

  // How long until `ls` of the folder answers `expected`; nothing when it never does within 10 s.
  std::optional<std::chrono::milliseconds> shows(const std::string& folder, const std::string& expected) {
    const auto start = Clock::now();
    if (!eventually([&] { return sh("ls -1 " + in_mount(folder)).second == expected; }, std::chrono::seconds(10))) {
      return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  int listings_asked() { return requests_to("GET", "/api/client/v1/drive/entries"); }
};

}  // namespace

TEST_F(MountChanges, AChangeMadeElsewhereShowsWithinTwoSeconds) {
  auto ids = seed_and_mount(json::array({
      {{"name", "Docs"}, {"children", json::array({{{"name", "a.txt"}, {"content", "a"}}})}},
      {{"name", "Other"}, {"children", json::array()}},
  }));
  ASSERT_EQ(sh("ls -1 " + in_mount("Docs")).second, "a.txt\n");
  ASSERT_EQ(sh("ls -1 " + in_mount("Other")).second, "");
  ASSERT_TRUE(subscribed()) << harness("GET", "realtime").dump();
  const int64_t docs = ids.at("Docs"), other = ids.at("Other");
  const int64_t a_id = entries_on_service(docs).at(0).id;

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string folder, expected;
  };
  const std::vector<Step> steps = {
      {"a rename", [&] { ASSERT_TRUE(service.updateEntry(a_id, "b.txt", std::nullopt).ok()); }, "Docs", "b.txt\n"},
      {"a move out", [&] { ASSERT_TRUE(service.updateEntry(a_id, std::nullopt, other, true).ok()); }, "Docs", ""},
      {"the move's other side", [] {}, "Other", "b.txt\n"},
      {"a new folder", [&] { ASSERT_TRUE(service.createFolder("Made elsewhere", docs).ok()); }, "Docs",
       "Made elsewhere\n"},
      {"a deletion", [&] { ASSERT_TRUE(service.deleteEntries({a_id}).ok()); }, "Other", ""},
  };
  for (const auto& step : steps) {
    step.change();
    auto took = shows(step.folder, step.expected);
    ASSERT_TRUE(took.has_value()) << step.what << " never showed";
    EXPECT_LE(took->count(), 2000) << step.what;
  }
  EXPECT_EQ(sh("cat " + in_mount("Docs/b.txt")).first, 1) << "the file's old name is gone too";

  // Without the channel, an old listing is renewed by its age alone.
  harness("PUT", "realtime", {{"accepting", false}});
  ASSERT_TRUE(service.createFolder("While deaf", docs).ok());
  auto took = shows("Docs", "Made elsewhere\nWhile deaf\n");
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(took->count(), 4000) << "a listing is trusted for a few seconds when nothing is heard";
  // And when the channel is back, the host listens again.
  harness("PUT", "realtime", {{"accepting", true}});
  EXPECT_TRUE(subscribed());
}

TEST_F(MountChanges, NamesAndAttributesAreServedWithoutAskingTheServiceAgain) {
  seed_and_mount(json::array({
      {{"name", "Tree"}, {"children", json::array({
          {{"name", "One"}, {"generate", {{"count", 40}, {"prefix", "f-"}, {"ext", "txt"}}}},
          {{"name", "Two"}, {"generate", {{"count", 40}, {"prefix", "g-"}, {"ext", "c"}}}},
      })}},
  }));
  ASSERT_TRUE(subscribed());
  auto [code, first] = sh("find " + in_mount("Tree") + " -printf \"%p %s %T@ %m\\n\" | sort");
  ASSERT_EQ(code, 0) << first;
  ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 83);
  harness("DELETE", "requests");
  // Well past what the kernel keeps (a second) and what is trusted without the channel.
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(sh("find " + in_mount("Tree") + " -printf \"%p %s %T@ %m\\n\" | sort").second, first) << round;
  }
  EXPECT_EQ(listings_asked(), 0) << harness("GET", "requests").at("counts").dump();
  EXPECT_EQ(requests_to("GET", "/api/client/v1/user"), 0);

  // A change elsewhere costs one listing of the folder it touched, not of the tree.
  auto listing = entries_on_service(std::nullopt);
  ASSERT_EQ(listing.size(), 1u);
  const int64_t tree = listing.at(0).id;
  ASSERT_TRUE(service.createFolder("Three", tree).ok());
  harness("DELETE", "requests");
  ASSERT_TRUE(eventually([&] { return sh("ls -1 " + in_mount("Tree")).second == "One\nThree\nTwo\n"; }));
  EXPECT_LE(listings_asked(), 2) << harness("GET", "requests").at("counts").dump();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new LocalService);
  return RUN_ALL_TESTS();
}
