// The status item on desktops that show status-notifier items (a watcher on
// the session bus and a host in the panel) instead of an XEmbed tray: the item
// object on D-Bus, its registration with the watcher, and its method calls
// turned into the same clicks the XEmbed icon reports. The menu is offered
// both ways hosts use: exported over com.canonical.dbusmenu for panels that
// draw it themselves, and as our GTK context menu, popped up where the host
// says when it calls ContextMenu (the item is not a menu).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "dbusmenu_export.h"
#include "shell/status_icon/sni_model.h"
#include "shell/status_item.h"

namespace shell {

// Publishes a status item over D-Bus and keeps it registered with whichever watcher is running.
// The factory at the end hands out an item only once start() has connected, exported the object,
// taken a bus name and begun watching for a watcher. After that the stored spec is the shared
// state: setters write it and send a change signal, and hosts read it back as properties. Method
// calls travel the other way, through on_method to click, which feeds the sink and may pop up the
// GTK menu. Callbacks arrive through the main context of the thread that ran start().
struct GtkMenuActions {
  std::function<void(const std::string& id)> on_custom;
  std::function<void(Predefined which)> on_predefined;
  std::string product_name;
};
GtkWidget* gtk_build_popup_menu(const Menu& menu, const GtkMenuActions& actions);

namespace {

using status_icon::ItemCall;

// Properties are answered by property() and methods by on_method. A property added here needs a
// branch there that returns exactly the type declared here.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// fetch_add returns the old value, so the first item to reach the naming step gets 1 and the next
// gets 2, which keeps names within one process apart.
std::atomic<unsigned> g_item_counter{1};

// An empty array has no child to take its type from, so the type is spelled out. The result is a
// floating reference that the enclosing variant or GDBus takes over.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The user data is a string literal and not the item, so a reply that arrives after the item is
// destroyed touches none of its memory. Cancellation is what the destructor causes, hence no
// warning for it.
void log_failed_call(GObject* source, GAsyncResult* result, gpointer what) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_warning("status item: %s failed: %s", static_cast<const char*>(what), error->message);
    }
    g_error_free(error);
  }
}

class SniItem final : public StatusItem {
 public:
  SniItem(StatusItemSpec spec, StatusEventSink sink, GtkMenuActions actions)
      : spec_(std::move(spec)), sink_(std::move(sink)), actions_(std::move(actions)) {}

  // Also runs after a start() that stopped halfway, so each step is undone only if its field shows
  // that it happened. Cancelling comes first so that a registration still in flight ends quietly.
  ~SniItem() override {
    g_cancellable_cancel(cancel_);
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (conn_ != nullptr) {
      if (object_ != 0) g_dbus_connection_unregister_object(conn_, object_);
      // Releasing the name is what tells the watcher the item is gone.
      if (owns_name_) {
        g_dbus_connection_call(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        // The call above is only queued. Flushing sends it out even if the process ends right
        // afterwards.
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
      }
      // The session connection is shared within the process, so dropping this reference need not
      // close it. That is why the object and the name are given back explicitly above.
      g_object_unref(conn_);
    }
    g_object_unref(cancel_);
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
  }

  // The order matters: the object is exported before the name is taken, so whoever finds the name
  // finds the object, and the name is held before the watch starts, because registration sends it.
  // On false, `error` is filled in and the destructor undoes the steps already made.
  bool start(std::string& error) {
    GError* e = nullptr;
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (conn_ == nullptr) return fail(error, "no session bus", e);
    info_ = g_dbus_node_info_new_for_xml(kItemXml, &e);
    if (info_ == nullptr) return fail(error, "the item interface", e);
    // The setter slot is null because every property in the XML is read-only.
    static const GDBusInterfaceVTable vtable = {&SniItem::on_method, &SniItem::on_get_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(conn_, status_icon::kItemPath, info_->interfaces[0], &vtable, this,
                                                nullptr, &e);
    if (object_ == 0) return fail(error, "exporting the item", e);

    bus_name_ = status_icon::item_bus_name(static_cast<long>(::getpid()), g_item_counter.fetch_add(1));
    // DO_NOT_QUEUE: a name someone else holds is an error, not a wait.
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
    if (reply == nullptr) return fail(error, "owning the item's bus name", e);
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    // 1 is the bus's reply for having become the primary owner; any other code means that the name
    // is not ours, so owns_name_ stays false and the destructor releases nothing.
    if (code != 1) {
      error = "the bus name " + bus_name_ + " is taken";
      return false;
    }
    owns_name_ = true;

    // The export must exist before set_menu, which skips it while the pointer is null.
    dbusmenu_ = std::make_unique<DbusMenuExport>();
    set_menu(spec_.menu);
    // A watcher that restarts (the panel reloading) forgets its items: every
    // appearance of one is a new registration.
    watch_ = g_bus_watch_name_on_connection(conn_, status_icon::kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &SniItem::on_watcher_appeared, nullptr, this, nullptr);
    return true;
  }

  OpError set_icon(const std::optional<IconImage>& icon, bool is_template) override {
    // A refused icon leaves the old one in place. No icon at all is accepted and is published as
    // an empty pixmap list.
    if (icon && (icon->width == 0 || icon->height == 0)) return std::string("the icon has no pixels to show");
    spec_.icon = icon;
    spec_.icon_is_template = is_template;
    emit("NewIcon");
    return std::nullopt;
  }
  void set_tooltip(const std::optional<std::string>& tooltip) override {
    spec_.tooltip = tooltip;
    emit("NewToolTip");
    // title() falls back to the tooltip when no title is set, so a new tooltip can change the
    // title too.
    emit("NewTitle");
  }
  void set_title(const std::optional<std::string>& title) override {
    // An absent title is ignored: the earlier one stays and no signal is sent.
    if (!title) return;
    spec_.title = title;
    emit("NewTitle");
  }
  // The old widget goes first, and menu_ stays null when there is no new menu; click relies on
  // that null to know there is nothing to pop up. The D-Bus export is told in both cases.
  void set_menu(const std::optional<Menu>& menu) override {
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    menu_ = nullptr;
    spec_.menu = menu;
    if (dbusmenu_) dbusmenu_->set_menu(menu, actions_);
    if (!menu) return;
    menu_ = gtk_build_popup_menu(*menu, actions_);
    g_object_ref_sink(menu_);
  }
  // Needs no signal: the spec is consulted afresh at each click.
  void set_show_menu_on_left_click(bool on) override { spec_.show_menu_on_left_click = on; }

 private:
  // Takes ownership of `e` and frees it; `e` may be null. Returning false lets callers write it as
  // their return statement.
  static bool fail(std::string& error, const char* what, GError* e) {
    error = std::string("status item: ") + what + (e != nullptr ? std::string(": ") + e->message : std::string());
    if (e != nullptr) g_error_free(e);
    return false;
  }

  // Broadcasts a signal without arguments, so it suits the New* signals except NewStatus, which
  // declares one. The signal carries no value, so setters store the new one before calling this.
  void emit(const char* signal) {
    if (conn_ == nullptr || object_ == 0) return;
    g_dbus_connection_emit_signal(conn_, nullptr, status_icon::kItemPath, status_icon::kItemInterface, signal,
                                  nullptr, nullptr);
  }

  static void on_watcher_appeared(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<SniItem*>(data);
    // Addressed to the unique name of the owner that just appeared, so the call reaches that very
    // process even if the well-known name changes hands meanwhile.
    g_dbus_connection_call(conn, owner, status_icon::kWatcherPath, status_icon::kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->bus_name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, self->cancel_, &log_failed_call,
                           const_cast<char*>("registering with the watcher"));
  }

  std::string title() const {
    if (spec_.title) return *spec_.title;
    if (spec_.tooltip) return *spec_.tooltip;
    const char* name = g_get_application_name();
    return name != nullptr ? name : "";
  }

  GVariant* pixmaps() const {
    if (!spec_.icon) return no_pixmaps();
    std::vector<std::uint8_t> argb = status_icon::argb_pixels(*spec_.icon, spec_.icon_is_template);
    if (argb.empty()) return no_pixmaps();
    // The bytes are copied into the variant, so the local vector may go out of scope.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* pixmap = g_variant_new("(ii@ay)", static_cast<gint32>(spec_.icon->width),
                                     static_cast<gint32>(spec_.icon->height), bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
  }

  GVariant* property(const std::string& name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") {
      const char* prg = g_get_prgname();
      // With program name "demo" and item id "main" the host sees "demo-main"; without a program
      // name, just "main".
      return g_variant_new_string(((prg != nullptr ? std::string(prg) + "-" : std::string()) + spec_.id).c_str());
    }
    if (name == "Title") return g_variant_new_string(title().c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      // The four fields are icon name, icon pixmaps, title and body text; the tooltip goes into
      // the title and the rest stays empty.
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), spec_.tooltip ? spec_.tooltip->c_str() : "", "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(DbusMenuExport::kPath);
    return nullptr;
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer data) {
    GVariant* value = static_cast<SniItem*>(data)->property(name);
    if (value == nullptr) {
      // GDBus requires an error to be set whenever the getter returns null.
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    }
    return value;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniItem*>(data);
    const std::string name = method;
    gint32 x = 0, y = 0;
    // Scroll carries an integer and a string, so it has to leave before the "(ii)" unpacking
    // below. It is answered, so the host does not wait, and otherwise ignored.
    if (name == "Scroll") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // The parameters belong to the invocation, which the answer releases, so the point is read
    // before it, just as the method name is copied above.
    g_variant_get(params, "(ii)", &x, &y);
    // The host waits for the answer; the click's effects need not delay it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
      self->click(ItemCall::Activate, x, y);
    } else if (name == "ContextMenu") {
      self->click(ItemCall::ContextMenu, x, y);
    }
    // SecondaryActivate (a middle click on most hosts) does nothing.
  }

  // Delivers a host call as a pair of events with the menu popup between them. Anything but
  // exactly two events means the call is not a click, and nothing happens.
  void click(ItemCall call, int x, int y) {
    std::vector<TrayIconEvent> events = status_icon::events_of_call(call, spec_.id, x, y);
    if (events.size() != 2) return;
    // Decided before the sink runs, so a setting the sink changes counts from the next click on.
    const bool opens_menu = menu_ != nullptr && status_icon::call_opens_menu(call, spec_);
    StatusEventSink sink = sink_;
    // An empty std::function throws when called, so an item without a sink is checked for here.
    if (sink) sink(events[0]);
    if (opens_menu) popup_menu_at(x, y);
    if (sink) sink(events[1]);
  }

  // The host's point is in physical pixels of the screen; GTK places in
  // logical ones.
  void popup_menu_at(int x, int y) {
    GdkWindow* root = gdk_get_default_root_window();
    if (root == nullptr) return;
    // At least 1, so the division below is always defined. It truncates: at scale 2 the point
    // (101, 40) becomes (50, 20).
    const int s = std::max(1, gdk_window_get_scale_factor(root));
    GdkRectangle at{x / s, y / s, 1, 1};
    // The menu's top left corner is put at the bottom left of the one-pixel rectangle, so it opens
    // downwards from the point.
    gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &at, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  StatusItemSpec spec_;
  StatusEventSink sink_;
  GtkMenuActions actions_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GCancellable* cancel_ = g_cancellable_new();
  guint object_ = 0;
  guint watch_ = 0;
  bool owns_name_ = false;
  std::string bus_name_;
  GtkWidget* menu_ = nullptr;
  std::unique_ptr<DbusMenuExport> dbusmenu_;
};

}  // namespace

std::unique_ptr<StatusItem> sni_create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                   const GtkMenuActions& actions, std::string& error) {
  // The constructor stores the spec without going through set_icon, so the same check is made
  // here.
  if (spec.icon && (spec.icon->width == 0 || spec.icon->height == 0)) {
    error = "the icon has no pixels to show";
    return nullptr;
  }
  auto item = std::make_unique<SniItem>(spec, std::move(sink), actions);
  if (!item->start(error)) return nullptr;
  return item;
}

}  // namespace shell
