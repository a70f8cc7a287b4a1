/*
 * Command bodies that show, hide and toggle the app's windows, record the sign-in state and wind
 * things down before exit. Each answers a JSON null on success or an error text, and
 * register_state_commands puts them in the table they are called from. A window that does not
 * exist is passed over by the window commands, not reported as an error. The daemon stop goes
 * through a replaceable function, so tests can run the exit path without a real daemon.
 */
#include "state_commands.h"

#include "app_state.h"
#include "window_rules.h"

#include "korvantis/transfers/transfer_facility.h"
#include "korvantis/vesper/state.h"

namespace korvantis {
namespace {

std::function<void()>& daemon_stop() {
  static auto* stop = new std::function<void()>([] {
    vesper::stop_vesper_daemon_on_exit(vesper::registered_vesper_state());
  });
  return *stop;
}

// Only for an error that is set: it is dereferenced unchecked.
Result<Json> failed(const shell::OpError& error) { return err(*error); }

}  // namespace

Result<Json> show_main_window(const commands::CallInfo& call, const commands::NoArgs&) {
  shell::AppHandle& app = *call.app;
  if (shell::Window* main = get_main_webview_window(app)) {
    (void)main->unminimize();
    if (shell::OpError e = main->show()) return failed(e);
    if (shell::OpError e = main->set_focus()) return failed(e);
  }
  // Reached only when the main window was shown and focused, or does not exist; an earlier failure
  // leaves the tray window up.
  if (shell::Window* tray = get_webview_window(app, "tray")) (void)tray->hide();
  return Json(nullptr);
}

Result<Json> hide_tray_window(const commands::CallInfo& call, const commands::NoArgs&) {
  if (shell::Window* tray = get_webview_window(*call.app, "tray")) {
    if (shell::OpError e = tray->hide()) return failed(e);
  }
  return Json(nullptr);
}

Result<Json> toggle_main_window(const commands::CallInfo& call, const commands::NoArgs&) {
  shell::Window* main = get_main_webview_window(*call.app);
  if (main == nullptr) return Json(nullptr);
  bool visible = false;
  // A failed query ends the command here, so the window is neither hidden nor shown on a guess.
  if (shell::OpError e = main->query_visible(visible)) return failed(e);
  if (visible) {
    if (shell::OpError e = main->hide()) return failed(e);
    return Json(nullptr);
  }
  (void)main->unminimize();
  if (shell::OpError e = main->show()) return failed(e);
  if (shell::OpError e = main->set_focus()) return failed(e);
  return Json(nullptr);
}

Result<Json> set_auth_state(const commands::CallInfo& call, const commands::SetAuthStateArgs& args) {
  // Stored before the event goes out, so a listener that reads the flag sees the new value. With
  // authenticated false, the flag is cleared, the tray window hidden, then false emitted.
  IS_AUTHENTICATED.store(args.authenticated);
  if (!args.authenticated) {
    if (shell::Window* tray = get_webview_window(*call.app, "tray")) (void)tray->hide();
  }
  call.app->emit("auth-state-changed", Json(args.authenticated));
  return Json(nullptr);
}

Result<Json> prepare_for_exit(const commands::CallInfo& call, const commands::NoArgs&) {
  EXIT_REQUESTED.store(true);
  // Copied out of call because the posted lambda may run once that reference is no longer valid.
  shell::AppHandle* app = call.app;
  // The close takes effect after this command has answered.
  (void)app->post_to_main([app] {
    if (shell::Window* tray = get_webview_window(*app, "tray")) (void)tray->close();
  });
  // An empty function skips the step; calling it would throw std::bad_function_call.
  if (daemon_stop()) daemon_stop()();
  // Nothing moves a file's bytes any more; what stopped resumes at a new start.
  transfers::cancel_all_transfers();
  return Json(nullptr);
}

Result<Json> open_devtools(const commands::CallInfo& call, const commands::NoArgs&) {
  shell::Window* window = call.app->get_window(call.webview_label);
  if (window == nullptr || get_webview_window(*call.app, call.webview_label) == nullptr) {
    return err("current webview is not a WebviewWindow");
  }
  return err("Developer tools are only available in dev builds");
}

// Takes no lock, so call it before prepare_for_exit can run on another thread.
void set_daemon_stop_for_testing(std::function<void()> stop) { daemon_stop() = std::move(stop); }

void register_state_commands(commands::CommandBodies& bodies) {
  bodies.show_main_window = &show_main_window;
  bodies.hide_tray_window = &hide_tray_window;
  bodies.toggle_main_window = &toggle_main_window;
  bodies.set_auth_state = &set_auth_state;
  bodies.prepare_for_exit = &prepare_for_exit;
  bodies.open_devtools = &open_devtools;
}

}  // namespace korvantis
