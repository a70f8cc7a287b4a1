// Starting the media daemon during setup: port probe, per-run token, script
// lookup, spawn of the interpreter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvantis/vesper/health.h"
#include "korvantis/runtime/result.h"
#include "korvantis/vesper/state.h"

namespace korvantis::vesper {

inline constexpr uint16_t kFallbackPort = 52134;
inline constexpr const char* kTokenPrefix = "vesper-local-";

struct ScriptCandidate {
  std::filesystem::path path;
  // Whether the path is resolved to its canonical absolute form when found.
  bool canonicalize = true;
};

// The candidates in lookup order: the build tree's daemon script, then
// "vesper-daemon/app.py" and "../vesper-daemon/app.py" from the working
// directory, then the developer checkout configured at build time (skipped
// when that setting is empty).
std::vector<ScriptCandidate> default_script_candidates();

struct StartOptions {
  std::vector<ScriptCandidate> candidates = default_script_candidates();
  // Resolved through PATH.
  std::string interpreter = "python3";
  // Returns a free loopback port, or nothing when the probe failed.
  std::function<std::optional<uint16_t>()> probe_port;  // default: probe_loopback_port
};

// Binds 127.0.0.1:0, reads the port the system picked and closes the socket.
std::optional<uint16_t> probe_loopback_port();

// The per-run bearer token: the prefix followed by the decimal form of 128
// bits from the system's random source.
std::string make_vesper_token();

// The first candidate that exists, in the form it is used; nothing when none.
std::optional<std::filesystem::path> locate_vesper_script(const std::vector<ScriptCandidate>& candidates);

// Starts the daemon: writes the two "[Vesper]" progress lines, spawns
// `interpreter script --host 127.0.0.1 --port P --token T` with DAEMON_MODE=true
// added to the environment, standard input a kept pipe, standard output the
// null device and standard error inherited. Errors: "Could not locate
// vesper-daemon/app.py", "Failed to spawn Vesper daemon: {error}".
Result<VesperState> start_vesper_daemon(const StartOptions& options = {});

// Runs a job detached. Empty: the process-wide runtime's blocking pool (the
// check sleeps between probes, so it must not hold a task worker).
using DetachedSpawner = std::function<void(std::function<void()> job)>;

// The setup hook's daemon step: starts the daemon, and on success registers
// the record and starts the health check through `spawn`. Failures are
// dropped; start-up goes on without a daemon. Returns the registered record.
std::optional<VesperState> start_vesper_daemon_for_setup(const DetachedSpawner& spawn = {},
                                                         const StartOptions& options = {},
                                                         HealthCheckTiming timing = {});

}  // namespace korvantis::vesper
