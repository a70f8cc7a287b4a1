// Programs people run in a folder — tar, git, SQLite, fio — timed in a folder
// of a local disk, of the drive and of rclone's mount, for the benchmark of
// the mount (bench_provider_mount.cpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bench_mount {

[[noreturn]] void fail(const std::string& what);

// A program run to its end with its output (stdout and stderr together).
struct Ran {
  int code = -1;  // the exit status; -1 when it did not exit normally
  std::string output;
  double ms = 0;  // from its start to its end
};
Ran run_program(const std::vector<std::string>& args);

// What every folder gets: a tar archive of small files, a git repository to
// clone, made once under `folder`.
struct Inputs {
  std::filesystem::path tarball;
  size_t tar_files = 0;
  std::filesystem::path repo;
  size_t repo_files = 0;
};
Inputs prepare_inputs(const std::filesystem::path& folder);

// A folder the programs run in. `settle` waits until what was written there
// has reached where the folder keeps it for good (the service, rclone's
// server); it answers false when that did not happen in time.
struct Folder {
  std::string name;
  std::filesystem::path root;
  std::function<bool()> settle;
  bool required = true;  // a failure here ends the benchmark; otherwise the figure is missing
};

// The figures of one folder; NaN where a program failed in a folder that is
// not required.
struct Figures {
  double tar_ms = NAN;
  double tar_settled_ms = NAN;  // from the start of tar until settle() returned
  double clone_ms = NAN;
  double git_status_ms = NAN;
  double sqlite_delete_ms = NAN;
  double sqlite_wal_ms = NAN;
  double fio_sequential_mibs = NAN;
  double fio_random_mibs = NAN;
};

// Runs every program in each folder, the folders taking turns within each
// round, and answers each folder's medians.
std::vector<Figures> run_workloads(const Inputs& inputs, const std::vector<Folder>& folders);

// rclone serving a local folder over WebDAV on loopback, and rclone's mount
// of that server with its VFS cache writing back after the same quiet delay
// as the drive. Ends both, and unmounts what it mounted, when destroyed.
class RcloneMount {
 public:
  // False when rclone is not installed.
  static bool available();
  RcloneMount(const std::filesystem::path& scratch, std::chrono::milliseconds write_back);
  ~RcloneMount();
  RcloneMount(const RcloneMount&) = delete;
  RcloneMount& operator=(const RcloneMount&) = delete;

  const std::filesystem::path& mount_point() const { return mount_point_; }
  // True once every file under the mount is in the server's folder, whole.
  bool stored(const std::filesystem::path& below_mount) const;

  // For a watchdog that must put everything away from another thread.
  std::atomic<pid_t> server{-1}, mount{-1};

 private:
  void stop();
  std::filesystem::path store_, mount_point_;
};

// Asks `done` every `every` until it says yes (true) or `timeout` passes (false).
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(300),
              std::chrono::milliseconds every = std::chrono::milliseconds(50));

bool mounted(const std::string& point);
void run_quietly(const std::vector<std::string>& args);

}  // namespace bench_mount
