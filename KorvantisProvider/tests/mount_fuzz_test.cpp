// Random sequences of file operations over several open descriptors, on the
// drive and on a local folder alike (tests/mount_fuzz.py compares every
// result), and afterwards the service holds what the local folder holds.
// KORVANTIS_FUZZ_SEEDS (first-last) and KORVANTIS_FUZZ_OPS make a longer run,
// KORVANTIS_FUZZ_UPLOAD_DELAY_MS another quiet delay; scripts/fuzz-drive-mount runs one.
#include "mount_fixture.h"

namespace {

int env_or(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::pair<int, int> seeds() {
  const char* v = std::getenv("KORVANTIS_FUZZ_SEEDS");
  if (!v || !*v) return {1, 3};
  const std::string text(v);
  const auto dash = text.find('-');
  if (dash == std::string::npos) return {std::atoi(v), std::atoi(v)};
  return {std::atoi(text.substr(0, dash).c_str()), std::atoi(text.substr(dash + 1).c_str())};
}

class MountFuzz : public Mount {
 protected:
  // Every file under a folder of the service, by its path below it, with its bytes.
  void service_tree(std::optional<int64_t> folder, const std::string& prefix, std::map<std::string, std::string>& out) {
    for (const auto& e : entries_on_service(folder)) {
      if (e.type == "folder") {
        out[prefix + e.name + "/"] = "";
        service_tree(e.id, prefix + e.name + "/", out);
      } else {
        auto bytes = contents_on_service(folder, e.name);
        out[prefix + e.name] = bytes.value_or("<not readable>");
      }
    }
  }
  // The service's latest requests, a line each, for a run that went wrong.
  std::string last_requests(size_t count) {
    const json log = harness("GET", "requests").at("requests");
    std::string out;
    for (size_t i = log.size() > count ? log.size() - count : 0; i < log.size(); ++i) {
      const json& r = log[i];
      out += "    " + r.value("at", "") + " " + r.value("method", "") + " " + r.value("path", "") +
             r.value("query", "") + " -> " + std::to_string(r.value("status", 0)) + "\n";
    }
    return out;
  }
  static std::map<std::string, std::string> local_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& f : fs::recursive_directory_iterator(root)) {
      const std::string rel = fs::relative(f.path(), root).string();
      if (f.is_directory()) {
        out[rel + "/"] = "";
      } else {
        std::ifstream in(f.path(), std::ios::binary);
        out[rel] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
    }
    return out;
  }
};

}  // namespace

TEST_F(MountFuzz, RandomOperationsGiveWhatALocalDiskGives) {
  // Files are sent a moment after they are closed, so that sends run between
  // the operations that follow, renames and removals of the same names among them.
  upload_delay_ms = env_or("KORVANTIS_FUZZ_UPLOAD_DELAY_MS", 20);
  seed_and_mount(json::array());
  const fs::path local = scratch / "local";
  fs::create_directories(local);
  const auto [first, last] = seeds();
  const int ops = env_or("KORVANTIS_FUZZ_OPS", 400);
  for (int seed = first; seed <= last; ++seed) {
    auto [code, out] = sh("python3 " KORVANTIS_SOURCE_DIR "/KorvantisProvider/tests/mount_fuzz.py \"" +
                              mount_point.string() + "\" \"" + local.string() + "\" " + std::to_string(seed) + " " +
                              std::to_string(ops),
                          1800);
    if (code != 0) {
      ADD_FAILURE() << out << "\nthe service's last requests:\n" << last_requests(30);
      return;  // the rest of the runs would start from a different tree
    }
  }
  wait_until_sent();
  std::map<std::string, std::string> on_service;
  service_tree(std::nullopt, "", on_service);
  const auto expected = local_tree(local);
  EXPECT_EQ(on_service.size(), expected.size());
  for (const auto& [path, bytes] : expected) {
    auto it = on_service.find(path);
    if (it == on_service.end()) {
      ADD_FAILURE() << path << " is not on the service";
    } else if (it->second != bytes) {
      ADD_FAILURE() << path << ": " << it->second.size() << " bytes on the service, " << bytes.size() << " here";
    }
  }
  for (const auto& [path, bytes] : on_service) {
    EXPECT_TRUE(expected.contains(path)) << path << " is on the service and not here";
  }
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new LocalService);
  return RUN_ALL_TESTS();
}
