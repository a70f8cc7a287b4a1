// Biometry through the system's fingerprint daemon, fprintd
// (net.reactivated.Fprint on the system bus, reached with GDBus).
#pragma once

#include <chrono>
#include <memory>

#include "shell/facilities/services.h"

namespace shell::facilities {

struct FprintdOptions {
  // How long a check waits for a finger before it gives up.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // How long one call to the daemon may take (it may first be started by the bus).
  std::chrono::milliseconds call_timeout{std::chrono::seconds(10)};
};

// Available when the daemon offers a reader and this user has a finger
// enrolled on it. A check claims the reader, verifies any enrolled finger
// and releases the reader again, whatever the outcome. Everything runs on the
// calling thread's main context, without blocking it; each operation opens a
// connection of its own, so a system bus that goes away ends nothing but the
// operations on it.
std::shared_ptr<BiometryBackend> fprintd_biometry(FprintdOptions options = {});

}  // namespace shell::facilities
