// Plugs the native services into the command registry: the sign-in loopback,
// the credential hand-over, the File Provider domain, the sync folder and the
// file sync badges.
#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "korvantis/commands/bodies.h"

namespace platform_sync {

// Call once on the main thread before the first command arrives.
// `is_authenticated` is the process-wide signed-in flag; it must live as long
// as the process. The hand-over commands store into it before their work
// starts, whatever the work's outcome.
// Sets the file's sync badge, then gives its status (the badge moved its
// change time) in the file facility's status form, or {failure, message}
// when the badge was not stored or the file is gone.
nlohmann::json badge_with_status(const std::string& path, const std::string& badge);

void register_native_service_commands(korvantis::commands::CommandBodies& bodies,
                                      std::atomic<bool>& is_authenticated);

}  // namespace platform_sync
