#include "fileprovider/host_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace fileprovider::host {

namespace fs = std::filesystem;

namespace {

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

bool exited(pid_t pid, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
  return s;
}

bool fuse_usable() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && fusermount().has_value(); }

HostLauncher& HostLauncher::shared() {
  static auto* launcher = new HostLauncher();
  return *launcher;
}

std::optional<HostState> HostLauncher::query(const std::string& domain_id) {
  std::lock_guard lock(mutex_);
  auto it = hosts_.find(domain_id);
  if (it == hosts_.end()) return std::nullopt;
  if (waitpid(it->second.pid, nullptr, WNOHANG) != 0) {
    // Gone by itself: forget it, and leave no dead mount behind.
    ::close(it->second.lifeline);
    unmount_lazily(it->second.mount_point);
    hosts_.erase(it);
    return std::nullopt;
  }
  return HostState{it->second.pid, it->second.mount_point};
}

std::optional<std::string> HostLauncher::start(const std::string& domain_id, const LaunchSettings& settings) {
  if (query(domain_id)) return std::nullopt;
  if (!fuse_usable()) return "FUSE 3 is required for the file provider";
  if (settings.host_program.empty() || ::access(settings.host_program.c_str(), X_OK) != 0) {
    return "The provider host is not installed";
  }
  if (settings.plugin.empty() || !fs::exists(settings.plugin)) return "The provider is not installed";

  struct stat st {};
  if (::stat(settings.mount_point.c_str(), &st) != 0 && errno == ENOTCONN) unmount_lazily(settings.mount_point);
  std::error_code ec;
  fs::create_directories(settings.mount_point, ec);
  if (ec) return "Cannot create the mount point: " + ec.message();

  int ready[2], lifeline[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  if (pipe2(lifeline, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return std::string("pipe: ") + std::strerror(errno);
  }
  std::vector<std::string> args = {settings.host_program.string(), "--plugin", settings.plugin.string(),
                                   "--mount", settings.mount_point.string(), "--domain", domain_id,
                                   "--ready-fd", "3", "--lifeline-fd", "4"};
  if (!settings.cache.empty()) {
    args.push_back("--cache");
    args.push_back(settings.cache.string());
  }
  for (const auto& a : settings.extra_arguments) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 4);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  ::close(lifeline[0]);
  if (rc != 0) {
    ::close(ready[0]);
    ::close(lifeline[1]);
    return std::string("Cannot start the provider host: ") + std::strerror(rc);
  }

  std::string answer;
  const auto end = std::chrono::steady_clock::now() + settings.ready_timeout;
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ready[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[64];
    ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  if (answer != "ready\n") {
    ::close(lifeline[1]);  // a host still starting ends on its own
    if (!exited(pid, std::chrono::seconds(2))) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unmount_lazily(settings.mount_point);
    return answer.empty() ? "The provider host ended before the drive was mounted"
                          : "The provider host did not mount the drive in time";
  }
  std::lock_guard lock(mutex_);
  hosts_[domain_id] = Running{pid, lifeline[1], settings.mount_point};
  return std::nullopt;
}

std::optional<std::string> HostLauncher::stop(const std::string& domain_id) {
  Running host;
  {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(domain_id);
    if (it == hosts_.end()) return std::nullopt;
    host = it->second;
    hosts_.erase(it);
  }
  kill(host.pid, SIGTERM);
  ::close(host.lifeline);
  std::optional<std::string> problem;
  if (!exited(host.pid, std::chrono::seconds(10))) {
    kill(host.pid, SIGKILL);
    waitpid(host.pid, nullptr, 0);
    problem = "The provider host did not stop in time";
  }
  struct stat st {};
  if (::stat(host.mount_point.c_str(), &st) != 0 && errno == ENOTCONN) unmount_lazily(host.mount_point);
  return problem;
}

}  // namespace fileprovider::host
