// The shell's facilities as the page reaches them ({plugin, op, args}). Each
// factory gives the handler of one facility; the application registers them
// on its builder in its own order, with the services of its desktop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <shell/builder.h>

#include "shell/facilities/services.h"

namespace shell::facilities {

// The file URI of an absolute path, every byte outside the URI's own set escaped.
std::string file_uri(const std::string& absolute_path);

// Answers a call with "Command plugin:<f>|<op> ..." texts of the shell.
std::string not_found_text(const FacilityCall& call);

// 2. Dialogs: message (alert/confirm), open (file and folder pickers), save.
FacilityHandler dialog_handler(std::shared_ptr<DialogService> dialogs);
// 3. Notifications.
FacilityHandler notification_handler(std::shared_ptr<NotificationService> notifications);
// 5. Opener: http(s), mailto, tel and file URIs (and plain absolute paths) only.
FacilityHandler opener_handler(std::shared_ptr<UriLauncher> launcher);
// 9. Biometry and its secret data.
FacilityHandler biometry_handler(std::shared_ptr<BiometryBackend> biometry, std::shared_ptr<SecretData> secrets);
// 10. Clipboard.
FacilityHandler clipboard_handler(std::shared_ptr<ClipboardService> clipboard);

// 6. Process: exit with a code, restart.
struct ProcessOptions {
  // Starts the program anew once this process has gone; answers an error text.
  std::function<std::optional<std::string>()> relaunch;
};
FacilityHandler process_handler(ProcessOptions options);
// Spawns a waiter that starts /proc/self/exe with this process's arguments as
// soon as this process has ended (so the new instance never meets the old one
// or its single-instance lock).
std::optional<std::string> relaunch_after_exit();

// 8. Start at login: the XDG autostart entry with fixed launch arguments.
struct AutostartOptions {
  std::string app_name;               // names the entry file
  std::vector<std::string> args;      // launch arguments
  std::function<std::string()> program;  // the executable to start
  std::string icon_name;                 // the entry's icon in the icon theme
};
FacilityHandler autostart_handler(AutostartOptions options);

// Application information, events, paths, window and web-view queries.
struct AppInfo {
  std::string name, version, identifier, shell_version;
};
FacilityHandler app_handler(AppInfo info);
FacilityHandler event_handler();
FacilityHandler path_handler(std::string identifier);
FacilityHandler window_handler(std::shared_ptr<WindowService> windows);
FacilityHandler webview_handler(std::shared_ptr<WindowService> windows);

// The page scripts: native alert/confirm, the page's Notification object,
// and "_blank" links opened outside the web view.
const std::string& dialog_page_script();
const std::string& notification_page_script();
const std::string& link_page_script();

}  // namespace shell::facilities
