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

// The item's icon as the protocol carries it: ARGB32 pixels, each in network
// byte order (A, R, G, B). Template images have their shape in the alpha
// channel only and are drawn in the light tone the XEmbed icon uses.
std::vector<std::uint8_t> argb_pixels(const IconImage& icon, bool is_template);

// The light tone template images are drawn in on a panel.
inline constexpr std::uint8_t kTemplateTone[3] = {0xe8, 0xea, 0xed};

enum class ItemCall { Activate, ContextMenu, SecondaryActivate };

// The click a call stands for, press then release, at the point the host
// gives. The protocol gives no icon rectangle, so the point is the icon's
// position with no size. SecondaryActivate stands for nothing.
std::vector<TrayIconEvent> events_of_call(ItemCall call, const std::string& id, int x, int y);

// Whether the press of that call also opens the item's menu.
bool call_opens_menu(ItemCall call, const StatusItemSpec& spec);

}  // namespace shell::status_icon
