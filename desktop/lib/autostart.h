// update_autostart / is_autostart_enabled: the per-user start-at-login entry
// (the same XDG autostart file the start-at-login facility keeps).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "korvantis/runtime/result.h"

namespace korvantis {

inline constexpr const char* kAutostartAppName = "Korvantis";

struct AutostartPaths {
  // The installed program; when it exists it is started whatever runs now.
  std::string installed_program;
  // The running executable, or the operating system's error text.
  std::function<Result<std::string>()> running_executable;
};

// The installed path is a build setting; the running executable is /proc/self/exe.
AutostartPaths default_autostart_paths();

// The program the entry starts (installed path, else the resolved executable).
Result<std::string> choose_program_path(const AutostartPaths& paths);

Result<nlohmann::json> update_autostart(const AutostartPaths& paths, bool enable, bool start_minimized);
Result<nlohmann::json> is_autostart_enabled(const AutostartPaths& paths);

}  // namespace korvantis
