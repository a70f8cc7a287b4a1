// The status-bar icon of the application: its settings, the click handler
// that toggles the tray popup, and where the popup goes under the icon.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include <shell/app.h>

#include "korvantis/runtime/result.h"
#include "korvantis/status_icon/status_icon.h"

namespace korvantis {

inline constexpr double kTrayWidth = 380;
inline constexpr double kTrayHeight = 540;
inline constexpr double kTrayGap = 4;
inline constexpr double kScreenMargin = 10;

struct LogicalRect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct LogicalPoint {
  double x = 0, y = 0;
};

// Centred 4 points under the icon, kept 10 points inside the area windows
// may take (the monitor's work area: its frame less the desktop's panels);
// above the icon when there is no room below. An icon in a panel at the top
// has the popup 4 points under the panel rather than over its lower part, and
// one in a panel at the bottom has it 4 points above the panel. Everything in
// logical points; without a monitor the unclamped position.
LogicalPoint tray_position(const LogicalRect& icon, const std::optional<LogicalRect>& area);

// The compiled-in tray image (a PNG) decoded to RGBA.
Result<status_icon::Icon> decode_png_icon(std::span<const unsigned char> png);
std::span<const unsigned char> embedded_tray_png();

void on_tray_icon_event(shell::AppHandle& app, const status_icon::TrayIconEvent& event);

// Builds the icon "main" with the tray menu and installs the event handler;
// the icon lives as long as the process.
Result<void> build_tray(shell::AppHandle& app, std::span<const unsigned char> png = embedded_tray_png());

// The icon built by build_tray (main thread), or null.
status_icon::TrayIcon* app_tray_icon();
void release_tray_icon();

}  // namespace korvantis
