// The application's desktop entry in the user's data folder,
// $XDG_DATA_HOME/applications/<name>.desktop, beside its icon in the icon
// theme: launchers list the program from it, `gtk-launch <name>` starts it,
// and notification servers name the application and find its icon by it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace shell::facilities {

struct ApplicationEntry {
  std::string name;                  // the file's name and the entry's Name
  std::vector<std::string> command;  // the program and its arguments
  std::string icon_name;             // a theme icon name
  std::string wm_class;              // the windows' WM_CLASS, which ties them to the entry
  std::vector<std::string> categories;
};

// $XDG_DATA_HOME/applications (an absolute XDG_DATA_HOME only), else
// ~/.local/share/applications.
std::string applications_dir();

std::string application_entry_text(const ApplicationEntry& entry);

// Puts the entry in place when it is missing or says something else (the
// program moved, say); an entry that already says the same is left alone.
// Answers the failure's text; `written`, when given, tells whether it wrote.
std::optional<std::string> install_application_entry(const ApplicationEntry& entry, bool* written = nullptr);

}  // namespace shell::facilities
