// The record of the running media daemon, shared between the setup hook, the
// health task, the daemon commands and the exit preparation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvantis/runtime/guarded.h"

namespace korvantis::vesper {

// The daemon's child process: its id, its exit status once collected, and the
// write end of its standard-input pipe (kept open and never written, so the
// daemon sees end of file only when we go away). Move-only; the destructor
// only closes the pipe, stopping the process is the owner's explicit step.
class VesperChild {
 public:
  VesperChild(pid_t pid, int stdin_write_fd) : pid_(pid), stdin_fd_(stdin_write_fd) {}
  VesperChild(VesperChild&& other) noexcept;
  VesperChild& operator=(VesperChild&& other) noexcept;
  VesperChild(const VesperChild&) = delete;
  VesperChild& operator=(const VesperChild&) = delete;
  ~VesperChild();

  pid_t pid() const { return pid_; }
  const std::optional<int>& exit_status() const { return exit_status_; }
  int stdin_fd() const { return stdin_fd_; }

  // Collects the exit status without blocking when the process has ended.
  // Returns the status when it is (or already was) known; -1 when the process
  // is no longer a child of ours (another wait collected it).
  std::optional<int> try_wait();
  // SIGKILL unless the exit status is already known; errors are ignored.
  void kill();
  // Blocks until the process ends, retrying when interrupted by a signal. Does
  // nothing when the status is already known; other errors end the wait.
  void wait();
  void close_stdin();

 private:
  pid_t pid_;
  int stdin_fd_;
  std::optional<int> exit_status_;
};

struct VesperInner {
  std::string token;
  std::optional<VesperChild> child;
  uint16_t port = 0;
  bool ready = false;

  VesperInner(std::string token_, std::optional<VesperChild> child_, uint16_t port_)
      : token(std::move(token_)), child(std::move(child_)), port(port_) {}
  VesperInner(VesperInner&& other) noexcept
      : token(std::move(other.token)), child(std::exchange(other.child, std::nullopt)), port(other.port),
        ready(other.ready) {}
  VesperInner& operator=(VesperInner&&) = delete;
  VesperInner(const VesperInner&) = delete;
  VesperInner& operator=(const VesperInner&) = delete;
  // Stops a child still held when the last reference goes away.
  ~VesperInner();
};

// Reference-counted handle; copies share one record.
struct VesperState {
  std::shared_ptr<Guarded<VesperInner>> inner;

  static VesperState make(std::string token, std::optional<VesperChild> child, uint16_t port);
};

// The application's one registered record (the managed-state slot keyed by
// type). Registering keeps an existing registration, so setup running twice
// cannot orphan a running daemon.
void register_vesper_state(VesperState state);
std::optional<VesperState> registered_vesper_state();
// Lets the slot's reference go (the stop on release runs when it was the last).
void unregister_vesper_state();

// The daemon step of the exit preparation: takes the child out of the record,
// kills and collects it while holding the lock, and clears the ready flag.
// Never fails; a poisoned lock skips the step.
void stop_vesper_daemon_on_exit(const std::optional<VesperState>& state);

}  // namespace korvantis::vesper
