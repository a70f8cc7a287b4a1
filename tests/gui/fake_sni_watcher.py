"""A status-notifier watcher for tests, on the session bus: it owns the
watcher's name, accepts registrations, and prints one line per registered
item ("registered <bus name> <path>") so a test can wait for it. It says a
host is present, as a panel would. Needs Python's gi (GLib and Gio).

"props <bus name>" instead prints the item's properties as JSON, the way a
host reads them (the pixmaps as sizes and pixel bytes in hex). "layout <bus
name>" prints the item's com.canonical.dbusmenu layout as a JSON tree, and
"click <bus name> <label>" sends the "clicked" event to the item of that
label, as a panel that draws the menu itself does."""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

items = []


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # An item may give its bus name or only its object path.
        if service.startswith("/"):
            name, obj = sender, service
        else:
            name, obj = service, "/StatusNotifierItem"
        items.append(name)
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (name,)))
        print("registered %s %s %s" % (name, obj, sender), flush=True)
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if prop == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def print_props(name):
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = conn.call_sync(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                           GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), GLib.VariantType("(a{sv})"),
                           Gio.DBusCallFlags.NONE, 5000, None)
    props = reply.unpack()[0]
    out = {}
    for key, value in props.items():
        if key.endswith("Pixmap"):
            value = [{"width": w, "height": h, "argb": bytes(data).hex()} for (w, h, data) in value]
        elif key == "ToolTip":
            value = {"icon": value[0], "title": value[2], "description": value[3]}
        out[key] = value
    print(json.dumps(out), flush=True)
    return 0


def menu_of(name):
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = conn.call_sync(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), GLib.VariantType("(v)"),
                           Gio.DBusCallFlags.NONE, 5000, None)
    path = reply.unpack()[0]
    layout = conn.call_sync(name, path, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                            Gio.DBusCallFlags.NONE, 5000, None)
    return conn, path, layout.unpack()[1]


def tree(node):
    ident, props, children = node
    out = {"id": ident, "children": [tree(c) for c in children]}
    out.update(props)
    return out


def print_layout(name):
    _, path, root = menu_of(name)
    print(json.dumps({"path": path, "root": tree(root)}), flush=True)
    return 0


def click(name, label):
    conn, path, root = menu_of(name)
    found = [n for n in tree(root)["children"] if n.get("label") == label]
    if not found:
        print("no item labelled %r" % label, file=sys.stderr)
        return 1
    conn.call_sync(name, path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (found[0]["id"], "clicked", GLib.Variant("i", 0), 0)), None,
                   Gio.DBusCallFlags.NONE, 5000, None)
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "props":
        return print_props(sys.argv[2])
    if len(sys.argv) == 3 and sys.argv[1] == "layout":
        return print_layout(sys.argv[2])
    if len(sys.argv) == 4 and sys.argv[1] == "click":
        return click(sys.argv[2], sys.argv[3])
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(XML)

    def on_bus(conn, name):
        conn.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, on_get, None)

    def on_name(conn, name):
        print("ready", flush=True)

    def on_lost(conn, name):
        print("lost", flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, on_lost)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
