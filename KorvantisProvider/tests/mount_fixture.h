// The drive mounted through the provider host against the real local service,
// for the suites that drive it with ordinary programs: the service started
// once per program, a mount per test, and what the tests read back from the
// service, the host's data folder and the kernel's mount table.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "appgroup/group_stores.h"
#include "fileprovider/host_launcher.h"
#include "handover.h"
#include "local_service_fixture.h"
#include "network_service.h"
#include "platform_base/request_signer.h"
#include "secrets/libsecret_store.h"

namespace {

[[maybe_unused]] bool mounted(const fs::path& point) {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  const std::string needle = " " + point.string() + " ";
  while (std::getline(mounts, line)) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Runs a shell command line with a limit; answers its exit status and output.
[[maybe_unused]] std::pair<int, std::string> sh(const std::string& command, int seconds = 120) {
  const std::string line = "timeout " + std::to_string(seconds) + " sh -c '" + command + "' 2>&1";
  FILE* p = popen(line.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A Python program run with arguments; its standard output and error.
[[maybe_unused]] std::pair<int, std::string> python(const std::string& program, const std::vector<std::string>& args = {},
                                   int seconds = 120) {
  const fs::path file = fs::temp_directory_path() / ("mount-py-" + std::to_string(getpid()) + ".py");
  std::ofstream(file) << program;
  std::string line = "timeout " + std::to_string(seconds) + " python3 \"" + file.string() + "\"";
  for (const auto& a : args) line += " \"" + a + "\"";
  FILE* p = popen((line + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int status = pclose(p);
  fs::remove(file);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

[[maybe_unused]] std::string sha256_file(const fs::path& file) {
  auto [code, out] = sh("sha256sum \"" + file.string() + "\"");
  return code == 0 ? out.substr(0, 64) : "";
}

// Polls until the condition holds or the time is up; answers the condition.
[[maybe_unused]] bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class Mount : public ::testing::Test {
 protected:
  static constexpr int kUploadDelayMs = 300;
  int upload_delay_ms = kUploadDelayMs;  // a test may send sooner, to meet sends midway more often

  void SetUp() override {
    if (!fileprovider::host::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here (no /dev/fuse or fusermount3)";
    scratch = fs::temp_directory_path() / ("mount-it-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    mount_point = scratch / "Korvantis";
    harness("POST", "reset", json::object());
    stores = std::make_shared<appgroup::GroupStores>(appgroup::GroupStores::from_environment());
  }

  void TearDown() override {
    if (scratch.empty()) return;
    harness("DELETE", "faults");
    EXPECT_EQ(fileprovider::host::HostLauncher::shared().stop("Korvantis"), std::nullopt);
    EXPECT_FALSE(mounted(mount_point)) << "the drive is still mounted";
    if (mounted(mount_point)) sh("fusermount3 -u -z " + mount_point.string());
    fs::permissions(mount_point, fs::perms::owner_write, fs::perm_options::add);
    fs::remove_all(scratch);
  }

  fileprovider::host::LaunchSettings launch_settings(int timeout_seconds = 60) {
    auto settings = fileprovider::host::default_launch_settings("Korvantis");
    settings.host_program = KORVANTIS_HOST;
    settings.plugin = KORVANTIS_PLUGIN;
    settings.mount_point = mount_point;
    settings.cache = scratch / "cache";
    settings.data = scratch / "data";
    settings.upload_delay = std::chrono::milliseconds(upload_delay_ms);
    settings.extra_arguments = {"--timeout", std::to_string(timeout_seconds)};
    return settings;
  }

  json seed_and_mount(const json& entries, int timeout_seconds = 60) {
    json seeded = harness("POST", "seed", {{"user", {{"email", "mount@korvantis.test"}}}, {"entries", entries}});
    const std::string token = seeded.at("token");
    EXPECT_EQ(appgroup::handover::hand_over_credentials(*stores, keyring, "", token, LocalService::url, ""), 0);
    timeout = timeout_seconds;
    auto problem = fileprovider::host::HostLauncher::shared().start("Korvantis", launch_settings(timeout_seconds));
    EXPECT_EQ(problem, std::nullopt);
    EXPECT_TRUE(mounted(mount_point));
    harness("DELETE", "requests");
    return seeded.at("ids");
  }

  // Stops the host and starts another on the same folders.
  void restart_host() {
    ASSERT_EQ(fileprovider::host::HostLauncher::shared().stop("Korvantis"), std::nullopt);
    ASSERT_EQ(fileprovider::host::HostLauncher::shared().start("Korvantis", launch_settings(timeout)), std::nullopt);
  }

  // Kills the host with SIGKILL and waits until the launcher has another one serving.
  void kill_host() {
    auto before = fileprovider::host::HostLauncher::shared().query("Korvantis");
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(kill(before->pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
      auto after = fileprovider::host::HostLauncher::shared().query("Korvantis");
      return after && after->pid != before->pid && mounted(mount_point);
    })) << "the host was started again";
  }

  // True once every file written on the drive is on the service: the
  // write-back store holds no bytes any more.
  bool all_sent() const {
    std::error_code ec;
    return fs::is_empty(scratch / "data" / "pending" / "files", ec) && !ec;
  }
  void wait_until_sent() { ASSERT_TRUE(eventually([&] { return all_sent(); }, std::chrono::seconds(60))); }

  json drive_status() const {
    std::ifstream in(scratch / "data" / "status.json");
    auto j = json::parse(in, nullptr, false);
    return j.is_object() ? j : json::object();
  }

  int requests_to(const std::string& method, const std::string& path) {
    auto counts = harness("GET", "requests").at("counts");
    const std::string key = method + " " + path;
    return counts.contains(key) ? counts.at(key).get<int>() : 0;
  }

  // Files sent since the request counters were last cleared.
  int uploads_sent() { return requests_to("POST", "/api/client/v1/drive/upload/init"); }

  std::vector<korvantis::DriveEntryDTO> entries_on_service(std::optional<int64_t> folder) {
    std::vector<korvantis::DriveEntryDTO> all;
    for (int64_t page = 1;; ++page) {
      auto listing = service.listEntries(folder, page);
      EXPECT_TRUE(listing.ok());
      if (!listing) return all;
      for (auto& e : listing.value().allItems()) all.push_back(e);
      auto entries = listing.value().entries;
      if (!entries || !entries->lastPage || page >= *entries->lastPage) return all;
    }
  }
  // Names in a folder as the service lists them (all pages).
  std::set<std::string> names_on_service(std::optional<int64_t> folder) {
    std::set<std::string> names;
    for (const auto& e : entries_on_service(folder)) names.insert(e.name);
    return names;
  }
  // The bytes of a file as the service holds them; nothing when it has no such file.
  std::optional<std::string> contents_on_service(std::optional<int64_t> folder, const std::string& name) {
    for (const auto& e : entries_on_service(folder)) {
      if (e.name != name) continue;
      auto file = service.downloadFile(e.id, name);
      if (!file) return std::nullopt;
      std::ifstream in(file.value(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fs::remove(file.value());
      return bytes;
    }
    return std::nullopt;
  }
  // What the drive's trash holds: name and size by entry id.
  std::map<int64_t, std::pair<std::string, int64_t>> trashed_entries() {
    auto transport = korvantis::make_curl_transport(std::chrono::seconds(30));
    auto response = transport->send(service.authorizedRequest(service.baseUrl() + "drive/trash"));
    EXPECT_TRUE(response.ok());
    std::map<int64_t, std::pair<std::string, int64_t>> entries;
    if (!response) return entries;
    auto body = json::parse(std::string(response.value().body.begin(), response.value().body.end()), nullptr, false);
    std::function<void(const json&)> walk = [&](const json& j) {
      if (j.is_object()) {
        if (j.contains("name") && j.contains("id") && j.at("name").is_string() && j.at("id").is_number_integer()) {
          const json size = j.value("size", json());
          entries[j.at("id").get<int64_t>()] = {j.at("name"), size.is_number_integer() ? size.get<int64_t>() : -1};
        }
        for (const auto& [k, v] : j.items()) walk(v);
      } else if (j.is_array()) {
        for (const auto& v : j) walk(v);
      }
    };
    walk(body);
    return entries;
  }
  // The signed-in user as the service presents it.
  json user_on_service() {
    auto transport = korvantis::make_curl_transport(std::chrono::seconds(30));
    auto response = transport->send(service.authorizedRequest(service.baseUrl() + "user"));
    if (!response) return json::object();
    auto body = json::parse(std::string(response.value().body.begin(), response.value().body.end()), nullptr, false);
    return body.is_object() && body.contains("data") ? body.at("data") : json::object();
  }
  std::set<std::string> names_in_trash() {
    std::set<std::string> names;
    for (const auto& [id, entry] : trashed_entries()) names.insert(entry.first);
    return names;
  }

  std::string in_mount(const std::string& relative) const { return "\"" + (mount_point / relative).string() + "\""; }

  fs::path scratch, mount_point;
  int timeout = 60;
  std::shared_ptr<appgroup::GroupStores> stores;
  secrets::LibsecretStore keyring;
  korvantis::FileProviderNetworkService service;
};

}  // namespace
