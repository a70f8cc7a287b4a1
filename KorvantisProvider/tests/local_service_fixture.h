// The local service as a test fixture: started once per test program on a
// port of the OS's choosing, with its test harness reachable over HTTP.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawnp so children see variables set with setenv in this process.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A started process and the read end of its output pipe. Both are -1 if starting failed; otherwise
// the holder must close out and wait for pid.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts a program, looked up through PATH, with its standard output connected to a pipe or
// discarded.
Child spawn(const std::vector<std::string>& args, bool capture_stdout) {
  int pipefd[2];
  // Close-on-exec keeps the original descriptors out of the child. The copy made by dup2 lacks the
  // flag and survives as its standard output.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  // File actions run in order, so this one replaces the pipe just put on standard output.
  if (!capture_stdout) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or reads would never see the end of the output
  // after the child exits.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return {};
  }
  return {pid, pipefd[0]};
}

// The local service, started once for the whole suite on a port of the OS's choosing.
class LocalService : public ::testing::Environment {
 public:
  // Empty until SetUp has read the address, so harness() cannot be used before then.
  static inline std::string url;

  void SetUp() override {
    data_ = fs::temp_directory_path() / ("provider-it-" + std::to_string(getpid()));
    fs::create_directories(data_);
    child_ = spawn({"node", std::string(KORVANTIS_SOURCE_DIR) + "/localservice", "--port", "0", "--test", "--data",
                    data_.string()},
                   true);
    ASSERT_GT(child_.pid, 0) << "cannot start node";
    std::string line;
    char c;
    pollfd p{child_.out, POLLIN, 0};
    // The first line printed is the base address. Reading a byte at a time stops exactly at the
    // newline; the limit of 120 seconds applies to each byte, and a read of 0 means the process
    // ended early.
    while (line.find('\n') == std::string::npos) {
      ASSERT_GT(poll(&p, 1, 120000), 0) << "the local service did not start";
      ASSERT_EQ(read(child_.out, &c, 1), 1) << "the local service ended";
      line.push_back(c);
    }
    url = line.substr(0, line.find('\n'));
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    // Keep reading what the service prints so it never blocks on a full pipe.
    drain_ = std::thread([fd = child_.out] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }

  void TearDown() override {
    // The order matters: ending the service closes its side of the pipe, which ends the draining
    // loop and lets join return. The descriptor is closed after that, when no thread reads from
    // it.
    if (child_.pid > 0) {
      kill(child_.pid, SIGTERM);
      waitpid(child_.pid, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (child_.out >= 0) close(child_.out);
    fs::remove_all(data_);
  }

 private:
  fs::path data_;
  Child child_;
  std::thread drain_;
};

// libcurl may deliver a body in several pieces, so they are appended. Returning a number other
// than the one received would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Sends one control request to the service and returns the decoded answer. A null body sends none.
// Failures are recorded as expectations and do not stop the caller, which then gets whatever could
// be decoded.
json harness(const std::string& method, const std::string& path, const json& body = nullptr) {
  CURL* curl = curl_easy_init();
  std::string out;
  // CURLOPT_POSTFIELDS keeps the pointer without copying, so this string must live until the
  // transfer is over.
  const std::string text = body.is_null() ? "" : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string url = LocalService::url + "/__test/" + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Setting POSTFIELDS would turn the request into a POST; the explicit method lets PUT carry a
  // body as well.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!body.is_null()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  const CURLcode code = curl_easy_perform(curl);
  // Stays 0 if no response arrived, which then fails the range check below too.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  EXPECT_EQ(code, CURLE_OK) << path;
  EXPECT_GE(status, 200) << path << " " << out;
  EXPECT_LT(status, 300) << path << " " << out;
  return out.empty() ? json::object() : json::parse(out, nullptr, false);
}

}  // namespace
