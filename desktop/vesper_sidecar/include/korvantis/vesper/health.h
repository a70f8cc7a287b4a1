// The one-time readiness probe after the daemon starts.
#pragma once

#include <chrono>
#include <cstdint>

#include "korvantis/vesper/state.h"

namespace korvantis::vesper {

struct HealthCheckTiming {
  std::chrono::milliseconds request_timeout{500};
  std::chrono::milliseconds interval{150};
  std::chrono::milliseconds deadline{10000};
};

// Probes GET /api/health (no Authorization) until a 2xx answer or the
// deadline; on success prints the ready line and sets `ready`, otherwise
// prints the warning line. Blocks the calling thread for up to the deadline
// plus one probe; run it detached on the async runtime. Never restarts the
// daemon.
void vesper_health_check(VesperState state, uint16_t port, HealthCheckTiming timing = {});

}  // namespace korvantis::vesper
