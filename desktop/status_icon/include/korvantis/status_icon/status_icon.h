// The status-bar icon component: icons with a tooltip, an image and a context
// menu, and the mouse activity over them as TrayIconEvent records. The native
// item comes from the shell (an XEmbed tray icon on Linux).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <variant>
#include <string>
#include <vector>

#include <shell/app.h>
#include <shell/menu.h>
#include <shell/status_item.h>

#include "korvantis/runtime/result.h"

namespace korvantis::status_icon {

using TrayIconId = std::string;
using shell::ButtonState;
using shell::MouseButton;
using shell::TrayEventKind;
using shell::TrayIconEvent;

struct BadIcon {
  enum class Kind { ByteCountNotDivisibleBy4, DimensionsVsPixelCount, OsError };
  Kind kind;
  std::string message;
};

class Icon {
 public:
  // The checks run in this order: whole pixels, then pixels against the size.
  static std::variant<Icon, BadIcon> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                               std::uint32_t height);
  static BadIcon os_error(const std::string& error);

  const std::vector<std::uint8_t>& rgba() const { return image_.rgba; }
  std::uint32_t width() const { return image_.width; }
  std::uint32_t height() const { return image_.height; }
  const shell::IconImage& image() const { return image_; }

 private:
  shell::IconImage image_;
};

// The size the image is shown at: 18 points high, the aspect ratio kept.
struct PointSize {
  double width = 0, height = 0;
};
PointSize shown_size(std::uint32_t width, std::uint32_t height);

// "{pid}-{n}", n a process-wide counter starting at 1.
TrayIconId next_default_id();

struct Attributes {
  std::optional<std::string> tooltip;
  std::optional<Icon> icon;
  std::optional<std::string> title;
  std::optional<shell::Menu> menu;
  bool icon_is_template = false;
  bool show_menu_on_left_click = true;
  bool show_menu_on_right_click = true;
};

inline constexpr const char* kNotOnMainThread = "not on the main thread";

class TrayIcon;

class TrayIconBuilder {
 public:
  TrayIconBuilder();
  TrayIconBuilder& with_id(TrayIconId id);
  TrayIconBuilder& with_tooltip(std::string tooltip);
  TrayIconBuilder& with_icon(Icon icon);
  TrayIconBuilder& with_title(std::string title);
  TrayIconBuilder& with_menu(shell::Menu menu);
  TrayIconBuilder& with_icon_as_template(bool on);
  TrayIconBuilder& with_menu_on_left_click(bool on);
  TrayIconBuilder& with_menu_on_right_click(bool on);
  const TrayIconId& id() const { return id_; }
  const Attributes& attributes() const { return attrs_; }
  // Creates the native item; the error text of the component otherwise.
  Result<std::unique_ptr<TrayIcon>> build(shell::AppHandle& app) &&;

 private:
  TrayIconId id_;
  Attributes attrs_;
};

class TrayIcon {
 public:
  TrayIcon(shell::AppHandle& app, TrayIconId id, Attributes attrs) : app_(app), id_(std::move(id)), attrs_(std::move(attrs)) {}
  const TrayIconId& id() const { return id_; }
  const Attributes& attributes() const { return attrs_; }
  bool visible() const { return item_ != nullptr; }

  Result<void> set_visible(bool visible);
  Result<void> set_icon(std::optional<Icon> icon);
  Result<void> set_icon_with_as_template(std::optional<Icon> icon, bool is_template);
  void set_icon_as_template(bool is_template);
  void set_menu(std::optional<shell::Menu> menu);
  void set_tooltip(std::optional<std::string> tooltip);
  void set_title(std::optional<std::string> title);
  void set_show_menu_on_left_click(bool on);

 private:
  friend class TrayIconBuilder;
  Result<void> create_item();
  Result<void> change_icon(std::optional<Icon> icon, bool is_template);

  shell::AppHandle& app_;
  TrayIconId id_;
  Attributes attrs_;
  std::unique_ptr<shell::StatusItem> item_;
};

// The process-wide handler: set once, later calls change nothing. Events that
// arrive while none is set wait in the channel below.
using EventHandler = std::function<void(const TrayIconEvent&)>;
void set_event_handler(EventHandler handler);
void deliver_event(const TrayIconEvent& event);

// The receiving end of the fallback channel: any thread, in order.
class EventReceiver {
 public:
  std::optional<TrayIconEvent> try_recv();
  std::optional<TrayIconEvent> recv_for(std::chrono::milliseconds timeout);
};
EventReceiver event_receiver();

}  // namespace korvantis::status_icon
