#include "facilities.h"

#include "korvantis/config/grant.h"

namespace korvantis {
namespace {

shell::FacilityHandler not_yet_available() {
  return [](shell::AppHandle&, shell::FacilityCall& call) {
    call.responder->reject("Command plugin:" + call.facility + "|" + call.op + " is not available in this build");
    return true;
  };
}

shell::Facility facility(const char* name, nlohmann::json settings, std::vector<std::string> page_scripts = {}) {
  return shell::Facility{name, std::move(settings), not_yet_available(), std::move(page_scripts)};
}

// Seams for the page scripts of three facilities: native alert/confirm, the
// page's notification object, and "_blank" links opened outside the web view.
// Each is replaced by the facility's real script when it lands.
const char* kDialogScript = "/* dialog facility */ void 0;";
const char* kNotificationScript = "/* notification facility */ void 0;";
const char* kLinkScript = "/* opener facility: external links */ void 0;";

}  // namespace

void register_facilities(shell::AppBuilder& builder) {
  using nlohmann::json;
  // The single-instance facility calls on_second_instance when a later launch
  // hands over its arguments; that hook lands with the window rules.
  builder.facility(facility("single-instance", json{{"callback", "on_second_instance"}}));
  builder.facility(facility("dialog", json::object(), {kDialogScript}));
  builder.facility(facility("notification", json::object(), {kNotificationScript}));
  builder.facility(facility("fs", json::object()));
  builder.facility(facility("opener", json::object(), {kLinkScript}));
  builder.facility(facility("process", json::object()));
  builder.facility(facility("updater", json::object()));
  builder.facility(facility("autostart", json{{"method", "launch_agent"}, {"args", json::array({kLoginLaunchArgument})}}));
  builder.facility(facility("biometry", json::object()));
  builder.facility(facility("clipboard", json::object()));
}

std::map<std::string, nlohmann::json> facility_configuration(const config::AppConfig& app_config) {
  using nlohmann::json;
  json scope = json::array();
  for (const config::ScopeEntry& e : config::file_system_scope()) {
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
