#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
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
};

LaunchSettings default_launch_settings(const std::string& display_name);

// False where this system cannot mount a FUSE file system (no /dev/fuse or no fusermount3).
bool fuse_usable();

struct HostState {
  pid_t pid = -1;
  std::filesystem::path mount_point;
};

// Starts and stops one host process per domain. A host ends by itself when the
// process that started it ends (it holds the other end of a pipe), so no drive
// stays mounted after the app is gone.
class HostLauncher {
 public:
  // Answers once the drive is mounted, or with the reason it is not.
  // Starting a domain whose host runs already changes nothing.
  std::optional<std::string> start(const std::string& domain_id, const LaunchSettings& settings);
  // Stops the host and waits until it has unmounted. Stopping a domain without
  // a host is no error.
  std::optional<std::string> stop(const std::string& domain_id);
  std::optional<HostState> query(const std::string& domain_id);

  // The launcher of this process.
  static HostLauncher& shared();

 private:
  struct Running {
    pid_t pid;
    int lifeline;
    std::filesystem::path mount_point;
  };
  std::mutex mutex_;
  std::map<std::string, Running> hosts_;
};

}  // namespace fileprovider::host
