// The application menu and the tray menu, and the dispatcher that turns an
// activated item into window steps and an event for the web pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <shell/app.h>
#include <shell/menu.h>

namespace korvantis {

// The service's web site, for the help and dashboard items (fixed texts: they
// do not follow the service the user signed in to).
inline constexpr std::string_view kWebSiteOrigin = "https://korvantis.app";

// Six submenus: "Korvantis", "File", "Edit", "View", "Window", "Help". The
// model keeps every item, macOS-only ones included; Linux menus drop those.
shell::Menu application_menu();
// Seven entries, two of them separators.
shell::Menu tray_menu();

enum class WindowSteps { None, BringForward, ShowAndFocus };

struct MenuAction {
  bool quit = false;
  WindowSteps steps = WindowSteps::None;
  std::string event;
  nlohmann::json payload;  // null unless the row gives a text
};

// The row for an id (whole, case-sensitive); nothing for ids outside it.
std::optional<MenuAction> menu_action(std::string_view id);

// The app-wide menu-event listener (application menu and tray menu).
void on_menu_event(shell::AppHandle& app, const std::string& menu_id);

}  // namespace korvantis
