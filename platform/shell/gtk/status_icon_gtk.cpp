// The status item on an XEmbed system tray (GtkStatusIcon): press and release
// with the pointer position and the icon's rectangle, and the context menu.
#include <gtk/gtk.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "shell/status_item.h"

namespace shell {

struct GtkMenuActions {
  std::function<void(const std::string& id)> on_custom;
  std::function<void(Predefined which)> on_predefined;
  std::string product_name;
};
GtkWidget* gtk_build_popup_menu(const Menu& menu, const GtkMenuActions& actions);

namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// Template images carry their shape in the alpha channel only; a tray has no
// system recolouring, so they are drawn in a light tone that reads on the
// usual dark panels.
GdkPixbuf* pixbuf_of(const IconImage& icon, bool is_template) {
  std::vector<guint8>* pixels = new std::vector<guint8>(icon.rgba);
  if (is_template) {
    for (size_t i = 0; i + 3 < pixels->size(); i += 4) {
      (*pixels)[i] = 0xe8;
      (*pixels)[i + 1] = 0xea;
      (*pixels)[i + 2] = 0xed;
    }
  }
  return gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
      static_cast<int>(icon.width * 4), [](guchar*, gpointer data) { delete static_cast<std::vector<guint8>*>(data); },
      pixels);
}

class GtkTrayItem final : public StatusItem {
 public:
  GtkTrayItem(StatusItemSpec spec, StatusEventSink sink, GtkMenuActions actions)
      : spec_(std::move(spec)), sink_(std::move(sink)), actions_(std::move(actions)) {
    icon_ = gtk_status_icon_new();
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&GtkTrayItem::on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&GtkTrayItem::on_button), this);
    // The toolkit's own click signals would open menus of their own.
    g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer) {}), nullptr);
    set_tooltip(spec_.tooltip);
    set_title(spec_.title);
    set_menu(spec_.menu);
  }
  ~GtkTrayItem() override {
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }

  OpError set_icon(const std::optional<IconImage>& icon, bool is_template) override {
    if (!icon) {
      gtk_status_icon_set_from_pixbuf(icon_, nullptr);
      return std::nullopt;
    }
    if (icon->width == 0 || icon->height == 0) return std::string("the icon has no pixels to show");
    GdkPixbuf* pixbuf = pixbuf_of(*icon, is_template);
    if (pixbuf == nullptr) return std::string("the icon image could not be created");
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    g_object_unref(pixbuf);
    gtk_status_icon_set_visible(icon_, TRUE);
    return std::nullopt;
  }
  void set_tooltip(const std::optional<std::string>& tooltip) override {
    gtk_status_icon_set_tooltip_text(icon_, tooltip ? tooltip->c_str() : nullptr);
  }
  void set_title(const std::optional<std::string>& title) override {
    if (title) gtk_status_icon_set_title(icon_, title->c_str());
  }
  void set_menu(const std::optional<Menu>& menu) override {
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    menu_ = nullptr;
    menu_items_ = 0;
    if (!menu) return;
    menu_ = gtk_build_popup_menu(*menu, actions_);
    g_object_ref_sink(menu_);
    menu_items_ = menu->items.size();
  }
  void set_show_menu_on_left_click(bool on) override { spec_.show_menu_on_left_click = on; }

 private:
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    static_cast<GtkTrayItem*>(data)->handle(event);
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
      return;
    }
    const bool down = event->type == GDK_BUTTON_PRESS;
    TrayIconEvent e;
    e.kind = TrayEventKind::Click;
    e.button = button;
    e.state = down ? ButtonState::Down : ButtonState::Up;
    e.id = spec_.id;
    GdkScreen* screen = nullptr;
    GdkRectangle area{};
    GtkOrientation orientation;
    const double s = gdk_window_get_scale_factor(gdk_get_default_root_window());
    e.cursor_x = event->x_root * s;
    e.cursor_y = event->y_root * s;
    if (gtk_status_icon_get_geometry(icon_, &screen, &area, &orientation)) {
      e.rect_x = area.x * s;
      e.rect_y = area.y * s;
      e.rect_width = static_cast<std::uint32_t>(std::lround(std::max(0.0, area.width * s)));
      e.rect_height = static_cast<std::uint32_t>(std::lround(std::max(0.0, area.height * s)));
    }
    StatusEventSink sink = sink_;
    GtkWidget* menu = menu_;
    const bool wants_menu = down && menu != nullptr && menu_items_ > 0 &&
                            ((button == MouseButton::Left && spec_.show_menu_on_left_click) ||
                             (button == MouseButton::Right && spec_.show_menu_on_right_click));
    if (sink) sink(e);
    if (wants_menu) gtk_menu_popup_at_pointer(GTK_MENU(menu), reinterpret_cast<GdkEvent*>(event));
  }

  StatusItemSpec spec_;
  StatusEventSink sink_;
  GtkMenuActions actions_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  size_t menu_items_ = 0;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<StatusItem> gtk_create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                   const GtkMenuActions& actions, std::string& error) {
  auto item = std::make_unique<GtkTrayItem>(spec, std::move(sink), actions);
  if (OpError e = item->set_icon(spec.icon, spec.icon_is_template)) {
    error = *e;
    return nullptr;
  }
  return item;
}

}  // namespace shell
