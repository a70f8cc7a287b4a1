// The per-user start-at-login entry: an XDG autostart desktop entry,
// $XDG_CONFIG_HOME/autostart/<name>.desktop. The start-at-login facility and
// the application's own commands keep the same file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace shell::facilities {

std::string autostart_dir();
std::string autostart_entry_path(const std::string& app_name);

// One argument of an Exec line, quoted and escaped as desktop entries want.
std::string exec_quote(const std::string& arg);
// The entry's text; an icon name, when given, is the icon its desktop shows.
std::string autostart_entry_text(const std::string& app_name, const std::vector<std::string>& command,
                                 const std::string& icon_name = {});

// Puts a desktop entry file in place whole (folder created as needed),
// replacing an earlier one atomically; answers the error text on failure.
std::optional<std::string> write_desktop_file(const std::string& path, const std::string& text);

// Writes the entry (folder created as needed), replacing an earlier one
// atomically; answers the operating system's error text on failure.
std::optional<std::string> write_autostart_entry(const std::string& app_name, const std::vector<std::string>& command,
                                                 const std::string& icon_name = {});
// Removes the entry; failures are ignored.
void remove_autostart_entry(const std::string& app_name);
bool autostart_entry_exists(const std::string& app_name);

}  // namespace shell::facilities
