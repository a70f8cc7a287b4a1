// Plugs the daemon command bodies into the command handler's slots.
#pragma once

#include "korvantis/commands/bodies.h"

namespace korvantis::vesper {

// Sets get_vesper_status, inspect_media_url, start_local_download,
// get_local_task_status and cancel_local_download. Each looks up the
// registered daemon record when called; the HTTP exchanges run on the
// runtime's blocking pool. Call once at start-up on the main thread.
void register_vesper_commands(commands::CommandBodies& bodies = commands::command_bodies());

}  // namespace korvantis::vesper
