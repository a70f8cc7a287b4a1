#include "window_rules.h"

#include "app_state.h"
#include "setup.h"

namespace korvantis {
namespace {

// A click on the status icon moves the focus away from the popup before the
// release reaches us; within this window the release counts as "hide".
constexpr std::chrono::milliseconds kFocusLossClickWindow{400};

}  // namespace

shell::Window* get_webview_window(shell::AppHandle& app, const std::string& label) {
  shell::Window* window = app.get_window(label);
  if (window == nullptr) return nullptr;
  for (const std::string& view : window->webview_labels()) {
    if (view != label) return nullptr;
  }
  return window;
}

shell::Window* get_main_webview_window(shell::AppHandle& app) { return get_webview_window(app, "main"); }

void bring_forward(shell::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd) {
  (void)cwd;
  // A hidden relaunch (a second start at login) leaves the running one alone.
  if (wants_start_hidden(argv)) return;
  shell::AppHandle* handle = &app;
  app.run_on_main([handle] {
    if (shell::Window* main = get_main_webview_window(*handle)) bring_forward(*main);
  });
}

void on_main_window_event(shell::AppHandle& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  if (EXIT_REQUESTED.load()) return;
  event.prevent_close = true;
  if (shell::Window* main = app.get_window(event.label)) (void)main->hide();
}

void on_tray_window_event(shell::AppHandle& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::FocusLost) return;
  shell::Window* tray = app.get_window(event.label);
  if (tray == nullptr) return;
  const bool was_visible = tray->is_visible();
  (void)tray->hide();
  if (was_visible) set_tray_hidden_by_focus_loss(now());
}

bool tray_just_hidden_by_focus_loss() {
  const std::optional<Instant> at = take_tray_hidden_by_focus_loss();
  if (!at) return false;
  const auto elapsed = now() - *at;
  return elapsed >= Instant::duration::zero() && elapsed < kFocusLossClickWindow;
}

void on_run_event(shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::Reopen || event.has_visible_windows) return;
  if (std::optional<Instant> start = app_start_instant()) {
    const auto elapsed = now() - *start;
    // A clock that reads earlier than the start counts as inside the period.
    if (elapsed < kReopenGracePeriod && STARTED_HIDDEN.load()) return;
  }
  if (shell::Window* main = get_main_webview_window(app)) bring_forward(*main);
}

}  // namespace korvantis
