/*
 * Picks the status icon backend and prepares what the D-Bus item sends and receives. Icon pixels
 * go through panel_rgba and then argb_pixels for the wire. A host's call is answered in two
 * independent parts: events_of_call gives the click events, and call_opens_menu says whether a
 * menu opens as well. No function keeps state.
 */
#include "shell/status_icon/sni_model.h"

#include <algorithm>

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

// The name holds nothing else that differs, so n must not be shared by two live items of one
// process.
std::string item_bus_name(long pid, unsigned n) {
  return std::string(kItemInterface) + "-" + std::to_string(pid) + "-" + std::to_string(n);
}

std::vector<std::uint8_t> panel_rgba(const IconImage& icon, bool is_template) {
  const std::size_t w = icon.width, h = icon.height, pixels = w * h;
  // A short buffer would make the host read past the pixels it was given.
  if (icon.rgba.size() < pixels * 4) return {};
  std::vector<std::uint8_t> out(icon.rgba.begin(), icon.rgba.begin() + static_cast<std::ptrdiff_t>(pixels * 4));
  // From here only the source's alpha matters, and its colours are replaced. The radius is 3 for a
  // 64 by 64 icon; for 16 by 16 the division gives 0, which is raised to 1.
  if (!is_template) return out;
  // About a twentieth of the icon, so the outline survives the panel's scaling
  // down to its own size.
  const long r = std::max<long>(1, static_cast<long>(std::min(w, h)) / 20);
  // Reads the source, not out: out is overwritten during the loop, and reading it would let the
  // outline grow from pixels already painted.
  auto alpha = [&](long x, long y) { return icon.rgba[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4 + 3]; };
  for (long y = 0; y < static_cast<long>(h); ++y) {
    for (long x = 0; x < static_cast<long>(w); ++x) {
      std::uint8_t* q = &out[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4];
      const std::uint8_t a = alpha(x, y);
      // The outline's cover at this pixel: the strongest shape pixel within r.
      std::uint8_t near = 0;
      // Stops early at 255, since no stronger cover can be found.
      for (long dy = -r; dy <= r && near < 255; ++dy) {
        for (long dx = -r; dx <= r; ++dx) {
          const long nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= static_cast<long>(w) || ny >= static_cast<long>(h)) continue;
          // Keeps the search to a disc instead of a square; with r = 1 it covers the pixel and its
          // four direct neighbours.
          if (dx * dx + dy * dy > r * r) continue;
          near = std::max(near, alpha(nx, ny));
        }
      }
      // The shape over its outline, blended by the shape's own alpha.
      for (int c = 0; c < 3; ++c) {
        // Alpha 255 gives the pure tone and 0 the pure outline; at 128 the first channel is (232 *
        // 128 + 28 * 127) / 255 = 130.
        q[c] = static_cast<std::uint8_t>((kTemplateTone[c] * a + kTemplateOutline[c] * (255 - a)) / 255);
      }
      // Pixels farther than r from the shape get 0 and stay transparent, although their colour was
      // set.
      q[3] = std::max(a, near);
    }
  }
  return out;
}

std::vector<std::uint8_t> argb_pixels(const IconImage& icon, bool is_template) {
  std::vector<std::uint8_t> out = panel_rgba(icon, is_template);
  // Alpha is saved first because its slot is overwritten first: (10, 20, 30, 40) becomes (40, 10,
  // 20, 30). Writing the test as i + 3 avoids an unsigned underflow on an empty buffer.
  for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
    const std::uint8_t a = out[i + 3];
    out[i + 3] = out[i + 2];
    out[i + 2] = out[i + 1];
    out[i + 1] = out[i];
    out[i] = a;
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
      // Leaving here for every other call ensures button is set before it is used below.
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
  // Both events share all fields but the state, and the press must come first.
  return {down, up};
}

bool call_opens_menu(ItemCall call, const StatusItemSpec& spec) {
  // The pointer is tested before its items are read. An item without a menu still gets its click
  // events, as events_of_call does not look at the menu.
  if (!spec.menu || spec.menu->items.empty()) return false;
  if (call == ItemCall::Activate) return spec.show_menu_on_left_click;
  if (call == ItemCall::ContextMenu) return spec.show_menu_on_right_click;
  return false;
}

}  // namespace shell::status_icon
