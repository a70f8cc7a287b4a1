#include "shell/status_icon/sni_model.h"

namespace shell::status_icon {

StatusBackend choose_status_backend(bool tray_manager_owned, bool watcher_on_bus) {
  if (tray_manager_owned) return StatusBackend::XEmbed;
  if (watcher_on_bus) return StatusBackend::Sni;
  return StatusBackend::Absent;
}

const char* backend_name(StatusBackend backend) {
  switch (backend) {
    case StatusBackend::XEmbed:
      return "xembed";
    case StatusBackend::Sni:
      return "status-notifier";
    case StatusBackend::Absent:
      break;
  }
  return "none";
}

std::string tray_manager_selection(int screen) { return "_NET_SYSTEM_TRAY_S" + std::to_string(screen); }

std::string item_bus_name(long pid, unsigned n) {
  return std::string(kItemInterface) + "-" + std::to_string(pid) + "-" + std::to_string(n);
}

std::vector<std::uint8_t> argb_pixels(const IconImage& icon, bool is_template) {
  const std::size_t pixels = static_cast<std::size_t>(icon.width) * icon.height;
  std::vector<std::uint8_t> out;
  // A short buffer would make the host read past the pixels it was given.
  if (icon.rgba.size() < pixels * 4) return out;
  out.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &icon.rgba[i * 4];
    std::uint8_t* q = &out[i * 4];
    q[0] = p[3];
    q[1] = is_template ? kTemplateTone[0] : p[0];
    q[2] = is_template ? kTemplateTone[1] : p[1];
    q[3] = is_template ? kTemplateTone[2] : p[2];
  }
  return out;
}

std::vector<TrayIconEvent> events_of_call(ItemCall call, const std::string& id, int x, int y) {
  MouseButton button;
  switch (call) {
    case ItemCall::Activate:
      button = MouseButton::Left;
      break;
    case ItemCall::ContextMenu:
      button = MouseButton::Right;
      break;
    case ItemCall::SecondaryActivate:
    default:
      return {};
  }
  TrayIconEvent e;
  e.kind = TrayEventKind::Click;
  e.button = button;
  e.id = id;
  e.cursor_x = x;
  e.cursor_y = y;
  e.rect_x = x;
  e.rect_y = y;
  e.rect_width = 0;
  e.rect_height = 0;
  TrayIconEvent down = e;
  down.state = ButtonState::Down;
  TrayIconEvent up = e;
  up.state = ButtonState::Up;
  return {down, up};
}

bool call_opens_menu(ItemCall call, const StatusItemSpec& spec) {
  if (!spec.menu || spec.menu->items.empty()) return false;
  if (call == ItemCall::Activate) return spec.show_menu_on_left_click;
  if (call == ItemCall::ContextMenu) return spec.show_menu_on_right_click;
  return false;
}

}  // namespace shell::status_icon
