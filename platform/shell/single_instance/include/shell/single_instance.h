// One running instance per user: a lock file and an AF_UNIX socket in a
// private per-user folder. A later launch hands its arguments and working
// directory to the running instance and ends; the peer must be the same user.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell::single_instance {

struct Handover {
  std::vector<std::string> argv;  // program path first
  std::string cwd;
};

// Held by the running instance: the lock and the listener thread.
class Instance {
 public:
  virtual ~Instance() = default;
  // Stops listening and releases the lock (before a relaunch, or at exit).
  virtual void release() = 0;
};

struct Acquired {
  std::unique_ptr<Instance> primary;  // set: this process is the instance
  bool handed_over = false;           // true: another instance took the arguments
  std::string error;                  // neither: why (the caller runs on alone)
};

// $XDG_RUNTIME_DIR/korvantis when that is a private folder of ours, else
// /tmp/korvantis-<uid>.
std::string default_dir();

// `on_second` runs on the listener thread for every accepted hand-over.
Acquired acquire(const std::string& dir, const Handover& self, std::function<void(Handover)> on_second);

// The instance this process holds through acquire_for_process, released
// before a relaunch so that the new process can take over.
void hold_for_process(std::unique_ptr<Instance> instance);
void release_for_process();

}  // namespace shell::single_instance
