// What the desktop offers for status icons right now: an XEmbed tray manager
// on the X screen, a status-notifier watcher on the session bus.
#include <gdk/gdk.h>
#include <gio/gio.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string>

#include "shell/status_icon/sni_model.h"

namespace shell {

bool xembed_tray_present() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  const std::string selection = status_icon::tray_manager_selection(XDefaultScreen(xdisplay));
  Atom atom = XInternAtom(xdisplay, selection.c_str(), False);
  return atom != None && XGetSelectionOwner(xdisplay, atom) != None;
#else
  return false;
#endif
}

bool sni_watcher_present() {
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (conn == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", status_icon::kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(conn);
  return owned == TRUE;
}

}  // namespace shell
