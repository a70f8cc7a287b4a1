// The window and sign-in state commands: show_main_window, hide_tray_window,
// toggle_main_window, set_auth_state, prepare_for_exit, open_devtools.
#pragma once

#include <functional>

#include "korvantis/commands/bodies.h"

namespace korvantis {

using Json = nlohmann::json;

Result<Json> show_main_window(const commands::CallInfo& call, const commands::NoArgs& args);
Result<Json> hide_tray_window(const commands::CallInfo& call, const commands::NoArgs& args);
Result<Json> toggle_main_window(const commands::CallInfo& call, const commands::NoArgs& args);
Result<Json> set_auth_state(const commands::CallInfo& call, const commands::SetAuthStateArgs& args);
Result<Json> prepare_for_exit(const commands::CallInfo& call, const commands::NoArgs& args);
Result<Json> open_devtools(const commands::CallInfo& call, const commands::NoArgs& args);

// What prepare_for_exit does to the media daemon (replaceable in tests).
void set_daemon_stop_for_testing(std::function<void()> stop);

// Plugs the six bodies into their slots (main thread, before the first call).
void register_state_commands(commands::CommandBodies& bodies = commands::command_bodies());

}  // namespace korvantis
