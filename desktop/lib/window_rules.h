// The window rules: "main" only hides on close until an exit is prepared,
// "tray" hides when it loses focus, a second launch brings "main" forward,
// and a reopen request shows it unless a hidden start is still fresh.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <shell/app.h>
#include <shell/builder.h>

namespace korvantis {

inline constexpr std::chrono::seconds kReopenGracePeriod{2};

// The window with this label when it exists and every web view in it carries
// that label; nullptr otherwise.
shell::Window* get_webview_window(shell::AppHandle& app, const std::string& label);
shell::Window* get_main_webview_window(shell::AppHandle& app);

// Unminimize, show, set focus: each on its own, failures dropped.
void bring_forward(shell::Window& window);

// A later launch handed over its arguments (program path first) and working
// directory. Callable from any thread; the window steps run on the main loop.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd);

void on_main_window_event(shell::AppHandle& app, shell::WindowEvent& event);
void on_tray_window_event(shell::AppHandle& app, shell::WindowEvent& event);

// Every run event after the shell's own handling.
void on_run_event(shell::AppHandle& app, shell::RunEvent& event);

// Whether "tray" was hidden by a loss of focus within the last moments: a
// click on the icon that took the focus away must not reopen the popup.
bool tray_just_hidden_by_focus_loss();

}  // namespace korvantis
