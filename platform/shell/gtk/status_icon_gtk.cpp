// The status item on an XEmbed system tray (GtkStatusIcon): press and release
// with the pointer position and the icon's rectangle, and the context menu.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "shell/status_icon/sni_model.h"
#include "shell/status_item.h"

namespace shell {

// Must match the definitions in menu_gtk.cpp and status_icon_dbusmenu.cpp exactly, as values of it
// are handed to gtk_build_popup_menu.
struct GtkMenuActions {
  std::function<void(const std::string& id)> on_custom;
  std::function<void(Predefined which)> on_predefined;
  std::string product_name;
};
// Declared by hand, so the parameters must follow the definition in menu_gtk.cpp; a difference
// there shows up only when linking.
GtkWidget* gtk_build_popup_menu(const Menu& menu, const GtkMenuActions& actions);
std::unique_ptr<StatusItem> sni_create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                   const GtkMenuActions& actions, std::string& error);
bool xembed_tray_present();
bool sni_watcher_present();

namespace {

// GtkStatusIcon is deprecated throughout GTK 3; this silences the warnings up to the matching end
// macro.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// A tray has no system recolouring of template images: they are drawn the way
// the status-notifier item draws them, readable on light and dark panels.
GdkPixbuf* pixbuf_of(const IconImage& icon, bool is_template) {
  // On the heap because the pixbuf uses these bytes in place without copying them; its destroy
  // callback deletes the vector along with the pixbuf.
  auto* pixels = new std::vector<guint8>(status_icon::panel_rgba(icon, is_template));
  if (pixels->empty()) {
    delete pixels;
    return nullptr;
  }
  // Four bytes a pixel, rows without padding: an icon 22 pixels wide has a row stride of 88 bytes.
  return gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
      static_cast<int>(icon.width * 4), [](guchar*, gpointer data) { delete static_cast<std::vector<guint8>*>(data); },
      pixels);
}

// A status item drawn by GtkStatusIcon. Button signals go through handle, pointer signals through
// on_crossing and on_motion, and all of them build a TrayIconEvent with event_at and pass it to
// the sink. The handlers receive this object as a raw pointer, so it must not move and must
// disconnect them before it goes away.
class GtkTrayItem final : public StatusItem {
 public:
  GtkTrayItem(StatusItemSpec spec, StatusEventSink sink, GtkMenuActions actions)
      : spec_(std::move(spec)), sink_(std::move(sink)), actions_(std::move(actions)) {
    icon_ = gtk_status_icon_new();
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&GtkTrayItem::on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&GtkTrayItem::on_button), this);
    // The toolkit's own click signals would open menus of their own.
    g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer) {}), nullptr);
    // Embedding happens later, whenever a tray takes the icon, so pointer watching has to wait for
    // this notification.
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(&GtkTrayItem::on_embedded), this);
    set_tooltip(spec_.tooltip);
    set_title(spec_.title);
    set_menu(spec_.menu);
  }
  ~GtkTrayItem() override {
    // The widget may outlive this object. Its handlers would then run on freed memory, and the
    // weak pointer would write null into it.
    if (plug_ != nullptr) {
      g_signal_handlers_disconnect_by_data(plug_, this);
      g_object_remove_weak_pointer(G_OBJECT(plug_), reinterpret_cast<gpointer*>(&plug_));
    }
    // Disconnected before the icon is hidden, so that no signal raised by hiding it reaches a
    // half-destroyed item.
    g_signal_handlers_disconnect_by_data(icon_, this);
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }

  OpError set_icon(const std::optional<IconImage>& icon, bool is_template) override {
    if (!icon) {
      // No icon clears the picture and counts as success: an empty OpError means no error.
      gtk_status_icon_set_from_pixbuf(icon_, nullptr);
      return std::nullopt;
    }
    if (icon->width == 0 || icon->height == 0) return std::string("the icon has no pixels to show");
    GdkPixbuf* pixbuf = pixbuf_of(*icon, is_template);
    if (pixbuf == nullptr) return std::string("the icon image could not be created");
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    // The status icon holds its own reference, so this drops only the one from creation.
    g_object_unref(pixbuf);
    gtk_status_icon_set_visible(icon_, TRUE);
    return std::nullopt;
  }
  void set_tooltip(const std::optional<std::string>& tooltip) override {
    // A null text removes the tooltip.
    gtk_status_icon_set_tooltip_text(icon_, tooltip ? tooltip->c_str() : nullptr);
  }
  void set_title(const std::optional<std::string>& title) override {
    // A missing title leaves the earlier one in place, unlike the tooltip.
    if (title) gtk_status_icon_set_title(icon_, title->c_str());
  }
  void set_menu(const std::optional<Menu>& menu) override {
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    menu_ = nullptr;
    // Reset together with menu_, so handle never pairs an old count with a missing menu.
    menu_items_ = 0;
    if (!menu) return;
    menu_ = gtk_build_popup_menu(*menu, actions_);
    g_object_ref_sink(menu_);
    menu_items_ = menu->items.size();
  }
  // Only stored; handle reads it at the next press.
  void set_show_menu_on_left_click(bool on) override { spec_.show_menu_on_left_click = on; }

 private:
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    static_cast<GtkTrayItem*>(data)->handle(event);
    // TRUE marks the event as handled, which keeps GtkStatusIcon from going on to its own activate
    // or popup-menu signal.
    return TRUE;
  }

  void handle(GdkEventButton* event) {
    // Only single presses: the toolkit's double and triple clicks are extra
    // events on top of the ordinary presses and releases.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return;
    MouseButton button;
    if (event->button == 1) {
      button = MouseButton::Left;
    } else if (event->button == 3) {
      button = MouseButton::Right;
    } else if (event->button == 2) {
      button = MouseButton::Middle;
    } else {
      // Further buttons, such as back and forward on a mouse, send no event.
      return;
    }
    const bool down = event->type == GDK_BUTTON_PRESS;
    TrayIconEvent e = event_at(TrayEventKind::Click, event->x_root, event->y_root);
    e.button = button;
    e.state = down ? ButtonState::Down : ButtonState::Up;
    // The sink is outside code that may replace the menu or destroy this item. The callback, the
    // menu pointer and the decision are therefore taken into locals first, and no member is read
    // after the call.
    StatusEventSink sink = sink_;
    GtkWidget* menu = menu_;
    // The menu opens on the press, never the release, and only if it has entries. The middle
    // button does not open it whatever the settings.
    const bool wants_menu = down && menu != nullptr && menu_items_ > 0 &&
                            ((button == MouseButton::Left && spec_.show_menu_on_left_click) ||
                             (button == MouseButton::Right && spec_.show_menu_on_right_click));
    // The click is reported before the menu opens.
    if (sink) sink(e);
    if (wants_menu) gtk_menu_popup_at_pointer(GTK_MENU(menu), reinterpret_cast<GdkEvent*>(event));
  }

  // The cursor position and the icon's rectangle, both in physical pixels.
  TrayIconEvent event_at(TrayEventKind kind, double x_root, double y_root) {
    TrayIconEvent e;
    e.kind = kind;
    e.id = spec_.id;
    GdkScreen* screen = nullptr;
    GdkRectangle area{};
    GtkOrientation orientation;
    // GDK gives logical units here; at scale 2, a pointer at 100.5 becomes 201 and an icon 24 wide
    // becomes 48.
    const double s = gdk_window_get_scale_factor(gdk_get_default_root_window());
    e.cursor_x = x_root * s;
    e.cursor_y = y_root * s;
    // Without a known geometry, the rectangle keeps the defaults of TrayIconEvent while the cursor
    // position is still valid.
    if (gtk_status_icon_get_geometry(icon_, &screen, &area, &orientation)) {
      e.rect_x = area.x * s;
      e.rect_y = area.y * s;
      // Clamped at 0 before the cast, as a negative width would wrap to a huge unsigned number.
      e.rect_width = static_cast<std::uint32_t>(std::lround(std::max(0.0, area.width * s)));
      e.rect_height = static_cast<std::uint32_t>(std::lround(std::max(0.0, area.height * s)));
    }
    return e;
  }

  // GtkStatusIcon reports no crossing or motion, but the window the tray
  // embeds is an ordinary widget of ours once embedded: its own events give
  // Enter, Move and Leave.
  static void on_embedded(GtkStatusIcon*, GParamSpec*, gpointer data) {
    static_cast<GtkTrayItem*>(data)->watch_pointer();
  }

  void watch_pointer() {
#ifdef GDK_WINDOWING_X11
    // embedded also changes when the icon leaves the tray, and may be notified again while plug_
    // is still watched; both cases stop here, so the handlers are connected once per widget.
    if (plug_ != nullptr || !gtk_status_icon_is_embedded(icon_)) return;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    const guint32 xid = gtk_status_icon_get_x11_window_id(icon_);
    if (xid == 0) return;
    GdkWindow* window = gdk_x11_window_lookup_for_display(display, xid);
    if (window == nullptr) return;
    gpointer widget = nullptr;
    // GTK stores the widget that owns a GdkWindow as its user data, which leads from the X window
    // back to a widget that signals can be connected to.
    gdk_window_get_user_data(window, &widget);
    if (widget == nullptr || !GTK_IS_WIDGET(widget)) return;
    plug_ = GTK_WIDGET(widget);
    // Sets plug_ to null when the widget goes away, so a later embedding with a new widget is
    // watched again.
    g_object_add_weak_pointer(G_OBJECT(plug_), reinterpret_cast<gpointer*>(&plug_));
    // The call replaces the whole mask, so the events already selected are added back in.
    gdk_window_set_events(window, static_cast<GdkEventMask>(gdk_window_get_events(window) | GDK_ENTER_NOTIFY_MASK |
                                                            GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK));
    g_signal_connect(plug_, "enter-notify-event", G_CALLBACK(&GtkTrayItem::on_crossing), this);
    g_signal_connect(plug_, "leave-notify-event", G_CALLBACK(&GtkTrayItem::on_crossing), this);
    g_signal_connect(plug_, "motion-notify-event", G_CALLBACK(&GtkTrayItem::on_motion), this);
#endif
  }

  static gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    // Crossings into and out of the icon's own child windows are still over the icon.
    if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    auto* self = static_cast<GtkTrayItem*>(data);
    const TrayEventKind kind = event->type == GDK_ENTER_NOTIFY ? TrayEventKind::Enter : TrayEventKind::Leave;
    StatusEventSink sink = self->sink_;
    // The event is complete before the sink runs, and self is not used afterwards, so the sink may
    // destroy the item.
    if (sink) sink(self->event_at(kind, event->x_root, event->y_root));
    // FALSE lets the widget's other handlers see the event too.
    return FALSE;
  }

  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<GtkTrayItem*>(data);
    StatusEventSink sink = self->sink_;
    // The local copy of the sink keeps the running callback alive even if the item goes away
    // during the call.
    if (sink) sink(self->event_at(TrayEventKind::Move, event->x_root, event->y_root));
    return FALSE;
  }

  StatusItemSpec spec_;
  StatusEventSink sink_;
  GtkMenuActions actions_;
  // The embedded widget being watched, or null; not owned, only tracked by a weak pointer.
  GtkWidget* plug_ = nullptr;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  // Number of top-level entries in the current menu; 0 keeps an empty menu from popping up.
  size_t menu_items_ = 0;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<StatusItem> gtk_create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                   const GtkMenuActions& actions, std::string& error) {
  // Chosen once, at start: an XEmbed tray, else a status-notifier watcher.
  // With neither, the XEmbed icon waits and embeds when a tray appears later.
  const status_icon::StatusBackend backend = status_icon::choose_status_backend(xembed_tray_present(), sni_watcher_present());
  if (backend == status_icon::StatusBackend::Sni) {
    std::string sni_error;
    // The sink is copied here rather than moved, because the fallback below still needs it if this
    // attempt fails.
    if (auto item = sni_create_status_item(spec, sink, actions, sni_error)) return item;
    // This failure is only logged; error is written only when the fallback fails as well.
    g_warning("%s; using the XEmbed tray icon", sni_error.c_str());
  }
  auto item = std::make_unique<GtkTrayItem>(spec, std::move(sink), actions);
  // The icon is set here because a constructor could not return the error. On failure the item is
  // destroyed on the way out and the caller gets null with the reason in error.
  if (OpError e = item->set_icon(spec.icon, spec.icon_is_template)) {
    error = *e;
    return nullptr;
  }
  return item;
}

}  // namespace shell
