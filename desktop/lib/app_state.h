// Process-wide state of the shell's rules: the sign-in and exit flags, the
// hidden start and the start instant, and the clock the rules read.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace korvantis {

using Instant = std::chrono::steady_clock::time_point;

// True while a user is signed in (the native services take it by reference).
extern std::atomic<bool> IS_AUTHENTICATED;
// Set once by prepare_for_exit: from then on a close of "main" closes it.
extern std::atomic<bool> EXIT_REQUESTED;
// The process was started with a start-hidden flag.
extern std::atomic<bool> STARTED_HIDDEN;

// The monotonic start instant: set once, later attempts keep the first value.
void set_app_start_instant(Instant now);
std::optional<Instant> app_start_instant();

// When the tray popup was last hidden because it lost the focus; taking it
// clears it, so one focus loss answers at most one click.
void set_tray_hidden_by_focus_loss(Instant at);
std::optional<Instant> take_tray_hidden_by_focus_loss();

// The rules' clock (the steady clock unless a test sets another).
Instant now();
void set_clock_for_testing(std::function<Instant()> clock);

// Resets everything above (tests only; the process never clears it).
void reset_app_state_for_testing();

}  // namespace korvantis
