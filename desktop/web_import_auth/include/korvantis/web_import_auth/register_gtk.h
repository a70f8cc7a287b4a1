// The program's wiring: WebKitGTK sign-in windows with their own data store
// under the user's data folder, and the site addresses of the deployment.
#pragma once

#include "korvantis/commands/bodies.h"

namespace korvantis::web_import_auth {

// Call once at start-up on the main thread, before the first call.
void register_web_import_auth_commands(commands::CommandBodies& bodies = commands::command_bodies());

}  // namespace korvantis::web_import_auth
