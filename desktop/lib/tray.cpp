/*
 * Builds the status-bar icon and answers left clicks on it. build_tray decodes the image, records
 * the application in a static slot and installs a handler that passes the icon's events to the
 * main thread, where on_tray_icon_event hides the popup or places it with tray_position and shows
 * it. Without a sign-in, or without a popup window, the main window is used instead.
 * release_tray_icon empties both static slots.
 */
#include "tray.h"

#include <png.h>

#include <algorithm>
#include <cstring>

#include "app_state.h"
#include "menus.h"
#include "window_rules.h"

namespace korvantis {
namespace {

// The slot is allocated once and not deleted, so no static destructor removes the icon at exit;
// release_tray_icon does it explicitly.
std::unique_ptr<status_icon::TrayIcon>& tray_slot() {
  static auto* slot = new std::unique_ptr<status_icon::TrayIcon>();
  return *slot;
}

shell::AppHandle*& handler_app() {
  static shell::AppHandle* app = nullptr;
  return app;
}

void toggle_main(shell::Window& main) {
  bool visible = false;
  if (!main.query_visible(visible) && visible) {
    (void)main.hide();
    return;
  }
  bring_forward(main);
}

}  // namespace

LogicalPoint tray_position(const LogicalRect& icon, const std::optional<LogicalRect>& area) {
  const double x0 = icon.x + icon.width * 0.5 - kTrayWidth / 2;
  const double y0 = icon.y + icon.height + kTrayGap;
  if (!area) return {x0, y0};
  const double left = area->x, top = area->y;
  const double right = left + area->width, bottom = top + area->height;
  // With an area from 0 to 1440 and an icon at x 1300, 24 wide, x0 is 1122 and the popup would end
  // at 1502, past 1430, so x becomes 1050. The left clamp comes second and so wins when the area
  // is too narrow.
  double x = right - kScreenMargin < x0 + kTrayWidth ? right - kTrayWidth - kScreenMargin : x0;
  x = std::max(x, left + kScreenMargin);
  const double below = std::max(y0, top + kTrayGap);
  // For a bottom panel starting at 900 and an icon at y 905, the smaller value 900 counts, giving
  // 900 - 540 - 4 = 356.
  const double above = std::min(icon.y, bottom) - kTrayHeight - kTrayGap;
  const double y = below + kTrayHeight <= bottom - kScreenMargin ? below : std::max(above, top + kScreenMargin);
  return {x, y};
}

void on_tray_icon_event(shell::AppHandle& app, const status_icon::TrayIconEvent& event) {
  if (event.kind != status_icon::TrayEventKind::Click || event.button != status_icon::MouseButton::Left ||
      event.state != status_icon::ButtonState::Up) {
    return;
  }
  if (!IS_AUTHENTICATED.load()) {
    if (shell::Window* tray = get_webview_window(app, "tray")) (void)tray->hide();
    if (shell::Window* main = get_main_webview_window(app)) bring_forward(*main);
    return;
  }
  shell::Window* tray = get_webview_window(app, "tray");
  if (tray == nullptr) {
    if (shell::Window* main = get_main_webview_window(app)) toggle_main(*main);
    return;
  }
  bool visible = false;
  if (!tray->query_visible(visible) && visible) {
    (void)tray->hide();
    return;
  }
  // The press on the icon took the focus from the open popup, which then hid
  // itself: this release closes the popup, it does not reopen it.
  if (tray_just_hidden_by_focus_loss()) return;

  // Both the icon's and the monitor's rectangles are divided by this scale: at scale 2 an icon at
  // 2000 becomes 1000, comparable with the popup's logical size.
  const double s = tray->scale_factor().value_or(1.0);
  const LogicalRect icon{event.rect_x / s, event.rect_y / s, event.rect_width / s, event.rect_height / s};
  std::optional<LogicalRect> area;
  if (std::optional<shell::MonitorFrame> m = tray->current_monitor()) {
    area = m->work_area ? LogicalRect{m->work_area->x / s, m->work_area->y / s, m->work_area->width / s,
                                      m->work_area->height / s}
                        : LogicalRect{m->x / s, m->y / s, m->width / s, m->height / s};
  }
  const LogicalPoint at = tray_position(icon, area);
  (void)tray->set_position(static_cast<int>(at.x), static_cast<int>(at.y));
  (void)tray->show();
  (void)tray->set_focus();
  app.emit("tray-shown", nullptr);
}

Result<status_icon::Icon> decode_png_icon(std::span<const unsigned char> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng's simplified reader needs a zeroed structure with its version set before the first
  // call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return err(std::string("the tray image cannot be decoded: ") + image.message);
  }
  // The format has to be set before PNG_IMAGE_SIZE, which derives the buffer size from it: four
  // bytes a pixel, so 32 by 32 needs 4096.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return err(std::string("the tray image cannot be decoded: ") + image.message);
  }
  auto icon = status_icon::Icon::from_rgba(std::move(rgba), image.width, image.height);
  if (auto* bad = std::get_if<status_icon::BadIcon>(&icon)) return err(bad->message);
  return std::get<status_icon::Icon>(std::move(icon));
}

Result<void> build_tray(shell::AppHandle& app, std::span<const unsigned char> png) {
  Result<status_icon::Icon> icon = decode_png_icon(png);
  if (!icon) return err(icon.error());
  // Events of the icon reach the handler of its id on the main thread.
  handler_app() = &app;
  status_icon::set_event_handler([](const status_icon::TrayIconEvent& event) {
    shell::AppHandle* target = handler_app();
    // The slot is null once release_tray_icon has run, and later events are dropped. The event is
    // captured by value, since the queued call may run after this callback has returned.
    if (target == nullptr || event.id != "main") return;
    target->run_on_main([target, event] { on_tray_icon_event(*target, event); });
  });
  status_icon::TrayIconBuilder builder;
  builder.with_id("main")
      .with_icon(std::move(icon).value())
      .with_tooltip("Korvantis")
      .with_menu(tray_menu())
      .with_icon_as_template(true)
      .with_menu_on_left_click(false);
  Result<std::unique_ptr<status_icon::TrayIcon>> built = std::move(builder).build(app);
  if (!built) return err(built.error());
  tray_slot() = std::move(built).value();
  return {};
}

status_icon::TrayIcon* app_tray_icon() { return tray_slot().get(); }

void release_tray_icon() {
  tray_slot().reset();
  handler_app() = nullptr;
}

}  // namespace korvantis
