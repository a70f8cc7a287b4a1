/*
 * Manages the life of the daemon process and the single slot through which the record is found. A
 * child is stopped either by the exit step or by the destructor of its record; both take it out of
 * the record first, so it is not stopped twice. The kill has to precede the blocking wait, which
 * would otherwise last as long as the daemon runs. The slot has its own mutex, separate from the
 * record's lock.
 */
#include "korvantis/vesper/state.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "korvantis/vesper/log.h"

namespace korvantis::vesper {

// The source is left with -1 for both numbers, so its destructor closes nothing and its kill and
// wait do nothing.
VesperChild::VesperChild(VesperChild&& other) noexcept
    : pid_(other.pid_), stdin_fd_(other.stdin_fd_), exit_status_(other.exit_status_) {
  other.stdin_fd_ = -1;
  other.pid_ = -1;
}

// Closes the pipe held so far, but neither kills nor collects the process that went with it.
VesperChild& VesperChild::operator=(VesperChild&& other) noexcept {
  if (this != &other) {
    close_stdin();
    pid_ = other.pid_;
    stdin_fd_ = other.stdin_fd_;
    exit_status_ = other.exit_status_;
    other.stdin_fd_ = -1;
    other.pid_ = -1;
  }
  return *this;
}

VesperChild::~VesperChild() { close_stdin(); }

std::optional<int> VesperChild::try_wait() {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // A result of 0 means still running and leaves the status empty. The raw wait status is stored,
  // so on Linux exit code 1 is kept as 256.
  if (r == pid_) exit_status_ = status;
  // Someone else collected it (or it was never ours): it is gone all the same.
  if (r < 0 && errno == ECHILD) exit_status_ = -1;
  return exit_status_;
}

void VesperChild::kill() {
  // Once collected, the id may belong to another process. The sign test matters too: kill with -1
  // would signal every process it is permitted to.
  if (exit_status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
}

void VesperChild::wait() {
  if (exit_status_ || pid_ <= 0) return;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      exit_status_ = status;
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

void VesperChild::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

VesperInner::~VesperInner() {
  if (!child) return;
  VesperChild taken = std::move(*child);
  child.reset();
  log_line("[Vesper] Stopping daemon child process (PID: " + std::to_string(taken.pid()) + ")...");
  bool collected = taken.exit_status().has_value();
  if (!collected) taken.kill();
  taken.close_stdin();
  if (!collected) taken.wait();
}

VesperState VesperState::make(std::string token, std::optional<VesperChild> child, uint16_t port) {
  // The temporary is moved into the guarded record. Its child must end up empty, or its destructor
  // would stop the daemon just started; the move constructor's exchange sees to that.
  return VesperState{std::make_shared<Guarded<VesperInner>>(VesperInner(std::move(token), std::move(child), port))};
}

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::optional<VesperState>& registry_slot() {
  static std::optional<VesperState> slot;
  return slot;
}

}  // namespace

void register_vesper_state(VesperState state) {
  std::lock_guard lock(registry_mutex());
  if (!registry_slot()) registry_slot() = std::move(state);
}

std::optional<VesperState> registered_vesper_state() {
  std::lock_guard lock(registry_mutex());
  return registry_slot();
}

void unregister_vesper_state() {
  std::optional<VesperState> released;
  {
    std::lock_guard lock(registry_mutex());
    released.swap(registry_slot());
  }
  // `released` goes out of scope outside the registry lock, so a stop on
  // release never runs while the registry is held.
}

void stop_vesper_daemon_on_exit(const std::optional<VesperState>& state) {
  if (!state || !state->inner) return;
  auto locked = state->inner->lock();
  if (!locked) return;
  auto& guard = locked.value();
  std::optional<VesperChild> child;
  child.swap(guard->child);
  if (child) {
    log_line("[Vesper] Terminating daemon on exit (PID: " + std::to_string(child->pid()) + ")...");
    child->kill();
    child->wait();
    child->close_stdin();
  }
  guard->ready = false;
}

}  // namespace korvantis::vesper
