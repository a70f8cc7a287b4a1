// The application's icon: shipped in the program, installed into the user's
// icon theme at start, and named wherever a desktop shows an application icon
// (windows, the About dialog, notifications, the start-at-login entry, the
// sync folder). The application's desktop entry is installed beside it.
#pragma once

#include <span>

#include <shell/facilities/application_entry.h>
#include <shell/facilities/icon_theme.h>

namespace korvantis {

inline constexpr const char* kAppIconName = "korvantis";

// The desktop entry that starts `program`.
shell::facilities::ApplicationEntry application_entry(const std::string& program);

// Every size of the icon, as compiled in.
std::span<const shell::facilities::ThemeIcon> embedded_app_icons();

// Puts the sizes missing from the user's icon theme there, and the
// application's desktop entry beside them; a failure is logged and the
// program goes on with whatever the desktop has. Answers whether it wrote
// any icon file. Slow on a first start (every file is
// flushed to the disk), so the shell runs it on a thread of its own.
bool install_app_icon();

// Returns once an installation under way has ended (at once when none is):
// whatever hands the icon's name to another program waits for the files.
void wait_for_app_icon();

}  // namespace korvantis
