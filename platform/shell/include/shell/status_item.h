// What the shell offers the status-bar icon component: a native status item
// built from its attributes, and the mouse events it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/menu.h"

namespace shell {

// Error text of a failed operation; nothing on success.
using OpError = std::optional<std::string>;

struct IconImage {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class TrayEventKind { Click, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

// Positions are physical pixels with the origin at the top left of the main
// display, y growing downwards.
struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;  // clicks only
  ButtonState state = ButtonState::Up;     // clicks only
  std::string id;
  double cursor_x = 0, cursor_y = 0;
  double rect_x = 0, rect_y = 0;
  std::uint32_t rect_width = 0, rect_height = 0;
};

struct StatusItemSpec {
  std::string id;
  std::optional<std::string> tooltip;
  std::optional<IconImage> icon;
  bool icon_is_template = false;
  std::optional<std::string> title;
  std::optional<Menu> menu;
  bool show_menu_on_left_click = true;
  bool show_menu_on_right_click = true;
};

using StatusEventSink = std::function<void(const TrayIconEvent&)>;

// A visible native status item; destroying it removes the icon.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual OpError set_icon(const std::optional<IconImage>& icon, bool is_template) = 0;
  virtual void set_tooltip(const std::optional<std::string>& tooltip) = 0;
  virtual void set_title(const std::optional<std::string>& title) = 0;
  virtual void set_menu(const std::optional<Menu>& menu) = 0;
  virtual void set_show_menu_on_left_click(bool on) = 0;
};

}  // namespace shell
