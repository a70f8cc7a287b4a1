/*
 * Registers the shell's facilities with their handlers and connects four desktop commands to their
 * bodies. The one-argument register_facilities builds the GTK services, wraps the notification
 * service and hands over to the overload, which registers the facilities one after another and
 * ends with register_facility_commands. Settings from the configuration record are read at a
 * facility's first call, through from_config and config_section. facility_configuration writes the
 * fs and updater parts of that record, so its key names and its numeric scope bases must match
 * what configured_fs_scope and the updater's lambda read.
 */
#include "facilities.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <shell/core.h>
#include <shell/facilities/facilities.h>
#include <shell/facilities/fs.h>
#include <shell/facilities/gtk_services.h>
#include <shell/facilities/image.h>
#include <shell/facilities/updater.h>

#include "app_icon.h"
#include "autostart.h"
#include "korvantis/config/grant.h"
#include "korvantis/transfers/transfer_facility.h"
#include "platform_sync/native_commands.h"
#include "reveal.h"

#include "korvantis/commands/bodies.h"
#include "panic_report.h"

namespace korvantis {
namespace {

using nlohmann::json;
namespace fac = shell::facilities;

shell::Facility facility(const char* name, json settings, shell::FacilityHandler handler,
                         std::vector<std::string> page_scripts = {}) {
  return shell::Facility{name, std::move(settings), std::move(handler), std::move(page_scripts)};
}

// The single-instance facility belongs to the window rules; until it lands
// its operations are not offered.
shell::FacilityHandler not_yet_available() {
  return [](shell::AppHandle&, shell::FacilityCall& call) {
    call.responder->reject("Command plugin:" + call.facility + "|" + call.op + " is not available in this build");
    return true;
  };
}

const json& config_section(shell::AppHandle& app, const char* name) {
  // Static because a reference to it is returned; it stands in when app is not a shell::Core.
  static const json none;
  auto* core = dynamic_cast<shell::Core*>(&app);
  return core != nullptr ? core->facility_config(name) : none;
}

// A facility whose settings come from the configuration record, which exists
// only once the application is built: made at its first call.
shell::FacilityHandler from_config(std::function<shell::FacilityHandler(shell::AppHandle&)> make) {
  // Shared pointers, because std::function needs a copyable callable and a once_flag cannot be
  // copied. Copies of the returned handler thus use one flag and one made handler.
  auto once = std::make_shared<std::once_flag>();
  auto made = std::make_shared<shell::FacilityHandler>();
  return [once, made, make](shell::AppHandle& app, shell::FacilityCall& call) {
    // make() sees the app of the first call only. Calls arriving at the same time wait here until
    // the handler exists; if make() throws, the flag stays unset and the next call tries again.
    std::call_once(*once, [&] { *made = make(app); });
    return (*made)(app, call);
  };
}

std::string home_dir() {
  const char* home = std::getenv("HOME");
  // A std::string cannot be built from a null pointer, so an unset HOME becomes an empty string.
  return home != nullptr ? home : "";
}

// Turns the number that facility_configuration stored for a base back into a directory, without a
// trailing slash. A number that no case handles reaches the last return and gets the same empty
// base as None.
std::string scope_base(int base) {
  using config::ScopeBase;
  const std::string home = home_dir();
  switch (static_cast<ScopeBase>(base)) {
    case ScopeBase::None: return "";
    case ScopeBase::Home: return home;
    case ScopeBase::Desktop: return home + "/Desktop";
    case ScopeBase::Documents: return home + "/Documents";
    case ScopeBase::Downloads: return home + "/Downloads";
    case ScopeBase::Pictures: return home + "/Pictures";
    case ScopeBase::AppData: {
      const char* data = std::getenv("XDG_DATA_HOME");
      // XDG_DATA_HOME counts only when it is an absolute path: /data gives /data/ plus the
      // identifier. When it is unset, empty or relative, the base is .local/share under the home
      // directory, again with the identifier appended.
      return (data != nullptr && data[0] == '/' ? std::string(data) : home + "/.local/share") + "/" +
             std::string(config::kIdentifier);
    }
  }
  return "";
}

// Handed to the autostart options as a function pointer, so the lookup runs when the handler calls
// it and not at registration. A failed lookup gives an empty string.
std::string running_program() {
  Result<std::string> exe = default_autostart_paths().running_executable();
  return exe ? exe.value() : std::string();
}

}  // namespace

void register_facility_commands(const fac::Services& services) {
  auto& bodies = commands::command_bodies();
  // The command's lambda keeps its own copy, since the services object belongs to the caller and
  // is gone once registration has returned.
  RevealServices reveal{services.launcher, services.file_manager};
  bodies.show_in_folder = [reveal](const commands::CallInfo&, const commands::PathArgs& a) {
    return show_in_folder(a.path, reveal);
  };
  // The autostart paths are worked out anew at each call, here and in is_autostart_enabled, and
  // not captured at registration.
  bodies.update_autostart = [](const commands::CallInfo&, const commands::UpdateAutostartArgs& a) {
    return update_autostart(default_autostart_paths(), a.enable, a.start_minimized);
  };
  bodies.is_autostart_enabled = [](const commands::CallInfo&, const commands::NoArgs&) {
    return is_autostart_enabled(default_autostart_paths());
  };
  bodies.check_and_clear_panic_report = [](const commands::CallInfo&, const commands::NoArgs&) {
    return check_and_clear_panic_report();
  };
}

namespace {

// The file-system scope of the configuration; images read from paths follow it too.
std::shared_ptr<fac::FsScope> configured_fs_scope(shell::AppHandle& app) {
  // Each call builds a new scope, so the fs and image facilities hold separate objects made from
  // the same "fs" section. A section without a "scope" list gives a scope with no patterns; an
  // entry without "base" or "pattern" falls back to 0 or an empty text.
  std::vector<fac::ScopePattern> patterns;
  for (const json& e : config_section(app, "fs").value("scope", json::array())) {
    patterns.push_back({scope_base(e.value("base", 0)), e.value("pattern", "")});
  }
  return std::make_shared<fac::FsScope>(std::move(patterns));
}

// Notifications name the icon; the notification server looks it up in the
// theme, so on a first start a notification waits for the installation.
class AfterAppIcon final : public fac::NotificationService {
 public:
  explicit AfterAppIcon(std::shared_ptr<fac::NotificationService> inner) : inner_(std::move(inner)) {}
  void notify(const fac::Notification& n, std::function<void(std::optional<std::string>, std::uint32_t)> done) override {
    wait_for_app_icon();
    inner_->notify(n, std::move(done));
  }
  // Closing shows no icon, so it goes to the wrapped service without the wait.
  void close(std::uint32_t id) override { inner_->close(id); }

 private:
  std::shared_ptr<fac::NotificationService> inner_;
};

}  // namespace

void register_facilities(shell::AppBuilder& builder) {
  fac::Services services =
      fac::gtk_services(fac::GtkServiceOptions{std::string(config::kProductName), kAppIconName, kAutostartAppName});
  // The old pointer is moved into the wrapper while the argument is built, before the assignment,
  // so the wrapper holds the GTK service and then takes its place.
  services.notifications = std::make_shared<AfterAppIcon>(std::move(services.notifications));
  register_facilities(builder, std::move(services));
}

// The builder.facility() calls follow kFacilityOrder, so a change to one belongs in the other as
// well. The handlers take copies of the members of s, never moved ones, because
// register_facility_commands still needs them at the end.
void register_facilities(shell::AppBuilder& builder, fac::Services s) {
  // The single instance is taken in run() before any window exists, and a
  // later launch reaches on_second_instance from there; the facility is listed
  // for its configuration only and answers no page call.
  builder.facility(facility("single-instance", json{{"callback", "on_second_instance"}}, not_yet_available()));
  builder.facility(facility("dialog", json::object(), fac::dialog_handler(s.dialogs), {fac::dialog_page_script()}));
  builder.facility(facility("notification", json::object(), fac::notification_handler(s.notifications),
                            {fac::notification_page_script()}));
  // Only the trash service is captured now; the scope has to wait for the first call, when the
  // configuration can be read.
  builder.facility(facility("fs", json::object(), from_config([trash = s.trash](shell::AppHandle& app) {
                              return fac::fs_handler(configured_fs_scope(app), trash);
                            })));
  builder.facility(facility("opener", json::object(), fac::opener_handler(s.launcher), {fac::link_page_script()}));
  builder.facility(facility("process", json::object(),
                            fac::process_handler(fac::ProcessOptions{&fac::relaunch_after_exit})));
  builder.facility(facility("updater", json::object(), from_config([http = s.http](shell::AppHandle& app) {
                              const json& c = config_section(app, "updater");
                              fac::UpdaterOptions o;
                              o.endpoints = c.value("endpoints", std::vector<std::string>{});
                              o.pubkey = c.value("pubkey", "");
                              auto* core = dynamic_cast<shell::Core*>(&app);
                              // The version in the running core's configuration comes first; the
                              // built-in constant serves only when app is not a shell::Core.
                              o.current_version = core != nullptr ? core->config().version : std::string(config::kAppVersion);
                              o.http = http;
                              return fac::updater_handler(std::move(o));
                            })));
  // The login argument goes both into the listed settings and into the options the handler works
  // with; the shared constant keeps the two equal.
  builder.facility(facility("autostart", json{{"method", "launch_agent"}, {"args", json::array({kLoginLaunchArgument})}},
                            fac::autostart_handler(fac::AutostartOptions{kAutostartAppName, {kLoginLaunchArgument},
                                                                         &running_program, kAppIconName})));
  builder.facility(facility("biometry", json::object(), fac::biometry_handler(s.biometry, s.secrets)));
  builder.facility(facility("clipboard", json::object(), fac::clipboard_handler(s.clipboard)));

  // From here on the shell's own facilities are added through builtin_facility(); they are not
  // part of kFacilityOrder.
  builder.builtin_facility(facility("app", json::object(),
                                    fac::app_handler(fac::AppInfo{std::string(config::kProductName),
                                                                  std::string(config::kAppVersion),
                                                                  std::string(config::kIdentifier), "1.0.0"})));
  builder.builtin_facility(facility("event", json::object(), fac::event_handler()));
  builder.builtin_facility(facility("path", json::object(), fac::path_handler(std::string(config::kIdentifier))));
  builder.builtin_facility(facility("window", json::object(), fac::window_handler(s.windows)));
  builder.builtin_facility(facility("webview", json::object(), fac::webview_handler(s.windows)));
  builder.builtin_facility(facility("resources", json::object(), fac::resources_handler()));
  builder.builtin_facility(facility("image", json::object(), from_config([](shell::AppHandle& app) {
                                      return fac::image_handler(configured_fs_scope(app));
                                    })));
  builder.builtin_facility(facility("transfer", json::object(),
                                    transfers::transfer_handler(transfers::storage_policy(config::deployment()),
                                                               transfers::service_policy(config::deployment()),
                                                               platform_sync::badge_with_status)));

  register_facility_commands(s);
}

std::map<std::string, nlohmann::json> facility_configuration(const config::AppConfig& app_config) {
  json scope = json::array();
  for (const config::ScopeEntry& e : config::file_system_scope()) {
    // The base is stored as the enumerator's number: one with value 2 and the pattern "*" becomes
    // {"base": 2, "pattern": "*"}, and scope_base(2) later casts it back.
    scope.push_back({{"base", static_cast<int>(e.base)}, {"pattern", std::string(e.pattern)}});
  }
  return {
      {"fs", json{{"scope", std::move(scope)}}},
      {"updater", json{{"endpoints", app_config.updater.endpoints},
                       {"pubkey", app_config.updater.pubkey},
                       {"windows", {{"installMode", app_config.updater.windows_install_mode}}}}},
  };
}

}  // namespace korvantis
