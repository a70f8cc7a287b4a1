// The setup hook, run once when the event loop is ready and the configured
// windows exist: start instant, media daemon, credential re-sync, File
// Provider domain, window rules, hidden start, application menu and tray.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <shell/app.h>

namespace korvantis {

// True when an argument is exactly "-m", "--hidden" or "--minimized".
bool wants_start_hidden(const std::vector<std::string>& args);

// Whether this process was started hidden (set by setup_app).
bool started_hidden();

// The native services setup calls; each swallows its own failures. Empty
// members are skipped (tests run without a daemon or a secret store).
struct SetupServices {
  std::function<void()> start_daemon;
  std::function<void(std::atomic<bool>& is_authenticated)> resync_credentials;
  std::function<void()> register_file_provider;
  // The tray image; empty: the compiled-in one.
  std::span<const unsigned char> tray_png;
};

// The real services of this build.
SetupServices native_setup_services();

// Returns an error text when start-up cannot go on (menus or tray).
std::optional<std::string> setup_app(shell::AppHandle& app, const std::vector<std::string>& args,
                                     const SetupServices& services = {});

}  // namespace korvantis
