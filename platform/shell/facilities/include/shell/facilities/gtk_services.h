// The desktop services of the real program: GTK dialogs and clipboard, the
// notification service and the file manager over D-Bus, GIO's default
// applications, and the Secret Service. Call on the main thread once GTK is up
// (the services look windows up by their label when they are used).
#pragma once

#include <string>

#include "shell/facilities/services.h"

namespace shell::facilities {

struct GtkServiceOptions {
  std::string app_name;  // shown by the notification service
  std::string app_icon;  // icon name or file path of notifications
  std::string desktop_entry;  // the application's desktop entry, without ".desktop"
};

Services gtk_services(GtkServiceOptions options);

}  // namespace shell::facilities
