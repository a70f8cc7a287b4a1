/*
 * Starts the Python daemon as a child process and publishes its record. A start picks a port,
 * makes a token, finds the script and spawns the interpreter; the same port and token go to the
 * child's arguments and into the record, which is how later calls reach it and authenticate. The
 * setup variant also registers the record and hands the health check to another thread or the
 * given spawner.
 */
#include "korvantis/vesper/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

#include "korvantis/runtime/runtime.h"
#include "korvantis/vesper/log.h"

extern char** environ;

#ifndef KORVANTIS_VESPER_SOURCE_DIR
#define KORVANTIS_VESPER_SOURCE_DIR ""
#endif
#ifndef KORVANTIS_VESPER_DEV_SCRIPT
#define KORVANTIS_VESPER_DEV_SCRIPT ""
#endif

namespace korvantis::vesper {
namespace fs = std::filesystem;

// The order is the preference, since the first existing path wins. Relative entries depend on the
// working directory at the time of the lookup.
std::vector<ScriptCandidate> default_script_candidates() {
  std::vector<ScriptCandidate> out;
  std::string source_dir = KORVANTIS_VESPER_SOURCE_DIR;
  if (!source_dir.empty()) out.push_back({fs::path(source_dir) / "../../vesper-daemon/app.py", true});
  out.push_back({"vesper-daemon/app.py", true});
  out.push_back({"../vesper-daemon/app.py", true});
  std::string dev_script = KORVANTIS_VESPER_DEV_SCRIPT;
  if (!dev_script.empty()) out.push_back({dev_script, false});
  return out;
}

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// closed again because the daemon must bind the port itself, so the number is a probe result and
// not a reservation.
std::optional<uint16_t> probe_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port = ntohs(bound.sin_port);
  }
  ::close(fd);
  return port;
}

namespace {

// Continues after short reads and interruptions. On false the buffer may be partly filled, so the
// caller has to overwrite all of it.
bool fill_random(unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// std::to_string has no 128-bit overload. Digits come off the low end and go in front: 305 yields
// 5, 0, 3 and ends as "305". Zero would never enter the loop, hence the early return.
std::string to_decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

}  // namespace

std::string make_vesper_token() {
  unsigned char bytes[16];
  if (!fill_random(bytes, sizeof bytes)) {
    std::random_device device;  // the kernel's source through another door
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  unsigned __int128 value = 0;
  // The first byte becomes the most significant: 0x01 then 0x02 gives 0x0102, or 258. Leading
  // zeros vanish in decimal, so the length varies, up to 39 digits after the prefix.
  for (unsigned char b : bytes) value = (value << 8) | b;
  return std::string(kTokenPrefix) + to_decimal(value);
}

std::optional<fs::path> locate_vesper_script(const std::vector<ScriptCandidate>& candidates) {
  for (const auto& candidate : candidates) {
    struct stat st {};
    // This tests existence only, so a directory of that name would match as well.
    if (::stat(candidate.path.c_str(), &st) != 0) continue;
    if (!candidate.canonicalize) return candidate.path;
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate.path, ec);
    // When the path cannot be resolved, the candidate is still used as written.
    return ec ? candidate.path : canonical;
  }
  return std::nullopt;
}

namespace {

// The application's environment with DAEMON_MODE=true in place of any value
// it had.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // The 12 characters include the equals sign, so a variable such as DAEMON_MODE_X is kept.
    // Dropping the old entry avoids a duplicate name, whose winner would depend on the reader.
    if (std::strncmp(*e, "DAEMON_MODE=", 12) == 0) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("DAEMON_MODE=true");
  return env;
}

// A nonzero error leaves pid and stdin_fd at -1. On success the caller owns both: it has to close
// the descriptor and collect the process.
struct SpawnOutcome {
  int error = 0;
  pid_t pid = -1;
  int stdin_fd = -1;
};

SpawnOutcome spawn_daemon(const std::string& interpreter, const std::vector<std::string>& args) {
  SpawnOutcome out;
  int pipe_fds[2];
  // Close-on-exec on both ends: only the daemon gets the read end (as its
  // standard input), and no other child ever inherits the kept write end.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.error = errno;
    return out;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 does not inherit close-on-exec, so it survives the exec while
  // both original ends close. Standard error is not redirected and stays the application's.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  // The application ignores SIGPIPE and its worker threads may block signals;
  // the daemon starts with the usual dispositions.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These arrays only borrow pointers into interpreter, args and env, so those strings must stay
  // unchanged until the spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(interpreter.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The spawn call returns the error number instead of setting errno, and it looks a bare
  // interpreter name up in PATH.
  int rc = ::posix_spawnp(&pid, interpreter.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[0]);
  if (rc != 0) {
    ::close(pipe_fds[1]);
    out.error = rc;
    return out;
  }
  out.pid = pid;
  out.stdin_fd = pipe_fds[1];
  return out;
}

}  // namespace

Result<VesperState> start_vesper_daemon(const StartOptions& options) {
  std::optional<uint16_t> probed = options.probe_port ? options.probe_port() : probe_loopback_port();
  uint16_t port = probed.value_or(kFallbackPort);
  std::string token = make_vesper_token();

  log_line("[Vesper] Initializing local daemon on 127.0.0.1:" + std::to_string(port) + "...");

  std::optional<fs::path> script = locate_vesper_script(options.candidates);
  if (!script) return err("Could not locate vesper-daemon/app.py");

  log_line("[Vesper] Spawning Python daemon script at: " + script->string());

  SpawnOutcome spawned = spawn_daemon(
      options.interpreter, {script->string(), "--host", "127.0.0.1", "--port", std::to_string(port), "--token", token});
  if (spawned.error != 0) {
    return err(std::string("Failed to spawn Vesper daemon: ") + std::strerror(spawned.error) + " (os error " +
               std::to_string(spawned.error) + ")");
  }
  // From here the record owns the process and the pipe; dropping its last reference stops the
  // daemon.
  return VesperState::make(std::move(token), VesperChild(spawned.pid, spawned.stdin_fd), port);
}

std::optional<VesperState> start_vesper_daemon_for_setup(const DetachedSpawner& spawn, const StartOptions& options,
                                                         HealthCheckTiming timing) {
  Result<VesperState> started = start_vesper_daemon(options);
  if (!started) return std::nullopt;
  register_vesper_state(started.value());
  // Registration keeps an earlier record, so the slot is read back and that record is checked and
  // returned. A surplus new one loses its last reference when this function returns, and its
  // destructor stops the second daemon.
  std::optional<VesperState> registered = registered_vesper_state();
  if (!registered) return std::nullopt;
  uint16_t port = 0;
  {
    // The inner block releases the lock before the job is handed over; a spawner that ran the job
    // in place would otherwise meet the health check's own lock.
    auto locked = registered->inner->lock();
    if (!locked) return registered;
    port = locked.value()->port;
  }
  auto job = [state = *registered, port, timing] { vesper_health_check(state, port, timing); };
  if (spawn) {
    spawn(std::move(job));
  } else {
    (void)runtime::spawn_blocking(std::move(job));
  }
  return registered;
}

}  // namespace korvantis::vesper
