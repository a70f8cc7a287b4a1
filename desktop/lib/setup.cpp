#include "setup.h"

#include <functional>
#include <memory>
#include <utility>

#include "app_state.h"
#include "menus.h"
#include "tray.h"
#include "window_rules.h"

#include "korvantis/vesper/startup.h"
#include "platform_sync/credentials.h"
#include "platform_sync/file_provider.h"

namespace korvantis {

bool wants_start_hidden(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-m" || a == "--hidden" || a == "--minimized") return true;
  }
  return false;
}

bool started_hidden() { return STARTED_HIDDEN.load(); }

SetupServices native_setup_services() {
  SetupServices services;
  services.start_daemon = [] { (void)vesper::start_vesper_daemon_for_setup(); };
  // The start-up hand-over writes the secret store and the group stores
  // (about a tenth of a second): it runs off the main thread, so the first
  // window does not wait for it, in one job with the domain's registration
  // that follows it, so the two keep their order.
  auto handover = std::make_shared<std::function<void()>>();
  services.resync_credentials = [handover](std::atomic<bool>& flag) {
    (void)platform_sync::resync_credentials_at_start(
        flag, [handover](std::function<void()> run) { *handover = std::move(run); });
  };
  services.register_file_provider = [handover] {
    platform_sync::register_file_provider_at_start(std::exchange(*handover, nullptr));
  };
  return services;
}

std::optional<std::string> setup_app(shell::AppHandle& app, const std::vector<std::string>& args,
                                     const SetupServices& services) {
  set_app_start_instant(now());
  if (services.start_daemon) services.start_daemon();
  if (services.resync_credentials) services.resync_credentials(IS_AUTHENTICATED);
  if (services.register_file_provider) services.register_file_provider();

  shell::AppHandle* handle = &app;
  if (get_webview_window(app, "main") != nullptr) {
    (void)app.listen_window("main", [handle](shell::WindowEvent& e) { on_main_window_event(*handle, e); });
  }
  if (get_webview_window(app, "tray") != nullptr) {
    (void)app.listen_window("tray", [handle](shell::WindowEvent& e) { on_tray_window_event(*handle, e); });
  }

  if (wants_start_hidden(args)) {
    STARTED_HIDDEN = true;
    if (shell::Window* main = get_main_webview_window(app)) (void)main->hide();
  } else if (shell::Window* main = get_main_webview_window(app)) {
    (void)main->show();
    (void)main->set_focus();
  }

  if (shell::OpError e = app.set_app_menu(application_menu())) return *e;
  Result<void> tray = services.tray_png.empty() ? build_tray(app) : build_tray(app, services.tray_png);
  if (!tray) return tray.error();
  return std::nullopt;
}

}  // namespace korvantis
