// What the mount costs on top of the service: listing folders of 10, 1,000 and
// 10,000 entries, the first byte of files from 64 KiB to 1 GiB, random 4 KiB
// reads in a 1 GiB file, and files copied in and out of the drive mounted
// through the provider host, each against a plain libcurl request for the
// same bytes to the same local service, measured in the same run and printed
// as a ratio. A copy out of a file the host has cached shows what the mount
// itself costs, apart from the transfer from the service.
//
// Then programs people run in a folder (workloads.h): tar xf of 3,000 small
// files, git clone and git status, 1,000 SQLite transactions in two journal
// modes, fio sequential and random writes read back with --verify — on the
// drive, in a folder of the local disk the run's other files are on, and on
// rclone's mount (VFS cache "full", the same write-back delay) of rclone's
// own WebDAV server on loopback. Without rclone, that column is left out.
//
// Run:   scripts/run-bench <build>        (with every other benchmark)
//   or:  <build>/bench/provider_mount/bench_provider_mount
// It needs FUSE (/dev/fuse and fusermount3), node, python3, git, tar and fio;
// without FUSE it says so and ends with success. The provider reads its token from the session
// keyring, so the program runs itself again under
// platform/secrets/tests/with-keyring.sh (a private bus and keyring that go
// with it); KORVANTIS_BENCH_IN_KEYRING=1 marks the second run.
//
// Everything it starts ends with it: the host follows its lifeline pipe, the
// service its stdin pipe, and a watchdog unmounts and stops them (and rclone)
// after kDeadline or on SIGINT/SIGTERM. Only loopback addresses are used.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "appgroup/group_stores.h"
#include "bench_results.h"
#include "fileprovider/host_launcher.h"
#include "handover.h"
#include "network_service.h"
#include "secrets/libsecret_store.h"
#include "workloads.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(2400);
constexpr const char* kDomain = "Korvantis";
constexpr size_t kSmallFile = 64 * 1024;
constexpr size_t kMediumFile = 8 * 1024 * 1024;
constexpr size_t kFilesPerSize = 6;
constexpr size_t kLargeFile = 64 * 1024 * 1024;
constexpr size_t kBigFile = 256ull * 1024 * 1024;
constexpr size_t kHugeFile = 1024ull * 1024 * 1024;
constexpr int kRandomReads = 200;
constexpr int kListingRounds = 15;
constexpr int kCopyRounds = 5;
// How long a written file stays quiet before the host sends it; rclone's mount
// is given the same write-back delay.
constexpr std::chrono::milliseconds kQuietDelay{3000};

using bench_mount::fail;
using bench_mount::mounted;
using bench_mount::run_quietly;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- what the watchdog needs to put everything away -------------------------

struct Started {
  std::atomic<pid_t> service{-1};
  std::atomic<pid_t> host{-1};
  std::string mount_point;  // set before the host starts, read only afterwards
  std::string scratch;
  std::atomic<bench_mount::RcloneMount*> rclone{nullptr};
};
Started started;
int wake_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char c = 's';
  [[maybe_unused]] ssize_t n = write(wake_pipe[1], &c, 1);
}

// Runs on its own thread: ends the run when the deadline passes or a stop
// signal comes, whatever the main thread is blocked in.
void watchdog(Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{wake_pipe[0], POLLIN, 0};
    int r = left > 0 ? poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) : 0;
    char c = 0;
    if (r > 0 && read(wake_pipe[0], &c, 1) == 1 && c == 'q') return;  // the run is over
    if (r > 0 || Clock::now() >= deadline) break;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "bench_provider_mount: stopped (deadline of %llds or a stop signal)\n",
               static_cast<long long>(kDeadline.count()));
  if (pid_t host = started.host.load(); host > 0) kill(host, SIGTERM);
  if (auto* rclone = started.rclone.load()) {
    if (mounted(rclone->mount_point().string())) run_quietly({"fusermount3", "-u", "-z", rclone->mount_point().string()});
    for (pid_t pid : {rclone->mount.load(), rclone->server.load()}) {
      if (pid > 0) kill(pid, SIGTERM);
    }
  }
  if (!started.mount_point.empty() && mounted(started.mount_point)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (mounted(started.mount_point)) run_quietly({"fusermount3", "-u", "-z", started.mount_point});
  }
  if (pid_t service = started.service.load(); service > 0) kill(service, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto* rclone = started.rclone.load();
  if (!started.scratch.empty() && (started.mount_point.empty() || !mounted(started.mount_point)) &&
      (!rclone || !mounted(rclone->mount_point().string()))) {
    std::error_code ec;
    fs::remove_all(started.scratch, ec);
  }
  _exit(3);
}

// ---- the local service -------------------------------------------------------

class LocalService {
 public:
  explicit LocalService(const fs::path& data) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);  // it ends when we do
    const std::vector<std::string> args = {"node", std::string(KORVANTIS_SOURCE_DIR) + "/localservice", "--port", "0",
                                           "--test", "--data", data.string()};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    out_ = out[0];
    if (rc != 0) fail("cannot start node");
    pid_ = pid;
    started.service = pid;
    try {
      wait_for_address();
    } catch (...) {
      stop();
      throw;
    }
  }

  ~LocalService() { stop(); }

  std::string url;

 private:
  void wait_for_address() {
    std::string line;
    pollfd p{out_, POLLIN, 0};
    char c;
    while (line.find('\n') == std::string::npos) {
      if (poll(&p, 1, 120000) <= 0) fail("the local service did not start");
      if (read(out_, &c, 1) != 1) fail("the local service ended while starting");
      line.push_back(c);
    }
    url = line.substr(0, line.find('\n'));
    if (!url.starts_with("http://127.0.0.1:")) fail("unexpected service address: " + url);
    drain_ = std::thread([fd = out_] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      started.service = -1;
      pid_ = -1;
    }
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (drain_.joinable()) drain_.join();
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, out_ = -1;
  std::thread drain_;
};

// ---- plain libcurl -------------------------------------------------------------

size_t to_string(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct Easy {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  Easy() {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  }
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  void header(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }
  // The headers of a signed request of the provider's own client: the bytes
  // on the wire are the same, only who sends them differs.
  void sign(const korvantis::FileProviderNetworkService& service, const std::string& url, const std::string& method) {
    auto request = service.authorizedRequest(url, method);
    for (const auto& [name, value] : request.headers) header(name + ": " + value);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  }
  long perform(const std::string& what, bool aborted_is_ok = false) {
    header("Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK && !(aborted_is_ok && code == CURLE_WRITE_ERROR)) {
      fail(what + ": " + curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) fail(what + ": HTTP " + std::to_string(status));
    return status;
  }
};

json harness(const std::string& base, const std::string& method, const std::string& path,
             const json& body = nullptr) {
  Easy e;
  std::string out;
  const std::string text = body.is_null() ? "" : body.dump();
  const std::string url = base + "/__test/" + path;
  e.header("Content-Type: application/json");
  curl_easy_setopt(e.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.is_null()) curl_easy_setopt(e.curl, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, to_string);
  curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &out);
  e.perform("harness " + method + " " + path);
  return out.empty() ? json::object() : json::parse(out, nullptr, false);
}

// Every page of a folder's listing; answers the number of pages.
int plain_listing(const korvantis::FileProviderNetworkService& service, int64_t folder) {
  for (int page = 1;; ++page) {
    Easy e;
    std::string out;
    e.sign(service, service.baseUrl() + "drive/entries?page=" + std::to_string(page) + "&folder=" +
                        std::to_string(folder),
           "GET");
    curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, to_string);
    curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &out);
    e.perform("listing");
    const json body = json::parse(out, nullptr, false);
    const json* entries = body.contains("entries") ? &body.at("entries") : &body;
    const int last = entries->contains("last_page") && entries->at("last_page").is_number()
                         ? entries->at("last_page").get<int>()
                         : 1;
    if (page >= last) return page;
  }
}

struct FirstByte {
  Clock::time_point start;
  double ms = -1;
};
size_t stop_at_first_byte(char*, size_t size, size_t n, void* user) {
  auto* fb = static_cast<FirstByte*>(user);
  if (size * n > 0 && fb->ms < 0) fb->ms = ms_since(fb->start);
  return 0;  // ends the transfer
}

double plain_first_byte(const korvantis::FileProviderNetworkService& service, int64_t id) {
  Easy e;
  FirstByte fb;
  fb.start = Clock::now();
  e.sign(service, service.baseUrl() + "drive/entries/" + std::to_string(id) + "/download", "GET");
  curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, stop_at_first_byte);
  curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &fb);
  e.perform("first byte", true);
  if (fb.ms < 0) fail("the download had no body");
  return fb.ms;
}

// One signed ranged GET of `length` bytes at `offset`, as the provider's
// client sends it for a read that jumps about.
double plain_range(const korvantis::FileProviderNetworkService& service, int64_t id, uint64_t offset, size_t length) {
  Easy e;
  std::string out;
  const auto start = Clock::now();
  e.sign(service, service.baseUrl() + "drive/entries/" + std::to_string(id) + "/download", "GET");
  e.header("Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1));
  curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, to_string);
  curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &out);
  e.perform("ranged read");
  const double ms = ms_since(start);
  if (out.size() != length) fail("the ranged read answered " + std::to_string(out.size()) + " bytes");
  return ms;
}

size_t to_fd(char* data, size_t size, size_t n, void* user) {
  const int fd = *static_cast<int*>(user);
  size_t done = 0;
  while (done < size * n) {
    ssize_t w = write(fd, data + done, size * n - done);
    if (w <= 0) return 0;
    done += static_cast<size_t>(w);
  }
  return done;
}

double plain_download(const korvantis::FileProviderNetworkService& service, int64_t id, const fs::path& dest) {
  int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write " + dest.string());
  Easy e;
  const auto start = Clock::now();
  e.sign(service, service.baseUrl() + "drive/entries/" + std::to_string(id) + "/download", "GET");
  curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, to_fd);
  curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &fd);
  e.perform("download");
  const int closed = close(fd);
  const double ms = ms_since(start);
  if (closed != 0) fail("cannot write " + dest.string());
  return ms;
}

size_t from_fd(char* data, size_t size, size_t n, void* user) {
  const ssize_t r = read(*static_cast<int*>(user), data, size * n);
  return r < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(r);
}

// A pre-signed object-storage PUT of the whole file: only the PUT is timed,
// the signed init and finalize around it are not.
double plain_storage_put(const korvantis::FileProviderNetworkService& service, const fs::path& file,
                         const std::string& name, int64_t folder, int64_t* created = nullptr) {
  auto init = service.initUpload(name, static_cast<int64_t>(fs::file_size(file)), "application/octet-stream", folder);
  if (!init) fail("upload init: " + init.error().describe());
  if (!init.value().url || !init.value().uploadId) fail("upload init offered no single PUT");
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read " + file.string());
  double ms;
  {
    Easy e;
    std::string out;
    for (const auto& [k, v] : init.value().headers.value_or(std::map<std::string, std::string>{})) e.header(k + ": " + v);
    curl_easy_setopt(e.curl, CURLOPT_URL, init.value().url->c_str());
    curl_easy_setopt(e.curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e.curl, CURLOPT_READFUNCTION, from_fd);
    curl_easy_setopt(e.curl, CURLOPT_READDATA, &fd);
    curl_easy_setopt(e.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(fs::file_size(file)));
    curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, to_string);
    curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &out);
    const auto start = Clock::now();
    e.perform("object-storage PUT");
    ms = ms_since(start);
  }
  close(fd);
  auto done = service.finalizeUpload(*init.value().uploadId, folder);
  if (!done) fail("upload finalize: " + done.error().describe());
  if (created) *created = done.value().id;
  return ms;
}

// ---- through the mount ---------------------------------------------------------

size_t mount_readdir(const fs::path& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) fail("opendir " + folder.string() + ": " + std::strerror(errno));
  size_t n = 0;
  errno = 0;
  while (readdir(d)) ++n;
  const int err = errno;
  closedir(d);
  if (err) fail("readdir " + folder.string() + ": " + std::strerror(err));
  return n;
}

double mount_first_byte(const fs::path& file) {
  const auto start = Clock::now();
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + file.string() + ": " + std::strerror(errno));
  char c;
  const ssize_t r = read(fd, &c, 1);
  const double ms = ms_since(start);
  close(fd);
  if (r != 1) fail("read " + file.string());
  return ms;
}

// Like cp: a loop of 128 KiB reads and writes; the close that commits (or
// finishes) the file is part of the time. `closing_ms`: of which the close.
double copy_through(const fs::path& from, const fs::path& to, double* closing_ms = nullptr) {
  const auto start = Clock::now();  // opening a file of the mount may fetch it
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("open " + from.string() + ": " + std::strerror(errno));
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    close(in);
    fail("open " + to.string() + ": " + std::strerror(err));
  }
  std::vector<char> buffer(128 * 1024);
  bool ok = true;
  for (;;) {
    ssize_t r = read(in, buffer.data(), buffer.size());
    if (r < 0) ok = false;
    if (r <= 0) break;
    for (ssize_t done = 0; done < r;) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(r - done));
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  const int err = errno;
  const auto closing = Clock::now();
  if (close(out) != 0) ok = false;
  const double ms = ms_since(start);
  if (closing_ms) *closing_ms = ms_since(closing);
  close(in);
  if (!ok) fail("copy " + from.string() + " -> " + to.string() + ": " + std::strerror(err ? err : EIO));
  return ms;
}

void clear_contents_cache(const fs::path& cache) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cache / "contents", ec)) fs::remove(entry.path(), ec);
}

// ---- the report ------------------------------------------------------------------

void latency_line(const std::string& what, double mount_ms, double plain_ms, const std::string& target = "") {
  std::printf("%-44s mount %9.2f ms   plain %8.2f ms   x%.2f\n", what.c_str(), mount_ms, plain_ms,
              mount_ms / plain_ms);
  korvantis::bench::record("latency through the mount", what, mount_ms, "ms", plain_ms,
                           "plain libcurl, same request", target);
}
void throughput_line(const std::string& what, double mount_ms, double plain_ms, size_t bytes,
                     const std::string& target = ">= 0.7x") {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("%-44s mount %7.1f MiB/s   plain %7.1f MiB/s   x%.2f of plain time\n", what.c_str(),
              mib / (mount_ms / 1000.0), mib / (plain_ms / 1000.0), mount_ms / plain_ms);
  korvantis::bench::record("copies through the mount", what, mib / (mount_ms / 1000.0), "MiB/s",
                           mib / (plain_ms / 1000.0), "plain libcurl GET or PUT of the same bytes", target);
}

// tar, git, SQLite and fio on the drive, against a folder of the local disk
// and rclone's mount. `all_sent`: whether the drive has sent every file.
void programs_in_a_folder(const fs::path& scratch, const fs::path& drive, const std::function<bool()>& all_sent) {
  const auto inputs = bench_mount::prepare_inputs(scratch / "inputs");
  std::unique_ptr<bench_mount::RcloneMount> rclone;
  if (bench_mount::RcloneMount::available()) {
    try {
      rclone = std::make_unique<bench_mount::RcloneMount>(scratch, kQuietDelay);
      started.rclone = rclone.get();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_provider_mount: rclone's mount: %s\n", e.what());
    }
  }
  std::vector<bench_mount::Folder> folders = {
      {"the drive", drive, [&] { return bench_mount::wait_for(all_sent); }},
      {"a local folder", scratch / "local-disk", [] { return true; }},
  };
  fs::create_directories(folders[0].root);
  fs::create_directories(folders[1].root);
  if (rclone) {
    const fs::path below = "work";
    fs::create_directories(rclone->mount_point() / below);
    folders.push_back({"rclone's mount", rclone->mount_point() / below,
                       [&, below] { return bench_mount::wait_for([&] { return rclone->stored(below); }); }, false});
  }
  const auto figures = bench_mount::run_workloads(inputs, folders);
  started.rclone = nullptr;
  rclone.reset();

  const auto& on_drive = figures[0];
  const auto& on_disk = figures[1];
  const bench_mount::Figures none;
  const auto& on_rclone = figures.size() > 2 ? figures[2] : none;
  std::printf("\nprograms in a folder: the drive, a folder of the local disk, rclone's mount of its WebDAV server\n");
  // `lower`: a time, where less is better; otherwise a rate. Each row is one
  // figure of the drive against each reference; the closing table takes them
  // reference by reference.
  struct Row {
    std::string what;
    double bench_mount::Figures::*field;
    bool lower;
    std::string to_local, to_rclone;
  };
  using F = bench_mount::Figures;
  const std::vector<Row> rows = {
      {"tar xf, " + std::to_string(inputs.tar_files) + " small files", &F::tar_ms, true, "<= 10x", "<= 1x"},
      {"  ... until every file is sent", &F::tar_settled_ms, true, "", "<= 1x"},
      {"git clone of " + std::to_string(inputs.repo_files) + " files", &F::clone_ms, true, "", "<= 1x"},
      {"git status of that clone", &F::git_status_ms, true, "<= 10x", "<= 1x"},
      {"1,000 SQLite transactions (DELETE journal)", &F::sqlite_delete_ms, true, "<= 10x", "<= 1x"},
      {"1,000 SQLite transactions (WAL)", &F::sqlite_wal_ms, true, "<= 10x", "<= 1x"},
      {"fio sequential 1 MiB writes, verified", &F::fio_sequential_mibs, false, "", ">= 1x"},
      {"fio random 4 KiB writes, verified", &F::fio_random_mibs, false, "", ">= 1x"},
  };
  for (const auto& r : rows) {
    const double d = on_drive.*r.field, l = on_disk.*r.field, c = on_rclone.*r.field;
    std::printf("%-44s drive %9.1f   local %9.1f   rclone %9.1f %-5s  x%.2f of local, x%.2f of rclone\n",
                r.what.c_str(), d, l, c, r.lower ? "ms" : "MiB/s", d / l, d / c);
  }
  for (const auto& r : rows) {
    korvantis::bench::record("programs in a folder, against a local folder", r.what, on_drive.*r.field,
                             r.lower ? "ms" : "MiB/s", on_disk.*r.field, "the same in a folder of the local disk",
                             r.to_local);
  }
  for (const auto& r : rows) {
    korvantis::bench::record("programs in a folder, against rclone's mount", r.what, on_drive.*r.field,
                             r.lower ? "ms" : "MiB/s", on_rclone.*r.field,
                             "rclone mount (VFS cache full) of rclone serve webdav, loopback", r.to_rclone);
  }
  std::printf("(medians of 3 rounds, the folders taking turns; git status over 5 runs a round; the drive and rclone "
              "send after %lld ms of quiet)\n",
              static_cast<long long>(kQuietDelay.count()));
}

int run() {
  if (!fileprovider::host::fuse_usable()) {
    std::printf("bench_provider_mount: skipped, FUSE is not usable here (no /dev/fuse or fusermount3)\n");
    korvantis::bench::skipped("FUSE is not usable here (no /dev/fuse or fusermount3)");
    return 0;
  }
  std::string pattern = (fs::temp_directory_path() / "bench-mount-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fail("mkdtemp");
  const fs::path scratch = pattern;
  started.scratch = scratch.string();
  const fs::path mount_point = scratch / "Korvantis";
  started.mount_point = mount_point.string();
  struct Tidy {
    fs::path scratch, mount_point;
    ~Tidy() {
      auto problem = fileprovider::host::HostLauncher::shared().stop(kDomain);
      started.host = -1;
      if (problem) std::fprintf(stderr, "stopping the host: %s\n", problem->c_str());
      if (mounted(mount_point.string())) run_quietly({"fusermount3", "-u", "-z", mount_point.string()});
      if (!mounted(mount_point.string())) {
        std::error_code ec;
        fs::remove_all(scratch, ec);
      } else {
        std::fprintf(stderr, "%s is still mounted; left in place\n", mount_point.c_str());
      }
    }
  } tidy{scratch, mount_point};

  LocalService service_process(scratch / "service");
  const std::string base = service_process.url;

  std::vector<json> small, medium;
  for (size_t i = 0; i < kFilesPerSize; ++i) {
    small.push_back({{"name", "s-" + std::to_string(i) + ".bin"}, {"size", kSmallFile}});
    medium.push_back({{"name", "m-" + std::to_string(i) + ".bin"}, {"size", kMediumFile}});
  }
  const json seeded = harness(base, "POST", "seed",
                              {{"user", {{"email", "bench@korvantis.test"}}},
                               {"entries",
                                json::array({
                                    {{"name", "Ten"}, {"generate", {{"count", 10}}}},
                                    {{"name", "Thousand"}, {"generate", {{"count", 1000}}}},
                                    {{"name", "TenThousand"}, {"generate", {{"count", 10000}}}},
                                    {{"name", "Small"}, {"children", small}},
                                    {{"name", "Medium"}, {"children", medium}},
                                    {{"name", "Large"}, {"children", json::array({{{"name", "big.bin"}, {"size", kLargeFile}}})}},
                                    {{"name", "Huge"}, {"children", json::array()}},
                                    {{"name", "Uploads"}, {"children", json::array()}},
                                })}});
  const json ids = seeded.at("ids");

  auto stores = std::make_shared<appgroup::GroupStores>(appgroup::GroupStores::from_environment());
  secrets::LibsecretStore keyring;
  if (appgroup::handover::hand_over_credentials(*stores, keyring, "", seeded.at("token"), base, "") != 0) {
    fail("cannot hand the token over to the keyring");
  }
  korvantis::FileProviderNetworkService service;

  // Files too large to seed go in through the service's own upload.
  auto random_file = [&](const fs::path& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(size);
    std::vector<uint64_t> block(1 << 17);
    for (size_t done = 0; done < size; done += block.size() * sizeof(uint64_t)) {
      for (auto& v : block) v = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    if (!out) fail("cannot write " + path.string());
  };
  harness(base, "PUT", "config", {{"uploads", {{"mode", "direct"}}}});
  // Copies of each, so that every first byte is one of a file never read before.
  std::vector<int64_t> big_ids(3), huge_ids(2);
  {
    const fs::path file = scratch / "upload.bin";
    random_file(file, kBigFile);
    for (size_t i = 0; i < big_ids.size(); ++i) {
      plain_storage_put(service, file, "256m-" + std::to_string(i) + ".bin", ids.at("Huge"), &big_ids[i]);
    }
    random_file(file, kHugeFile);
    for (size_t i = 0; i < huge_ids.size(); ++i) {
      plain_storage_put(service, file, "1g-" + std::to_string(i) + ".bin", ids.at("Huge"), &huge_ids[i]);
    }
    fs::remove(file);
  }
  const int64_t huge_id = huge_ids[0];
  harness(base, "PUT", "config", {{"uploads", {{"mode", "auto"}}}});

  auto settings = fileprovider::host::default_launch_settings(kDomain);
  settings.host_program = KORVANTIS_HOST;
  settings.plugin = KORVANTIS_PLUGIN;
  settings.mount_point = mount_point;
  settings.cache = scratch / "cache";
  settings.data = scratch / "data";
  settings.upload_delay = kQuietDelay;
  settings.extra_arguments = {"--timeout", "60", "--cache-limit-mb", "4096"};
  // The provider logs every listing, which would bury the figures: the host's
  // output goes to a file beside the run's other files.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int log_fd = open((scratch / "host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved_stdout < 0 || saved_stderr < 0 || log_fd < 0) fail("cannot redirect the host's output");
  dup2(log_fd, STDOUT_FILENO);
  dup2(log_fd, STDERR_FILENO);
  close(log_fd);
  auto problem = fileprovider::host::HostLauncher::shared().start(kDomain, settings);
  dup2(saved_stdout, STDOUT_FILENO);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stdout);
  close(saved_stderr);
  if (problem) fail("mount: " + *problem);
  if (auto state = fileprovider::host::HostLauncher::shared().query(kDomain)) started.host = state->pid;
  if (!mounted(mount_point.string())) fail("the drive is not mounted");

  std::printf("drive mounted through the provider host; reference: plain libcurl to the same local service\n");

  // Listing: each readdir after the first is answered from the host's
  // listing cache (kept fresh by the realtime channel and the service's
  // listings); the reference lists the folder afresh on the service.
  for (const auto& [folder, count, rounds] :
       {std::tuple<std::string, size_t, int>{"Ten", 10, kListingRounds}, {"Thousand", 1000, kListingRounds},
        {"TenThousand", 10000, 5}}) {
    const int64_t id = ids.at(folder);
    mount_readdir(mount_point / folder);  // the first lookup of the folder is not what is measured
    int pages = plain_listing(service, id);
    std::vector<double> in_mount, plain;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      const size_t n = mount_readdir(mount_point / folder);
      in_mount.push_back(ms_since(start));
      if (n != count + 2) fail(folder + ": " + std::to_string(n - 2) + " entries listed");
      start = Clock::now();
      pages = plain_listing(service, id);
      plain.push_back(ms_since(start));
    }
    latency_line("readdir, " + std::to_string(count) + " entries (" + std::to_string(pages) + " pages)",
                 median(in_mount), median(plain));
  }

  // First byte of a file not read before. The folder is listed just before,
  // as a file manager would have done.
  for (const auto& [folder, prefix, size] :
       {std::tuple<std::string, std::string, size_t>{"Small", "s-", kSmallFile}, {"Medium", "m-", kMediumFile}}) {
    std::vector<double> in_mount, plain;
    for (size_t i = 0; i < kFilesPerSize; ++i) {
      const std::string name = prefix + std::to_string(i) + ".bin";
      mount_readdir(mount_point / folder);
      struct stat st;
      if (stat((mount_point / folder / name).c_str(), &st) != 0) fail("stat " + name);
      in_mount.push_back(mount_first_byte(mount_point / folder / name));
      plain.push_back(plain_first_byte(service, ids.at(folder + "/" + name)));
    }
    latency_line("first byte, uncached " + std::to_string(size / 1024) + " KiB file", median(in_mount),
                 median(plain), "independent of size");
  }
  for (const auto& [prefix, copies, size] :
       {std::tuple<std::string, const std::vector<int64_t>*, size_t>{"256m-", &big_ids, kBigFile},
        {"1g-", &huge_ids, kHugeFile}}) {
    std::vector<double> in_mount, plain;
    for (size_t i = 0; i < copies->size(); ++i) {
      mount_readdir(mount_point / "Huge");
      in_mount.push_back(mount_first_byte(mount_point / "Huge" / (prefix + std::to_string(i) + ".bin")));
      plain.push_back(plain_first_byte(service, (*copies)[i]));
    }
    latency_line("first byte, uncached " + std::to_string(size >> 20) + " MiB file (" +
                     std::to_string(copies->size()) + " files)",
                 median(in_mount), median(plain), "independent of size");
  }

  // Random 4 KiB reads across the 1 GiB file (only its first bytes were read).
  {
    std::mt19937_64 random(7);
    std::vector<uint64_t> offsets;
    for (int i = 0; i < kRandomReads; ++i) offsets.push_back((random() % (kHugeFile / 4096)) * 4096);
    const fs::path file = mount_point / "Huge" / "1g-0.bin";
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + file.string());
    std::vector<double> in_mount, plain;
    std::vector<char> buffer(4096);
    for (uint64_t offset : offsets) {
      const auto start = Clock::now();
      const ssize_t n = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      in_mount.push_back(ms_since(start));
      if (n != 4096) fail("a random read of the mount was short");
      plain.push_back(plain_range(service, huge_id, offset, 4096));
    }
    close(fd);
    latency_line("random 4 KiB read in a 1 GiB file", median(in_mount), median(plain));
  }

  // Whether every file written to the drive has been sent.
  const fs::path pending = settings.data / "pending" / "files";
  auto all_sent = [&] {
    std::error_code ec;
    return fs::is_empty(pending, ec) && !ec;
  };

  // 64 MiB of random bytes copied in; the reference is one pre-signed PUT.
  // The copy ends at its close, with the bytes in the host's write-back
  // store; the send follows after the quiet delay: its figure is the time from
  // the close until the service has the file, less that delay.
  const fs::path local = scratch / "local.bin";
  random_file(local, kLargeFile);
  // The rounds alternate so that whatever the machine does meanwhile falls on
  // every kind alike.
  const int64_t uploads = ids.at("Uploads");
  const std::vector<std::string> modes = {"auto", "direct"};
  std::vector<double> put_ms;
  std::map<std::string, std::vector<double>> in_mount, closing, sent;
  for (int r = 0; r < kCopyRounds; ++r) {
    harness(base, "PUT", "config", {{"uploads", {{"mode", "direct"}}}});
    put_ms.push_back(plain_storage_put(service, local, "plain-" + std::to_string(r) + ".bin", uploads));
    for (const auto& mode : modes) {
      harness(base, "PUT", "config", {{"uploads", {{"mode", mode}}}});
      double close_ms = 0;
      in_mount[mode].push_back(
          copy_through(local, mount_point / "Uploads" / (mode + "-" + std::to_string(r) + ".bin"), &close_ms));
      closing[mode].push_back(close_ms);
      const auto closed = Clock::now();
      if (!bench_mount::wait_for(all_sent, std::chrono::seconds(120), std::chrono::milliseconds(5))) {
        fail("the copy into the mount was not sent");
      }
      sent[mode].push_back(ms_since(closed) - static_cast<double>(kQuietDelay.count()));
    }
  }
  harness(base, "PUT", "config", {{"uploads", {{"mode", "auto"}}}});
  for (const auto& mode : modes) {
    throughput_line("copy 64 MiB into the mount (uploads " + mode + ")", median(in_mount[mode]), median(put_ms),
                    kLargeFile);
    std::printf("%-44s of which close() %.1f ms\n", "", median(closing[mode]));
    throughput_line("  ... its send (close to sent, less the delay)", median(sent[mode]), median(put_ms), kLargeFile);
  }

  // Sequential first reads: 64 MiB out, each time without the host's cached
  // copy, and the 1 GiB file once (a copy whose first bytes only were read).
  const int64_t big = ids.at("Large/big.bin");
  std::vector<double> out_mount, out_plain;
  const fs::path copied = scratch / "copied.bin";
  for (int r = 0; r < kCopyRounds; ++r) {
    mount_readdir(mount_point / "Large");
    clear_contents_cache(settings.cache);
    out_mount.push_back(copy_through(mount_point / "Large" / "big.bin", copied));
    if (fs::file_size(copied) != kLargeFile) fail("the copy out of the mount is short");
    fs::remove(copied);
    out_plain.push_back(plain_download(service, big, copied));
    if (fs::file_size(copied) != kLargeFile) fail("the plain download is short");
    fs::remove(copied);
  }
  throughput_line("copy 64 MiB out of the mount (uncached)", median(out_mount), median(out_plain), kLargeFile);
  // The same file once it lies in the host's cache: what the mount itself
  // costs, without the transfer from the service.
  std::vector<double> cached_mount, cached_plain;
  copy_through(mount_point / "Large" / "big.bin", copied);  // whole in the cache from here on
  fs::remove(copied);
  for (int r = 0; r < kCopyRounds; ++r) {
    cached_mount.push_back(copy_through(mount_point / "Large" / "big.bin", copied));
    if (fs::file_size(copied) != kLargeFile) fail("the cached copy out of the mount is short");
    fs::remove(copied);
    cached_plain.push_back(plain_download(service, big, copied));
    fs::remove(copied);
  }
  throughput_line("copy 64 MiB out of the mount (cached)", median(cached_mount), median(cached_plain), kLargeFile, "");
  {
    const double through = copy_through(mount_point / "Huge" / "1g-1.bin", copied);
    if (fs::file_size(copied) != kHugeFile) fail("the copy of 1 GiB out of the mount is short");
    fs::remove(copied);
    const double plain = plain_download(service, huge_ids[1], copied);
    fs::remove(copied);
    throughput_line("copy 1 GiB out of the mount (first read, once)", through, plain, kHugeFile);
  }
  std::printf("(medians; latencies over %d listings (5 for 10,000), %zu files per size, %d random reads; copies over "
              "%d rounds)\n",
              kListingRounds, kFilesPerSize, kRandomReads, kCopyRounds);

  programs_in_a_folder(scratch, mount_point / "Work", all_sent);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("KORVANTIS_BENCH_IN_KEYRING")) {
    // The provider finds its token in the session keyring: run again under a
    // private one that ends with the run.
    setenv("KORVANTIS_BENCH_IN_KEYRING", "1", 1);
    std::vector<std::string> args = {"sh", std::string(KORVANTIS_SOURCE_DIR) + "/platform/secrets/tests/with-keyring.sh",
                                     "/proc/self/exe"};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> exec_argv;
    for (auto& a : args) exec_argv.push_back(a.data());
    exec_argv.push_back(nullptr);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      std::perror("readlink /proc/self/exe");
      return 1;
    }
    self[n] = '\0';
    args[2] = self;
    exec_argv[2] = args[2].data();
    execvp("sh", exec_argv.data());
    std::perror("cannot run with-keyring.sh");
    return 1;
  }

  setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  if (pipe2(wake_pipe, O_CLOEXEC) != 0) return 1;
  signal(SIGINT, on_stop_signal);
  signal(SIGTERM, on_stop_signal);
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::thread guard(watchdog, Clock::now() + kDeadline);
  int status;
  try {
    status = run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_provider_mount: %s\n", e.what());
    status = 1;
  }
  const char quit = 'q';
  [[maybe_unused]] ssize_t n = write(wake_pipe[1], &quit, 1);
  guard.join();
  curl_global_cleanup();
  return status;
}
