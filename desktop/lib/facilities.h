// The ten facilities of the shell, registered by `run` in their fixed order
// with the settings it passes, and the shell's own small facilities (app
// information, events, paths, windows, web views, resources).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <shell/builder.h>
#include <shell/facilities/services.h>

#include "korvantis/config/app_config.h"

namespace korvantis {

// Facility names as the page addresses them ({plugin: "<name>", op, args}).
inline constexpr const char* kFacilityOrder[] = {
    "single-instance", "dialog",    "notification", "fs",       "opener",
    "process",         "updater",   "autostart",    "biometry", "clipboard"};

// The one argument the system passes when it starts the program at login.
inline constexpr const char* kLoginLaunchArgument = "--minimized";

// Registers the ten facilities in order with the settings `run` passes, on the
// desktop's real services, and plugs in the reveal, start-at-login and
// panic-report commands.
void register_facilities(shell::AppBuilder& builder);
// The same on other services (tests).
void register_facilities(shell::AppBuilder& builder, shell::facilities::Services services);

// The command bodies of show_in_folder, update_autostart,
// is_autostart_enabled and check_and_clear_panic_report.
void register_facility_commands(const shell::facilities::Services& services);

// The facilities' part of the configuration record (the updater's endpoint
// and key, the file-system scope), by facility name; the shell hands it to
// each facility when the application is built.
std::map<std::string, nlohmann::json> facility_configuration(const config::AppConfig& app_config);

}  // namespace korvantis
