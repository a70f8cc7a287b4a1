/*
 * Holds the process-wide flags as atomics, and the start instant, focus-loss instant and clock
 * override behind one mutex, so threads can share them without locking of their own.
 */
#include "app_state.h"

#include <mutex>
#include <utility>

namespace korvantis {

std::atomic<bool> IS_AUTHENTICATED{false};
std::atomic<bool> EXIT_REQUESTED{false};
std::atomic<bool> STARTED_HIDDEN{false};

namespace {

std::mutex g_mu;
std::optional<Instant> g_start;
std::function<Instant()> g_clock;
std::optional<Instant> g_tray_hidden_by_focus_loss;

}  // namespace

void set_app_start_instant(Instant now) {
  std::lock_guard lock(g_mu);
  if (!g_start) g_start = now;
}

std::optional<Instant> app_start_instant() {
  std::lock_guard lock(g_mu);
  return g_start;
}

void set_tray_hidden_by_focus_loss(Instant at) {
  std::lock_guard lock(g_mu);
  g_tray_hidden_by_focus_loss = at;
}

std::optional<Instant> take_tray_hidden_by_focus_loss() {
  std::lock_guard lock(g_mu);
  // Read and cleared under one lock, so two concurrent takers cannot both get the same instant.
  return std::exchange(g_tray_hidden_by_focus_loss, std::nullopt);
}

Instant now() {
  // The clock is copied and called after unlocking: g_mu is not recursive, so a clock that used
  // this state would otherwise deadlock.
  std::function<Instant()> clock;
  {
    std::lock_guard lock(g_mu);
    clock = g_clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

void set_clock_for_testing(std::function<Instant()> clock) {
  std::lock_guard lock(g_mu);
  g_clock = std::move(clock);
}

void reset_app_state_for_testing() {
  IS_AUTHENTICATED = false;
  EXIT_REQUESTED = false;
  STARTED_HIDDEN = false;
  std::lock_guard lock(g_mu);
  g_start.reset();
  g_clock = nullptr;
  g_tray_hidden_by_focus_loss.reset();
}

}  // namespace korvantis
