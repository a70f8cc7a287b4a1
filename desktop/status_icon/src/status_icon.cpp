/*
 * Keeps the wanted state of a tray icon in its attributes and mirrors it to a native status item
 * while one exists. The builder collects the attributes and hands them to a TrayIcon, whose
 * create_item copies them into a spec; hiding drops the item, and showing builds a new one from
 * what is stored. Mouse events from the item go through deliver_event to the process-wide handler
 * or, while none is set, into a queue that receivers drain.
 */
#include "korvantis/status_icon/status_icon.h"

#include <unistd.h>

#include <chrono>

namespace korvantis::status_icon {
namespace {

std::atomic<std::uint32_t> g_next_id{1};

struct Channel {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<TrayIconEvent> queue;
};

// Allocated on first use and never deleted, so an event that arrives while static objects are
// being destroyed still finds a live mutex and queue.
Channel& channel() {
  static auto* c = new Channel();
  return *c;
}

struct HandlerSlot {
  std::once_flag once;
  // Stored after handler is written and loaded before handler is read, so a delivering thread that
  // sees true also sees the complete function without taking a lock.
  std::atomic<bool> set{false};
  EventHandler handler;
};

HandlerSlot& handler_slot() {
  static auto* slot = new HandlerSlot();
  return *slot;
}

}  // namespace

std::variant<Icon, BadIcon> Icon::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                            std::uint32_t height) {
  const std::size_t bytes = rgba.size();
  if (bytes % 4 != 0) {
    return BadIcon{BadIcon::Kind::ByteCountNotDivisibleBy4,
                   "The length of the `rgba` argument (" + std::to_string(bytes) +
                       ") isn't divisible by 4, making it impossible to interpret as 32bpp RGBA pixels."};
  }
  const std::uint64_t pixels = bytes / 4;
  // Widened before multiplying: in 32 bits 65536x65536 would wrap to 0 and match an empty buffer.
  // A 2x2 image needs 4 pixels, so 16 bytes. An empty buffer with a zero side passes here and is
  // refused when a native item has to show it.
  const std::uint64_t expected = static_cast<std::uint64_t>(width) * height;
  if (pixels != expected) {
    return BadIcon{BadIcon::Kind::DimensionsVsPixelCount,
                   "The specified dimensions (" + std::to_string(width) + "x" + std::to_string(height) +
                       ") don't match the number of pixels supplied by the `rgba` argument (" +
                       std::to_string(pixels) + "). For those dimensions, the expected pixel count is " +
                       std::to_string(expected) + "."};
  }
  Icon icon;
  icon.image_ = shell::IconImage{std::move(rgba), width, height};
  return icon;
}

BadIcon Icon::os_error(const std::string& error) {
  return BadIcon{BadIcon::Kind::OsError, "OS error when instantiating the icon: " + error};
}

// The width is scaled by the same factor as the height: 36x24 gives 24 / 18 = 1.33 and 36 / 1.33 =
// 27, so 27x18. A zero height is answered first because it would otherwise be a divisor.
PointSize shown_size(std::uint32_t width, std::uint32_t height) {
  if (height == 0) return {0, 18};
  return {static_cast<double>(width) / (static_cast<double>(height) / 18.0), 18};
}

TrayIconId next_default_id() {
  // The atomic increment gives concurrent callers different numbers. Every builder takes one on
  // construction, even if with_id replaces it later, so the numbers in use can have gaps.
  return std::to_string(::getpid()) + "-" + std::to_string(g_next_id.fetch_add(1));
}

TrayIconBuilder::TrayIconBuilder() : id_(next_default_id()) {}

TrayIconBuilder& TrayIconBuilder::with_id(TrayIconId id) {
  id_ = std::move(id);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::with_tooltip(std::string tooltip) {
  attrs_.tooltip = std::move(tooltip);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::with_icon(Icon icon) {
  attrs_.icon = std::move(icon);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::with_title(std::string title) {
  attrs_.title = std::move(title);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::with_menu(shell::Menu menu) {
  attrs_.menu = std::move(menu);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::with_icon_as_template(bool on) {
  attrs_.icon_is_template = on;
  return *this;
}
TrayIconBuilder& TrayIconBuilder::with_menu_on_left_click(bool on) {
  attrs_.show_menu_on_left_click = on;
  return *this;
}
TrayIconBuilder& TrayIconBuilder::with_menu_on_right_click(bool on) {
  attrs_.show_menu_on_right_click = on;
  return *this;
}

// Uses up the builder, since its id and attributes are moved out. If the native item cannot be
// made, the half-built TrayIcon is destroyed and the caller gets only the error.
Result<std::unique_ptr<TrayIcon>> TrayIconBuilder::build(shell::AppHandle& app) && {
  auto icon = std::make_unique<TrayIcon>(app, std::move(id_), std::move(attrs_));
  if (Result<void> created = icon->create_item(); !created) return err(created.error());
  return icon;
}

Result<void> TrayIcon::create_item() {
  if (!app_.is_main_thread()) return err(kNotOnMainThread);
  shell::StatusItemSpec spec;
  spec.id = id_;
  spec.tooltip = attrs_.tooltip;
  if (attrs_.icon) {
    if (attrs_.icon->width() == 0 || attrs_.icon->height() == 0) {
      // The image is encoded with its size; nothing can be made of no pixels.
      return err("Invalid image dimensions: " + std::to_string(attrs_.icon->width()) + "x" +
                 std::to_string(attrs_.icon->height()));
    }
    spec.icon = attrs_.icon->image();
  }
  spec.icon_is_template = attrs_.icon_is_template;
  spec.title = attrs_.title;
  spec.menu = attrs_.menu;
  spec.show_menu_on_left_click = attrs_.show_menu_on_left_click;
  spec.show_menu_on_right_click = attrs_.show_menu_on_right_click;
  std::string error;
  std::unique_ptr<shell::StatusItem> item =
      app_.create_status_item(spec, [](const TrayIconEvent& e) { deliver_event(e); }, error);
  if (!item) return err(error.empty() ? "the status item could not be created" : error);
  // Reached only on success, so a failed attempt leaves the icon hidden with its attributes
  // intact, and set_visible(true) can be tried again.
  item_ = std::move(item);
  return {};
}

Result<void> TrayIcon::set_visible(bool visible) {
  if (!visible) {
    item_.reset();
    return {};
  }
  if (item_) return {};
  return create_item();
}

// The stored icon changes only after the native item has accepted the new one, so an error leaves
// the old one in place. While hidden there is nothing to update and the size is not checked; a
// zero-sized icon is then stored and refused by create_item.
Result<void> TrayIcon::change_icon(std::optional<Icon> icon, bool is_template) {
  if (item_) {
    if (icon && (icon->width() == 0 || icon->height() == 0)) {
      return err("Invalid image dimensions: " + std::to_string(icon->width()) + "x" + std::to_string(icon->height()));
    }
    std::optional<shell::IconImage> image;
    if (icon) image = icon->image();
    if (shell::OpError e = item_->set_icon(image, is_template)) return err(*e);
  }
  attrs_.icon = std::move(icon);
  return {};
}

Result<void> TrayIcon::set_icon(std::optional<Icon> icon) {
  // A new image is shown as it is; the stored template flag stays.
  return change_icon(std::move(icon), false);
}

Result<void> TrayIcon::set_icon_with_as_template(std::optional<Icon> icon, bool is_template) {
  Result<void> r = change_icon(std::move(icon), is_template);
  // The flag follows the image: if the image was refused, the old flag stays with the old image.
  if (r) attrs_.icon_is_template = is_template;
  return r;
}

void TrayIcon::set_icon_as_template(bool is_template) {
  if (item_ && attrs_.icon) {
    // The native call takes image and flag together, so the stored image is sent again. Without an
    // icon the flag is only remembered for later.
    std::optional<shell::IconImage> image = attrs_.icon->image();
    (void)item_->set_icon(image, is_template);
  }
  attrs_.icon_is_template = is_template;
}

void TrayIcon::set_menu(std::optional<shell::Menu> menu) {
  // The native item gets the menu before the move below empties the parameter; the tooltip and
  // title setters keep the same order.
  if (item_) item_->set_menu(menu);
  attrs_.menu = std::move(menu);
}

void TrayIcon::set_tooltip(std::optional<std::string> tooltip) {
  if (item_) item_->set_tooltip(tooltip);
  attrs_.tooltip = std::move(tooltip);
}

void TrayIcon::set_title(std::optional<std::string> title) {
  if (item_ && title) item_->set_title(title);
  attrs_.title = std::move(title);
}

void TrayIcon::set_show_menu_on_left_click(bool on) {
  if (item_) item_->set_show_menu_on_left_click(on);
  attrs_.show_menu_on_left_click = on;
}

void set_event_handler(EventHandler handler) {
  HandlerSlot& slot = handler_slot();
  // Events queued before this point stay in the channel for the receivers; they are not replayed
  // to the handler.
  std::call_once(slot.once, [&] {
    slot.handler = std::move(handler);
    slot.set.store(true);
  });
}

void deliver_event(const TrayIconEvent& event) {
  HandlerSlot& slot = handler_slot();
  if (slot.set.load()) {
    slot.handler(event);
    return;
  }
  Channel& c = channel();
  {
    std::lock_guard lock(c.mu);
    c.queue.push_back(event);
  }
  // Notified after the lock is released, so the woken receiver does not at once block on the
  // mutex. One event needs only one waiter.
  c.ready.notify_one();
}

std::optional<TrayIconEvent> EventReceiver::try_recv() {
  Channel& c = channel();
  std::lock_guard lock(c.mu);
  if (c.queue.empty()) return std::nullopt;
  TrayIconEvent e = std::move(c.queue.front());
  c.queue.pop_front();
  return e;
}

std::optional<TrayIconEvent> EventReceiver::recv_for(std::chrono::milliseconds timeout) {
  Channel& c = channel();
  std::unique_lock lock(c.mu);
  // The predicate is checked before waiting and after each wake-up, so a queued event is returned
  // at once, and a spurious wake-up or an event taken by another receiver does not end the wait
  // early.
  if (!c.ready.wait_for(lock, timeout, [&] { return !c.queue.empty(); })) return std::nullopt;
  TrayIconEvent e = std::move(c.queue.front());
  c.queue.pop_front();
  return e;
}

// Receivers hold no state and share one queue, so each event reaches only one of them.
EventReceiver event_receiver() { return EventReceiver{}; }

}  // namespace korvantis::status_icon
