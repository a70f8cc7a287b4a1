/*
 * Builds the text of a desktop entry and installs it in the user's applications folder. Installing
 * compares the new text with the file in place first and leaves an identical one alone, so a
 * repeated call costs one read; otherwise the desktop-file writer shared with the autostart entry
 * replaces it.
 */
#include "shell/facilities/application_entry.h"

#include <fstream>
#include <sstream>

#include "shell/facilities/autostart_entry.h"
#include "shell/facilities/icon_theme.h"

namespace shell::facilities {

std::string applications_dir() { return user_data_dir() + "/applications"; }

std::string application_entry_text(const ApplicationEntry& e) {
  std::string exec;
  for (const std::string& arg : e.command) {
    if (!exec.empty()) exec += ' ';
    exec += exec_quote(arg);
  }
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + e.name + "\nExec=" + exec + "\n";
  if (!e.icon_name.empty()) text += "Icon=" + e.icon_name + "\n";
  text += "Terminal=false\nStartupNotify=true\n";
  if (!e.wm_class.empty()) text += "StartupWMClass=" + e.wm_class + "\n";
  if (!e.categories.empty()) {
    text += "Categories=";
    // Each category ends in a semicolon, the last one too: A and B give "Categories=A;B;".
    for (const std::string& c : e.categories) text += c + ";";
    text += "\n";
  }
  return text;
}

std::optional<std::string> install_application_entry(const ApplicationEntry& entry, bool* written) {
  if (written != nullptr) *written = false;
  const std::string path = applications_dir() + "/" + entry.name + ".desktop";
  const std::string text = application_entry_text(entry);
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream current;
    current << in.rdbuf();
    // A missing file leaves the stream failed, so it counts as different and is written.
    if (in && current.str() == text) return std::nullopt;
  }
  if (std::optional<std::string> error = write_desktop_file(path, text)) return error;
  if (written != nullptr) *written = true;
  return std::nullopt;
}

}  // namespace shell::facilities
