#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fileprovider::host {

// Where and how the provider host runs for a domain. Every path is a setting:
// KORVANTIS_PROVIDER_HOST (the host program), KORVANTIS_FP_PLUGIN (the provider
// library), KORVANTIS_MOUNT_POINT (where the drive appears; by default
// ~/CloudStorage/<display name>).
struct LaunchSettings {
  std::filesystem::path host_program;
  std::filesystem::path plugin;
  std::filesystem::path mount_point;
  std::filesystem::path cache;  // empty: the host's default under the user's cache folder
  std::vector<std::string> extra_arguments;
  std::chrono::milliseconds ready_timeout{10'000};
  // A host that dies is started again, at most this many times in a row; a
  // host that stayed up for `stable_after` has its count cleared.
  int max_restarts = 3;
  std::chrono::milliseconds restart_delay{500};
  std::chrono::milliseconds stable_after{60'000};
  // Called once, from the supervising thread, when the restarts are used up.
  std::function<void(const std::string& reason)> on_failed;
};

LaunchSettings default_launch_settings(const std::string& display_name);

// False where this system cannot mount a FUSE file system (no /dev/fuse or no fusermount3).
bool fuse_usable();

struct HostState {
  pid_t pid = -1;
  std::filesystem::path mount_point;
  int restarts = 0;  // how often the host was started again after it died
};

// Starts, watches and stops one host process per domain. A host ends by itself
// when the process that started it ends (it holds the other end of a pipe), so
// no drive stays mounted after the app is gone. A host that dies while it
// serves is noticed at once: its dead mount is detached and it is started again.
class HostLauncher {
 public:
  ~HostLauncher();

  // Answers once the drive is mounted, or with the reason it is not. Starting
  // a domain whose host runs already changes nothing; starting one whose host
  // is being started waits for that start.
  std::optional<std::string> start(const std::string& domain_id, const LaunchSettings& settings);
  // Stops the host and waits until it has unmounted. Stopping a domain without
  // a host is no error.
  std::optional<std::string> stop(const std::string& domain_id);
  // The host that serves the domain now; nothing while none is mounted.
  std::optional<HostState> query(const std::string& domain_id);

  // The launcher of this process.
  static HostLauncher& shared();

 private:
  struct Supervised;
  void supervise(std::shared_ptr<Supervised> host);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Supervised>> hosts_;
};

}  // namespace fileprovider::host
