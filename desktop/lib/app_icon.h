// The application's icon: shipped in the program, installed into the user's
// icon theme at start, and named wherever a desktop shows an application icon
// (windows, the About dialog, notifications, the start-at-login entry, the
// sync folder).
#pragma once

#include <span>

#include <shell/facilities/icon_theme.h>

namespace korvantis {

inline constexpr const char* kAppIconName = "korvantis";

// Every size of the icon, as compiled in.
std::span<const shell::facilities::ThemeIcon> embedded_app_icons();

// Puts the sizes missing from the user's icon theme there; a failure is
// logged and the program goes on with whatever icons the desktop has.
void install_app_icon();

}  // namespace korvantis
