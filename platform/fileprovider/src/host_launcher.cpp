/*
 * Starts one provider host process per domain, waits until it reports its mount, and starts it
 * again when it ends. start() registers a shared record and a detached thread running supervise(),
 * which calls launch() and then blocks until the process ends. The record's phase, pid and
 * lifeline are shared under mutex_, and changed_ wakes the threads waiting for a first result, a
 * stop or an end. stop() takes the record out of the map, signals the process and waits for the
 * supervising thread to mark it ended. Failed and stopped domains keep their settings so that
 * status() can still describe them.
 */
#include "fileprovider/host_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fileprovider/log.h"

extern char** environ;

namespace fileprovider::host {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset. A null fallback gives an empty path, which
// start() later reports as not installed.
fs::path setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return fallback ? fs::path(fallback) : fs::path();
}

std::optional<fs::path> fusermount() {
  for (const char* p : {"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/local/bin/fusermount3"}) {
    if (::access(p, X_OK) == 0) return fs::path(p);
  }
  return std::nullopt;
}

// Detaches a mount whose host is gone ("transport endpoint is not connected").
void unmount_lazily(const fs::path& mount_point) {
  auto tool = fusermount();
  if (!tool) return;
  const std::string t = tool->string(), m = mount_point.string();
  char* argv[] = {const_cast<char*>(t.c_str()), const_cast<char*>("-u"), const_cast<char*>("-z"),
                  const_cast<char*>("-q"), const_cast<char*>(m.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
}

// Polls every 20 ms and reaps the child when it has ended. ECHILD counts as ended too, because
// then there is no child left to wait for.
bool exited(pid_t pid, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// On a FUSE mount whose process is gone, stat() fails with ENOTCONN. Other failures, such as a
// missing folder, leave the path alone.
void detach_if_dead(const fs::path& mount_point) {
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0 && errno == ENOTCONN) unmount_lazily(mount_point);
}

bool is_mount_point(const fs::path& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point;
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream words(line);
    if (words >> device >> point && point == path.string()) return true;
  }
  return false;
}

fs::path data_folder(const std::string& domain_id, const LaunchSettings& settings) {
  return settings.data.empty() ? default_host_folder("XDG_DATA_HOME", ".local/share", domain_id) : settings.data;
}

// Decodes a waitpid() status for the log: a host ended by SIGKILL gives "killed by signal 9", one
// that returned 1 gives "exit status 1".
std::string ended_how(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// Either problem is set and both numbers are -1, or the host is up and the caller takes over two
// duties: reaping pid and closing lifeline.
struct Launched {
  pid_t pid = -1;
  int lifeline = -1;
  std::optional<Reason> problem;
};

// One host process, up to its "ready" line (or the reason there is none).
// `spawned` learns the process id at once, so that a stop can end a host that
// is still starting; it answers false when the host is not wanted any more.
Launched launch(const std::string& domain_id, const LaunchSettings& settings,
                const std::function<bool(pid_t)>& spawned) {
  // A dead mount has to go first, since creating the directory would run into the same broken
  // endpoint.
  detach_if_dead(settings.mount_point);
  std::error_code ec;
  fs::create_directories(settings.mount_point, ec);
  if (ec) return {-1, -1, Reason{"mount_point", ec.message(), "Cannot create the mount point: " + ec.message()}};

  // The host writes its "ready" line into the first pipe. Of the second, this process keeps the
  // write end open for as long as the host is wanted; closing it, or ending, gives the host
  // end-of-file. Close-on-exec keeps that write end out of other spawned children, which would
  // otherwise hold the pipe open.
  int ready[2], lifeline[2];
  auto no_pipe = [] {
    const std::string said = std::strerror(errno);
    return Launched{-1, -1, Reason{"internal", said, "pipe: " + said}};
  };
  if (pipe2(ready, O_CLOEXEC) != 0) return no_pipe();
  if (pipe2(lifeline, O_CLOEXEC) != 0) {
    // The message is built before the closes below, because close() may overwrite errno.
    Launched failed = no_pipe();
    ::close(ready[0]);
    ::close(ready[1]);
    return failed;
  }
  // Descriptor numbers 3 and 4 named here must stay in step with the dup2 targets below.
  std::vector<std::string> args = {settings.host_program.string(), "--plugin", settings.plugin.string(),
                                   "--mount", settings.mount_point.string(), "--domain", domain_id,
                                   "--data", data_folder(domain_id, settings).string(),
                                   "--ready-fd", "3", "--lifeline-fd", "4"};
  if (!settings.cache.empty()) {
    args.push_back("--cache");
    args.push_back(settings.cache.string());
  }
  if (settings.upload_delay) {
    args.push_back("--upload-delay-ms");
    args.push_back(std::to_string(settings.upload_delay->count()));
  }
  for (const auto& a : settings.extra_arguments) args.push_back(a);
  // These pointers lead into the strings of args, so args must not change from here until the
  // spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 4);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below. It
  // does no PATH search, so the program must be given as a path.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  ::close(lifeline[0]);
  if (rc != 0) {
    ::close(ready[0]);
    ::close(lifeline[1]);
    return {-1, -1, Reason{"spawn_failed", std::strerror(rc), std::string("Cannot start the provider host: ") + std::strerror(rc)}};
  }
  const bool wanted = spawned(pid);

  std::string answer;
  // The deadline is fixed once and the remaining time is worked out on each pass, so output
  // arriving in pieces cannot stretch the wait.
  const auto end = std::chrono::steady_clock::now() + settings.ready_timeout;
  while (wanted && answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ready[0], POLLIN, 0};
    // A timeout or an interrupting signal both go back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[64];
    ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    // Zero means that no process holds the write end any more. That can only be seen because this
    // process closed its own copy straight after the spawn.
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  // Anything but the exact line ends the attempt, including a host that `spawned` declined, for
  // which the loop never ran. The host gets two seconds to leave after its lifeline closes, is
  // then killed, and is reaped in either case.
  if (answer != "ready\n") {
    ::close(lifeline[1]);  // a host still starting ends on its own
    if (!exited(pid, std::chrono::seconds(2))) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unmount_lazily(settings.mount_point);
    set_mount_point_writable(settings.mount_point, false);
    return {-1, -1,
            answer.empty() ? Reason{"ended_early", "", "The provider host ended before the drive was mounted"}
                           : Reason{"mount_timeout", "", "The provider host did not mount the drive in time"}};
  }
  return {pid, lifeline[1], std::nullopt};
}

}  // namespace

LaunchSettings default_launch_settings(const std::string& display_name) {
  LaunchSettings s;
#ifdef KORVANTIS_DEFAULT_PROVIDER_HOST
  s.host_program = setting("KORVANTIS_PROVIDER_HOST", KORVANTIS_DEFAULT_PROVIDER_HOST);
#else
  s.host_program = setting("KORVANTIS_PROVIDER_HOST", nullptr);
#endif
#ifdef KORVANTIS_DEFAULT_PROVIDER_PLUGIN
  s.plugin = setting("KORVANTIS_FP_PLUGIN", KORVANTIS_DEFAULT_PROVIDER_PLUGIN);
#else
  s.plugin = setting("KORVANTIS_FP_PLUGIN", nullptr);
#endif
  const char* home = std::getenv("HOME");
  s.mount_point = setting("KORVANTIS_MOUNT_POINT", nullptr);
  if (s.mount_point.empty()) s.mount_point = fs::path(home ? home : "/") / "CloudStorage" / display_name;
  // Only a whole non-negative decimal number is taken: "250" sets 250 ms, while "250ms" and "-1"
  // leave the delay unset.
  if (const char* delay = std::getenv("KORVANTIS_UPLOAD_DELAY_MS"); delay && *delay) {
    char* end = nullptr;
    const long ms = std::strtol(delay, &end, 10);
    if (end && *end == '\0' && ms >= 0) s.upload_delay = std::chrono::milliseconds(ms);
  }
  return s;
}

// Needs both read and write access to the device and the mount helper, which also does the
// unmounting here.
bool fuse_usable() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && fusermount().has_value(); }

// A relative path in the variable is ignored. Characters of the domain id other than letters,
// digits, "-" and "_" become "_", so an id such as "team/a.b" yields the single folder name
// "team_a_b" and cannot climb out of the base.
fs::path default_host_folder(const char* variable, const char* fallback, const std::string& domain_id) {
  const char* set = std::getenv(variable);
  const char* home = std::getenv("HOME");
  const fs::path base = (set && *set && fs::path(set).is_absolute()) ? fs::path(set)
                                                                     : fs::path(home && *home ? home : "/tmp") / fallback;
  std::string safe;
  for (char c : domain_id) {
    safe.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_');
  }
  return base / "korvantis" / "provider-host" / safe;
}

void set_mount_point_writable(const fs::path& mount_point, bool writable) {
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // A drive still mounted there answers for itself.
  if (!writable && is_mount_point(mount_point)) return;
  const mode_t bits = st.st_mode & 07777;
  // Locking clears write permission for everyone, while unlocking gives it back to the owner
  // alone: 0775 becomes 0555 and then 0755.
  const mode_t mode = writable ? (bits | S_IWUSR) : (bits & ~(S_IWUSR | S_IWGRP | S_IWOTH));
  if (mode != bits) (void)::chmod(mount_point.c_str(), mode);
}

// Deliberately never destroyed, so the detached supervising threads do not lose the launcher
// during static destruction.
HostLauncher& HostLauncher::shared() {
  static auto* launcher = new HostLauncher();
  return *launcher;
}

// Fields that change are guarded by mutex_. The shared pointer keeps the record alive for the
// supervising thread and for waiters after it has left hosts_.
struct HostLauncher::Supervised {
  enum class Phase { starting, mounted, restarting, stopping, ended };
  std::string domain;
  LaunchSettings settings;
  Phase phase = Phase::starting;
  pid_t pid = -1;
  int lifeline = -1;
  int restarts = 0;
  // Set once the first launch has succeeded or supervision has ended, and never cleared. start()
  // waits on it, so each way out of supervise() has to set it.
  bool first_done = false;
  std::optional<Reason> first_result;
};

HostLauncher::~HostLauncher() {
  std::vector<std::string> domains;
  {
    // Only the names are collected under the lock, because stop() takes mutex_ itself and removes
    // entries from the map.
    std::lock_guard lock(mutex_);
    for (const auto& [domain, host] : hosts_) domains.push_back(domain);
  }
  for (const auto& d : domains) (void)stop(d);
}

std::optional<HostState> HostLauncher::query(const std::string& domain_id) {
  std::lock_guard lock(mutex_);
  auto it = hosts_.find(domain_id);
  if (it == hosts_.end() || it->second->phase != Supervised::Phase::mounted) return std::nullopt;
  return HostState{it->second->pid, it->second->settings.mount_point, it->second->restarts};
}

// Blocks until the first launch is decided and returns its error text, or no value on success. A
// domain that is already supervised gets no second host: the caller shares the first one's result.
std::optional<std::string> HostLauncher::start(const std::string& domain_id, const LaunchSettings& settings) {
  std::shared_ptr<Supervised> host;
  {
    std::unique_lock lock(mutex_);
    failed_.erase(domain_id);
    if (auto it = hosts_.find(domain_id); it != hosts_.end()) {
      host = it->second;
      changed_.wait(lock, [&] { return host->first_done; });
      if (host->phase == Supervised::Phase::ended && host->first_result) return host->first_result->text;
      return std::nullopt;
    }
  }
  auto refuse = [&](Reason reason) -> std::optional<std::string> {
    std::lock_guard lock(mutex_);
    failed_[domain_id] = Ended{reason, settings};
    return reason.text;
  };
  if (!fuse_usable()) return refuse({"no_fuse", "", "FUSE 3 is required for the file provider"});
  if (settings.host_program.empty() || ::access(settings.host_program.c_str(), X_OK) != 0) {
    return refuse({"no_host", "", "The provider host is not installed"});
  }
  if (settings.plugin.empty() || !fs::exists(settings.plugin)) {
    return refuse({"no_provider", "", "The provider is not installed"});
  }

  // The checks above ran without the lock, so another thread may have registered the domain
  // meanwhile and the map has to be looked up again.
  std::unique_lock lock(mutex_);
  if (auto it = hosts_.find(domain_id); it != hosts_.end()) {
    host = it->second;  // another start came first
  } else {
    host = std::make_shared<Supervised>();
    host->domain = domain_id;
    host->settings = settings;
    hosts_[domain_id] = host;
    std::thread([this, host] { supervise(host); }).detach();
  }
  changed_.wait(lock, [&] { return host->first_done; });
  if (host->phase == Supervised::Phase::ended && host->first_result) return host->first_result->text;
  return std::nullopt;
}

// Body of the supervising thread. A failure of the very first launch ends it at once; later
// failures and exits are retried within the restart limit.
void HostLauncher::supervise(std::shared_ptr<Supervised> host) {
  using Phase = Supervised::Phase;
  const LaunchSettings& settings = host->settings;
  int failures = 0;
  std::optional<Reason> gave_up;
  auto spawned = [&](pid_t pid) {
    std::lock_guard lock(mutex_);
    host->pid = pid;
    return host->phase != Phase::stopping;
  };
  for (;;) {
    Launched launched = launch(host->domain, settings, spawned);
    auto up_since = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(mutex_);
      host->pid = launched.pid;
      host->lifeline = launched.lifeline;
      // first_done stays false here on purpose: the closing block sets it, so start() returns the
      // error only after the mount point has been cleaned up.
      if (!host->first_done && launched.problem) {
        host->first_result = launched.problem;
        break;
      }
      if (!host->first_done) {
        host->first_done = true;
        changed_.notify_all();
      }
      if (host->phase == Phase::stopping && launched.problem) break;
      if (!launched.problem && host->phase != Phase::stopping) host->phase = Phase::mounted;
      changed_.notify_all();
    }
    if (launched.problem) {
      log::system("[Korvantis] The provider host for \"" + host->domain + "\" could not be started again: " +
                  launched.problem->text);
    } else {
      int status = 0;
      // Waits without holding mutex_, so that stop() and query() can work while the host runs.
      // EINTR only means that a signal interrupted the wait.
      while (waitpid(launched.pid, &status, 0) < 0 && errno == EINTR) {
      }
      std::unique_lock lock(mutex_);
      host->pid = -1;
      // stop() may have closed the lifeline already. Whoever closes it sets -1 under the lock,
      // which prevents a second close of a number that may be in use again.
      if (host->lifeline >= 0) ::close(host->lifeline);
      host->lifeline = -1;
      if (host->phase == Phase::stopping) break;
      host->phase = Phase::restarting;
      lock.unlock();
      log::system("[Korvantis] The provider host for \"" + host->domain + "\" ended (" + ended_how(status) +
                  "); starting it again");
      unmount_lazily(settings.mount_point);
      set_mount_point_writable(settings.mount_point, false);
      // A host that stayed up long enough starts a fresh count, so only ends in close succession
      // add up.
      if (std::chrono::steady_clock::now() - up_since >= settings.stable_after) failures = 0;
    }
    // With max_restarts at 3, the first three ends in a row raise the count to 1, 2 and 3 and each
    // leads to a restart; the fourth makes it 4 and supervision gives up.
    if (++failures > settings.max_restarts) {
      gave_up = launched.problem ? *launched.problem : Reason{"kept_ending", "", "the provider host kept ending"};
      break;
    }
    std::unique_lock lock(mutex_);
    ++host->restarts;
    // Waiting on the condition instead of sleeping lets stop() cut the restart delay short.
    if (changed_.wait_for(lock, settings.restart_delay, [&] { return host->phase == Phase::stopping; })) break;
  }
  // The drive is not mounted from here on: nothing may land in the bare folder.
  detach_if_dead(settings.mount_point);
  set_mount_point_writable(settings.mount_point, false);
  {
    std::lock_guard lock(mutex_);
    host->phase = Phase::ended;
    host->first_done = true;
    if (host->lifeline >= 0) ::close(host->lifeline);
    host->lifeline = -1;
    // After a stop(), a new start() may have put another record under the same domain. The pointer
    // comparison keeps this older thread from erasing it or recording a failure for it.
    if (auto it = hosts_.find(host->domain); it != hosts_.end() && it->second == host) {
      hosts_.erase(it);
      const auto& reason = gave_up ? gave_up : host->first_result;
      if (reason) failed_[host->domain] = Ended{*reason, settings};
    }
    changed_.notify_all();
  }
  // Runs after the record is marked ended and with mutex_ released, so the callback can call back
  // into the launcher. A failed first launch does not come here; start() returns that reason.
  if (gave_up) {
    log::system("[Korvantis] The drive \"" + host->domain + "\" stopped and was not started again: " + gave_up->text);
    if (settings.on_failed) settings.on_failed(gave_up->text);
  }
}

// Returns no value when the domain is not supervised or ended in time. The record leaves the map
// at once, so query() stops reporting it before the process has ended.
std::optional<std::string> HostLauncher::stop(const std::string& domain_id) {
  using Phase = Supervised::Phase;
  std::shared_ptr<Supervised> host;
  pid_t pid;
  {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(domain_id);
    if (it == hosts_.end()) return std::nullopt;
    host = it->second;
    hosts_.erase(it);
    stopped_[domain_id] = host->settings;
    host->phase = host->phase == Phase::ended ? Phase::ended : Phase::stopping;
    pid = host->pid;
    if (host->lifeline >= 0) ::close(host->lifeline);
    host->lifeline = -1;
    changed_.notify_all();
  }
  if (pid > 0) kill(pid, SIGTERM);
  std::optional<std::string> problem;
  std::unique_lock lock(mutex_);
  auto ended = [&] { return host->phase == Phase::ended; };
  // The allowance includes ready_timeout because the thread may still be inside launch(): with 30
  // s configured, the wait is up to 40 s. After that the host is killed and given five more
  // seconds, and the problem is reported even if the kill worked.
  if (!changed_.wait_for(lock, std::chrono::seconds(10) + host->settings.ready_timeout, ended)) {
    if (host->pid > 0) kill(host->pid, SIGKILL);
    problem = "The provider host did not stop in time";
    changed_.wait_for(lock, std::chrono::seconds(5), ended);
  }
  lock.unlock();
  detach_if_dead(host->settings.mount_point);
  set_mount_point_writable(host->settings.mount_point, false);
  return problem;
}

DriveHostStatus HostLauncher::status(const std::string& domain_id) {
  using Phase = Supervised::Phase;
  DriveHostStatus s;
  // A starting value for domains that were never started; settings remembered from a running,
  // failed or stopped host replace it, in that order of preference.
  LaunchSettings settings = default_launch_settings(domain_id);
  {
    std::lock_guard lock(mutex_);
    if (auto it = hosts_.find(domain_id); it != hosts_.end()) {
      const auto& host = *it->second;
      settings = host.settings;
      s.phase = host.phase == Phase::mounted      ? DriveHostStatus::Phase::mounted
                : host.phase == Phase::restarting ? DriveHostStatus::Phase::restarting
                : host.phase == Phase::starting   ? DriveHostStatus::Phase::starting
                                                  : DriveHostStatus::Phase::none;
    } else if (auto ended = failed_.find(domain_id); ended != failed_.end()) {
      settings = ended->second.settings;
      s.phase = DriveHostStatus::Phase::failed;
      s.reason = ended->second.reason.text;
      s.reason_code = ended->second.reason.code;
      s.reason_detail = ended->second.reason.detail;
    } else if (auto stopped = stopped_.find(domain_id); stopped != stopped_.end()) {
      settings = stopped->second;
    }
  }
  s.mount_point = settings.mount_point;
  // What the host last wrote of its sends; they wait in its data folder
  // whether it runs or not.
  std::ifstream in(data_folder(domain_id, settings) / "status.json");
  // With exceptions switched off, an absent or malformed report parses to a discarded value, which
  // is not an object, and the upload fields keep their defaults.
  const auto report = nlohmann::json::parse(in, nullptr, false);
  if (report.is_object()) {
    s.pending_uploads = report.value("pending", size_t{0});
    for (const auto& f : report.value("failed", nlohmann::json::array())) {
      if (!f.is_object()) continue;
      s.failed_uploads.push_back(UploadFailure{f.value("path", ""), f.value("reason", ""), f.value("failures", 0),
                                               f.value("reasonCode", ""), f.value("reasonDetail", "")});
    }
  }
  return s;
}

// True only says that the signal was delivered to the process, not that any upload succeeded.
bool HostLauncher::retry_uploads(const std::string& domain_id) {
  std::lock_guard lock(mutex_);
  auto it = hosts_.find(domain_id);
  if (it == hosts_.end() || it->second->pid <= 0) return false;
  return kill(it->second->pid, SIGUSR1) == 0;
}

}  // namespace fileprovider::host
