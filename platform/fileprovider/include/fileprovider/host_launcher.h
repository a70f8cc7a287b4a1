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
  std::filesystem::path data;   // empty: the host's default under the user's data folder
  // How long a written file stays closed and unchanged before it is sent
  // (KORVANTIS_UPLOAD_DELAY_MS); nothing: the host's default.
  std::optional<std::chrono::milliseconds> upload_delay;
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

// ${variable:-~/fallback}/korvantis/provider-host/<domain made safe>: where a
// host keeps its cache (XDG_CACHE_HOME, .cache) and its data (XDG_DATA_HOME, .local/share).
std::filesystem::path default_host_folder(const char* variable, const char* fallback, const std::string& domain_id);

// While nothing is mounted at it, the mount point takes no writes (its write
// bits are cleared), so that files meant for the drive are refused with an
// error instead of landing in a bare folder; mounting makes it writable again.
void set_mount_point_writable(const std::filesystem::path& mount_point, bool writable);

// Why a drive is unavailable or a send fails: a code that the app's page puts
// into the user's words and language, what goes into those words (an HTTP
// status, the system's own message), and the English sentence, which a page
// that does not know the code shows instead.
struct Reason {
  std::string code;
  std::string detail;
  std::string text;
};

struct UploadFailure {
  std::string path;  // in the mount
  std::string reason;
  int failures = 0;
  std::string reason_code;
  std::string reason_detail;
};

// What the app shows of a domain's drive.
struct DriveHostStatus {
  enum class Phase { none, starting, mounted, restarting, failed };
  Phase phase = Phase::none;
  std::string reason;  // why it failed
  std::string reason_code;
  std::string reason_detail;
  std::filesystem::path mount_point;
  size_t pending_uploads = 0;  // files written on the drive and not on the service yet
  std::vector<UploadFailure> failed_uploads;
};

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
  // The drive as the app shows it, with the sends its host reports.
  DriveHostStatus status(const std::string& domain_id);
  // Failed sends are tried again now; false when no host runs.
  bool retry_uploads(const std::string& domain_id);

  // The launcher of this process.
  static HostLauncher& shared();

 private:
  struct Supervised;
  void supervise(std::shared_ptr<Supervised> host);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Supervised>> hosts_;
  struct Ended {
    Reason reason;
    LaunchSettings settings;
  };
  std::map<std::string, Ended> failed_;  // domains whose host could not be kept running, until started again
  std::map<std::string, LaunchSettings> stopped_;  // where stopped hosts kept what they had not sent
};

}  // namespace fileprovider::host
