// The real daemon script started through the real start-up code: it becomes
// healthy, inspects and downloads from a local fixture server, cancels a slow
// download, and is killed and reaped by the exit stop.
#include <openssl/sha.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvantis/vesper/commands.h"
#include "korvantis/vesper/log.h"
#include "korvantis/vesper/startup.h"
#include "stub_http_server.h"

namespace fs = std::filesystem;
using namespace korvantis::vesper;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vesper_testing::StubHttpServer;
using vesper_testing::StubRequest;
using vesper_testing::StubResponse;

namespace {

std::string sha256_hex(const std::string& s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  std::ostringstream out;
  for (unsigned char b : digest) out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b);
  return out.str();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `probe` every 50 ms until it holds or `limit` passes.
template <class F>
bool eventually(F probe, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return probe();
}

// Puts the previous log sink back when the test leaves, an early failed
// assertion included: the registered record outlives the test and logs when
// it is destroyed at exit, which must not reach a sink over the test's locals.
class SinkRestorer {
 public:
  explicit SinkRestorer(LogSink previous) : previous_(std::move(previous)) {}
  SinkRestorer(const SinkRestorer&) = delete;
  SinkRestorer& operator=(const SinkRestorer&) = delete;
  ~SinkRestorer() { restore(); }
  void restore() {
    if (done_) return;
    set_log_sink(previous_);
    done_ = true;
  }

 private:
  LogSink previous_;
  bool done_ = false;
};

}  // namespace

TEST(VesperDaemon, StartsHealthyDownloadsCancelsAndIsStoppedOnExit) {
  std::string tmpl = (fs::temp_directory_path() / "vesper-daemon-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::path report = dir / "startup.json";
  fs::path downloads = dir / "downloads";
  ::setenv("VESPER_STARTUP_REPORT", report.c_str(), 1);
  ::setenv("VESPER_DOWNLOAD_DIR", downloads.c_str(), 1);

  const std::string clip(300 * 1024, 'c');
  StubHttpServer media([&](const StubRequest& req) {
    StubResponse r;
    if (req.target == "/media/clip.mp4") {
      r.headers.push_back({"Content-Length", std::to_string(clip.size())});
      if (req.method == "GET") r.stream = [&](const auto& write) { write(clip); };
      else r.stream = [](const auto&) {};
    } else if (req.target == "/media/slow.bin") {
      r.headers.push_back({"Content-Length", std::to_string(50 * 1024 * 1024)});
      r.stream = [&](const auto& write) {
        for (int i = 0; i < 400 && write(std::string(4096, 's')); ++i) media.pause(50ms);
      };
    } else {
      r.status = 404;
      r.reason = "Not Found";
    }
    return r;
  });

  std::mutex log_mutex;
  std::vector<std::string> lines;
  SinkRestorer sink(set_log_sink([&](const std::string& line) {
    std::lock_guard lock(log_mutex);
    lines.push_back(line);
  }));

  auto state = start_vesper_daemon_for_setup({}, StartOptions{});
  ASSERT_TRUE(state) << "the repository's daemon script is found and python3 starts";
  ASSERT_TRUE(registered_vesper_state());
  uint16_t port;
  std::string token;
  pid_t pid;
  {
    auto locked = state->inner->lock();
    port = locked.value()->port;
    token = locked.value()->token;
    pid = locked.value()->child->pid();
  }

  ASSERT_TRUE(eventually([&] { return get_vesper_status(state).value()["is_running"] == true; }))
      << "the health check saw the daemon answer";
  EXPECT_EQ(get_vesper_status(state).value()["port"], port);

  // What the daemon was given.
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
  auto started_with = Json::parse(read_file(report));
  EXPECT_EQ(started_with["argv"], Json::array({fs::canonical(VESPER_DAEMON_SCRIPT).string(), "--host", "127.0.0.1",
                                               "--port", std::to_string(port), "--token",
                                               "sha256:" + sha256_hex(token)}));
  EXPECT_EQ(started_with["daemon_mode"], "true");
  EXPECT_EQ(started_with["stdout"], "/dev/null");
  EXPECT_EQ(started_with["stdin_is_pipe"], true);
  EXPECT_EQ(started_with["pid"], pid);

  // Inspect and download a direct link.
  std::string clip_url = media.base_url() + "/media/clip.mp4";
  auto inspected = inspect_media_url(state, clip_url, Json{{"quality", "best"}, {"limit", 0}});
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ(inspected.value()["items"][0]["estimated_size"], clip.size());
  EXPECT_EQ(inspected.value()["items"][0]["filename"], "clip.mp4");

  auto bad_inspect = inspect_media_url(state, "ftp://example.org/x", std::nullopt);
  ASSERT_FALSE(bad_inspect);
  EXPECT_EQ(bad_inspect.error(), "Only direct http(s) links can be inspected.");
  auto bad_download = start_local_download(state, {"not a link", {}, {}, {}});
  ASSERT_FALSE(bad_download);
  EXPECT_EQ(bad_download.error(), "Only direct http(s) links can be downloaded.");

  auto download = start_local_download(state, {clip_url, {}, {}, {}});
  ASSERT_TRUE(download) << download.error();
  std::string task_id = download.value()["task_id"];
  Json task;
  ASSERT_TRUE(eventually([&] {
    auto polled = get_local_task_status(state, task_id);
    if (polled) task = polled.value();
    return polled && task["status"] != "downloading";
  }));
  ASSERT_EQ(task["status"], "completed") << task.dump();
  EXPECT_EQ(task["bytes_written"], clip.size());
  EXPECT_EQ(read_file(task["file_path"].get<std::string>()), clip);
  ASSERT_TRUE(cancel_local_download(state, task_id)) << "a finished task is dropped";
  EXPECT_EQ(get_local_task_status(state, task_id).error(), "Task status HTTP 404 Not Found");
  EXPECT_EQ(get_local_task_status(state, "../download").error(), "Task status HTTP 404 Not Found");

  // Cancel a slow download.
  auto slow = start_local_download(state, {media.base_url() + "/media/slow.bin", {}, {}, {}});
  ASSERT_TRUE(slow) << slow.error();
  std::string slow_id = slow.value()["task_id"];
  ASSERT_TRUE(eventually([&] {
    auto polled = get_local_task_status(state, slow_id);
    return polled && polled.value()["bytes_written"].get<long>() > 0;
  }));
  auto canceled = cancel_local_download(state, slow_id);
  ASSERT_TRUE(canceled) << canceled.error();
  EXPECT_TRUE(canceled.value().is_null());
  EXPECT_EQ(get_local_task_status(state, slow_id).value()["status"], "canceled");
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(downloads))
      if (e.path().filename().string().rfind("slow.bin", 0) == 0) return false;
    return true;
  })) << "a canceled download leaves no file";

  // The exit stop kills and reaps the daemon; the record stays registered.
  stop_vesper_daemon_on_exit(registered_vesper_state());
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(get_vesper_status(state).value().dump(),
            std::string(R"({"is_running":false,"port":)") + std::to_string(port) + "}");
  EXPECT_THAT(get_local_task_status(state, slow_id).error(), StartsWith("Task poll failed: "));

  sink.restore();
  {
    std::lock_guard lock(log_mutex);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[Vesper] Initializing local daemon on 127.0.0.1:" + std::to_string(port) + "...");
    EXPECT_EQ(lines[1], "[Vesper] Spawning Python daemon script at: " + fs::canonical(VESPER_DAEMON_SCRIPT).string());
    EXPECT_THAT(lines[2], StartsWith("[Vesper] Daemon ready and healthy on port " + std::to_string(port) + " in "));
    EXPECT_EQ(lines.back(), "[Vesper] Terminating daemon on exit (PID: " + std::to_string(pid) + ")...");
    for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr(token)));
  }
  EXPECT_THAT(read_file(report), ::testing::Not(HasSubstr(token)));

  state.reset();
  unregister_vesper_state();
  media.stop();
  ::unsetenv("VESPER_STARTUP_REPORT");
  ::unsetenv("VESPER_DOWNLOAD_DIR");
  fs::remove_all(dir);
}

TEST(VesperDaemon, StatusSeesADaemonThatDied) {
  auto state = start_vesper_daemon_for_setup({}, StartOptions{});
  ASSERT_TRUE(state);
  pid_t pid = state->inner->lock().value()->child->pid();
  ASSERT_TRUE(eventually([&] { return get_vesper_status(state).value()["is_running"] == true; }));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return get_vesper_status(state).value()["is_running"] == false; }, 5s))
      << "a killed daemon is reported as not running";
  EXPECT_EQ(::kill(pid, 0), -1) << "and its process was collected, not left a zombie";

  stop_vesper_daemon_on_exit(state);  // nothing left to stop; must not hang or fail
  state.reset();
  unregister_vesper_state();
}
