/*
 * Polls the daemon's health address until it answers with a 2xx status, then sets the ready flag
 * that the status command reports. It blocks its thread meanwhile and takes the record's lock only
 * for that final write.
 */
#include "korvantis/vesper/health.h"

#include <cstdio>
#include <thread>

#include "http.h"
#include "korvantis/vesper/log.h"

namespace korvantis::vesper {

void vesper_health_check(VesperState state, uint16_t port, HealthCheckTiming timing) {
  using Clock = std::chrono::steady_clock;
  detail::HttpRequest probe;
  probe.method = "GET";
  probe.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  probe.timeout = timing.request_timeout;

  const auto started = Clock::now();
  // The sleep comes first, so even a fast daemon is probed one interval after the start. The
  // deadline is tested only between rounds, so the last round can overrun it.
  while (Clock::now() - started < timing.deadline) {
    std::this_thread::sleep_for(timing.interval);
    detail::HttpExchange answer = detail::http_exchange(probe);
    if (answer.outcome != detail::HttpExchange::Outcome::answered) continue;
    if (answer.status < 200 || answer.status > 299) continue;

    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    log_line("[Vesper] Daemon ready and healthy on port " + std::to_string(port) + " in " + elapsed + "s!");
    auto locked = state.inner->lock();
    if (locked) locked.value()->ready = true;
    return;
  }
  log_line("[Vesper] Warning: Daemon did not respond to health check within 10s.");
}

}  // namespace korvantis::vesper
