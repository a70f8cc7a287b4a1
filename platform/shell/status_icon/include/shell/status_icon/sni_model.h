// Which status-bar backend a desktop gets, and the toolkit-free parts of the
// D-Bus status item: its bus name, its icon pixels and the click events its
// method calls stand for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/status_item.h"

namespace shell::status_icon {

enum class StatusBackend {
  XEmbed,  // a system tray manager embeds our icon window
  Sni,     // a status-notifier watcher on the session bus shows our item
  Absent,  // nothing shows icons right now
};

// An XEmbed tray wins when both exist: its clicks carry the icon's real
// rectangle, which the popup placement wants.
StatusBackend choose_status_backend(bool tray_manager_owned, bool watcher_on_bus);
const char* backend_name(StatusBackend backend);

// The selection an XEmbed tray manager owns for one X screen.
std::string tray_manager_selection(int screen);

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kItemPath = "/StatusNotifierItem";

// "org.kde.StatusNotifierItem-{pid}-{n}": unique per item of a process.
std::string item_bus_name(long pid, unsigned n);

// The icon as a panel shows it, RGBA. Template images have their shape in the
// alpha channel only and nothing recolours them here, while panels are light
// or dark: the shape is drawn in a light tone inside a dark outline, which
// reads on both. Other images stay as they are. Empty when the buffer is too
// short for the size.
std::vector<std::uint8_t> panel_rgba(const IconImage& icon, bool is_template);

// The item's icon as the protocol carries it: the panel pixels as ARGB32,
// each in network byte order (A, R, G, B).
std::vector<std::uint8_t> argb_pixels(const IconImage& icon, bool is_template);

// The tones of a template image on a panel: its shape, and the outline.
inline constexpr std::uint8_t kTemplateTone[3] = {0xe8, 0xea, 0xed};
inline constexpr std::uint8_t kTemplateOutline[3] = {0x1c, 0x1f, 0x24};

enum class ItemCall { Activate, ContextMenu, SecondaryActivate };

// The click a call stands for, press then release, at the point the host
// gives. The protocol gives no icon rectangle, so the point is the icon's
// position with no size. SecondaryActivate stands for nothing.
std::vector<TrayIconEvent> events_of_call(ItemCall call, const std::string& id, int x, int y);

// Whether the press of that call also opens the item's menu.
bool call_opens_menu(ItemCall call, const StatusItemSpec& spec);

}  // namespace shell::status_icon
