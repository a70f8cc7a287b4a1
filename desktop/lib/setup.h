// The setup hook, run once when the event loop is ready and the configured
// windows exist. For now it shows "main" unless the program was started
// hidden; the daemon start, credential hand-over, window rules, menus and the
// tray join it here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <shell/app.h>

namespace korvantis {

// True when an argument is exactly "-m", "--hidden" or "--minimized".
bool wants_start_hidden(const std::vector<std::string>& args);

// Whether this process was started hidden (set by setup_app).
bool started_hidden();

// Returns an error text when start-up cannot go on.
std::optional<std::string> setup_app(shell::AppHandle& app, const std::vector<std::string>& args);

// The app-wide menu-event listener; menus are built by a later landing.
void on_menu_event(shell::AppHandle& app, const std::string& menu_id);

}  // namespace korvantis
